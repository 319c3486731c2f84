// One module.d declaration as text. Engine INIs and their module.d folders
// are configuration under the application folder, but a damaged or hostile
// file must still only ever be refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "module_declaration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const is::engine::module_d::tagPlace place{"/opt/apps/com.vexa",
                                             "/opt/apps/com.vexa/etc/modules/im/fcitx5/vexa"};
  std::vector<is::engine::tagModeInformation> entries;
  std::string error;
  is::engine::module_d::parse_declaration(text, "module.d", place, entries, error);
  return 0;
}
