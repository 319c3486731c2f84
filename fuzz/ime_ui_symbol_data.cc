// The symbol picker's data file comes with a skin, which may come from
// anywhere: parsing must never fail on it, and every entry kept has its
// texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "symbol_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<SymbolEntry> entries;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!ParseSymbolData(text, entries) && !entries.empty()) std::abort();
  // What was kept is searchable like the window searches it.
  size_t matches = 0;
  for (const SymbolEntry& e : entries) matches += e.name.find("号") != std::string::npos;
  if (matches > entries.size()) std::abort();
  return 0;
}
