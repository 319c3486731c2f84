// Fuzz target: ".ssf" skin packages from memory, then a window built from
// the package's files. Never touches the disk: a package without a fallback
// folder serves only its own files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_control.h"
#include "vexa/ui/ui_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ArchiveLimits limits;
  limits.max_entries = 64;
  limits.max_entry_bytes = 1 << 20;
  limits.max_total_bytes = 4 << 20;
  SkinData skin;
  std::string error;
  if (!CSSFParser::ParseSsfBuffer(bytes, skin, error, limits)) return 0;
  CResourceMgr::SetResourceMemory(skin);
  StyleManager styles;
  CDialogBuilder::ParseStyle("global.xml", &styles);
  for (const auto& [name, content] : skin.files) {
    CDialogBuilder builder;
    std::unique_ptr<CUIControl> root = builder.Create(name.c_str(), nullptr, nullptr);
  }
  CResourceMgr::ClearResourceMemory();
  return 0;
}
