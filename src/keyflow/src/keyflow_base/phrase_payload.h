// The custom-phrase payload of the phrase commands: INI text, one entry per section.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vexa/keyflow/custom_phrase_store.h"

namespace vexa::keyflow {

// Decodes the encoded phrase form; false when the value is not in that form.
using PhraseDecoder = std::function<bool(const std::string& value, std::string* phrase)>;

// Builds one user entry per section, in file order: "name" is required (non-empty);
// "position" is clamped to 0..65535 (1 when absent); "phrase" goes through `decode`
// (taken unchanged when it does not decode) and is required when `require_phrase`;
// "enable" is false for a value starting "0", "F", "f", "N", "n" or "of" in any case.
// Returns false when the text is not INI (entries untouched).
bool ParseCustomPhrasePayload(const std::string& payload, bool require_phrase,
                              const PhraseDecoder& decode, std::vector<CustomEntry>& entries);

}  // namespace vexa::keyflow
