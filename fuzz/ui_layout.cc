// Fuzz target: window layouts and skin styles ("global.xml") from memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  StyleManager styles;
  std::string error;
  CDialogBuilder::ParseStyleText(text, &styles, &error);
  CDialogBuilder builder;
  std::unique_ptr<CUIControl> root = builder.CreateFromText(text, nullptr, nullptr);
  if (root) root->FindControl("root");
  return 0;
}
