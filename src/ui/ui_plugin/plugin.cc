// The control plug-in's one entry point: the framework asks it for every
// layout tag it does not know itself.
#include <string>

#include "controls.h"

extern "C" __attribute__((visibility("default"))) CUIControl* CreateControl(
    const std::string& name) {
  return CreatePluginControl(name);
}
