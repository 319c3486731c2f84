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
  not_utf8,    // the payload is not UTF-8 text; nothing was read
};

// An entry a phrase reader left out, by the line it starts on (1-based).
struct CustomPhraseSkippedLine {
  size_t line = 0;
  const char* reason = "";  // static text
};

// Reads a command payload. With `phrase_required` (import) a section needs a
// non-empty phrase; otherwise (enable, disable, remove) the phrase is optional.
// Every entry read is an enabled-or-not user entry, in section order. Lines
// with a NUL and entries the store cannot hold are left out and, when
// `skipped` is given, reported there.
CustomPhrasePayload ReadCustomPhraseIniPayload(
    const std::string& text, bool phrase_required, std::vector<CustomEntry>* out,
    std::vector<CustomPhraseSkippedLine>* skipped = nullptr);

// Resets `ini` and fills it with one "CustomPhrase<i>" section per entry.
void FillCustomPhraseIni(const std::vector<CustomEntry>& entries, CSimpleIniA& ini);

// FillCustomPhraseIni saved as text, without a byte-order mark.
std::string WriteCustomPhraseIni(const std::vector<CustomEntry>& entries);

}  // namespace vexa::keyflow
