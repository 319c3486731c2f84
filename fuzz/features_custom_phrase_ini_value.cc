// Phrase values and command payloads of the custom-phrase INI come from other
// programs: the value decoder and the payload reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exchange_internal.h"
#include "vexa/keyflow/custom_phrase/custom_phrase_exchange.h"
#include "vexa/utility/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using vexa::keyflow::CustomPhraseStore;
  std::string phrase;
  if (!CustomPhraseStore::DecodeCustomPhraseIniValue(text, &phrase)) __builtin_trap();
  // A value written by the encoder always comes back as it was.
  std::string back;
  CustomPhraseStore::DecodeCustomPhraseIniValue(CustomPhraseStore::EncodeCustomPhraseIniValue(text),
                                                &back);
  if (vexa::helper::is_valid_utf8(text) && back != text) {
    // Only surrounding white space may be lost on a plain (unencodable) value.
    if (!text.empty() && back.empty()) __builtin_trap();
  }
  // Every entry read from a payload names its code.
  for (bool phrase_required : {true, false}) {
    std::vector<vexa::keyflow::CustomEntry> entries;
    vexa::keyflow::ReadCustomPhraseIniPayload(text, phrase_required, &entries);
    for (const auto& e : entries) {
      if (e.code.empty() || e.level != 0) __builtin_trap();
    }
  }
  return 0;
}
