// Stands in for the control plug-in in these tests: the keys and custom
// controls of the default skin become plain framework controls, so the
// layouts load whole and paint their key faces.
#include <string>

#include "vexa/ui/ui_controls.h"

extern "C" __attribute__((visibility("default"))) CUIControl* CreateControl(
    const std::string& tag) {
  if (tag == "ButtonKey" || tag == "Symbol" || tag == "OptionBase" || tag == "CustomKey") {
    return new CUIOption();
  }
  if (tag == "ButtonBase" || tag == "ResetKey") return new CUIButton();
  if (tag == "Toast") return new CUIHorizontalLayout();
  if (tag == "Handinput") return new CUIControl();
  return nullptr;
}
