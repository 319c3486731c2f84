// The custom-phrase INI as the key flow's phrase commands carry it, and the
// writer used by the export commands. Format: docs/formats/custom-phrase-exchange.md.
#pragma once

#include <SimpleIni.h>

#include <string>
#include <vector>

#include "vexa/keyflow/custom_phrase_store.h"

namespace vexa::keyflow {

enum class CustomPhrasePayload {
  ok,          // at least one entry read
  empty,       // the payload was empty
  unloadable,  // the INI library could not load it
  no_entries,  // loaded, but no section was usable
};

// Reads a command payload. With `phrase_required` (import) a section needs a
// non-empty phrase; otherwise (enable, disable, remove) the phrase is optional.
// Every entry read is an enabled-or-not user entry, in section order.
CustomPhrasePayload ReadCustomPhraseIniPayload(const std::string& text, bool phrase_required,
                                               std::vector<CustomEntry>* out);

// Resets `ini` and fills it with one "CustomPhrase<i>" section per entry.
void FillCustomPhraseIni(const std::vector<CustomEntry>& entries, CSimpleIniA& ini);

// FillCustomPhraseIni saved as text, without a byte-order mark.
std::string WriteCustomPhraseIni(const std::vector<CustomEntry>& entries);

}  // namespace vexa::keyflow
