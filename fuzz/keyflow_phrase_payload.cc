// The custom-phrase payload of the phrase commands (INI text from a remote caller).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "keyflow_base/phrase_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  for (bool require_phrase : {false, true}) {
    std::vector<vexa::keyflow::CustomEntry> entries;
    vexa::keyflow::ParseCustomPhrasePayload(payload, require_phrase, {}, entries);
    for (const auto& e : entries)
      if (e.code.empty() || (require_phrase && e.phrase.empty())) std::abort();
  }
  return 0;
}
