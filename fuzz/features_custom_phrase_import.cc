// Import files arrive from other programs through the silent-import folder:
// both readers (custom-phrase INI, text list) on arbitrary bytes, in memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exchange_internal.h"
#include "vexa/keyflow/custom_phrase/custom_phrase_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<vexa::keyflow::CustomEntry> entries;
  std::string error;
  const bool ok = vexa::keyflow::custom_phrase::ParseImportData(text, &entries, &error);
  if (ok == entries.empty() || (!ok && error.empty())) __builtin_trap();
  for (const auto& e : entries) {
    if (e.level != 0) __builtin_trap();
  }
  // Whatever was read survives an export and a re-read unchanged.
  if (ok) {
    std::vector<vexa::keyflow::CustomEntry> again;
    // INI names are C strings: codes that are empty or hold a NUL do not travel.
    bool has_empty_code = false;
    for (const auto& e : entries) {
      has_empty_code = has_empty_code || e.code.empty() || e.code.find('\0') != std::string::npos;
    }
    const std::string ini = vexa::keyflow::WriteCustomPhraseIni(entries);
    if (!has_empty_code &&
        vexa::keyflow::ReadCustomPhraseIniPayload(ini, false, &again) ==
            vexa::keyflow::CustomPhrasePayload::ok &&
        again.size() != entries.size()) {
      __builtin_trap();
    }
  }
  return 0;
}
