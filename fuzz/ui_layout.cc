// Fuzz target: window layouts and skin styles ("global.xml") from memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Headless painting: text, images by name, borders and clips of any tree.
  static const bool app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return CUIApp::Init(0, nullptr);
  }();
  (void)app;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  StyleManager styles;
  std::string error;
  CDialogBuilder::ParseStyleText(text, &styles, &error);
  CUIWindow window;
  window.SetStyleCustom(&styles);
  CDialogBuilder builder;
  std::unique_ptr<CUIControl> root = builder.CreateFromText(text, nullptr, &window);
  if (!root) return 0;
  root->FindControl("root");
  // Lay the tree out, estimate it and scroll it, as the windows do.
  window.AttachRoot(std::move(root));
  window.ReSize(tagSIZE{300, 200});
  window.UpdateLayout();
  window.GetRoot()->EstimateSize(tagSIZE{0, 0});
  if (auto* box = static_cast<CUIContainer*>(window.GetRoot()->GetInterface("Container"))) {
    box->PageDown();
    box->PageRight();
    box->GetVisbledItemAt(1);
  }
  window.FindControl(tagPOINT{10, 10});
  window.Paint();
  window.OnScaleChange(1.5, 1.5, true);
  window.Paint();
  return 0;
}
