// Readers behind CustomPhraseStore::ParseImportFile and the macro expansion,
// on memory so that tests and fuzzers need no files or clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/keyflow/custom_phrase_store.h"

namespace vexa::keyflow::custom_phrase {

inline constexpr char kValueMarker[] = "<<<END OF TEXT>>>";
inline constexpr size_t kValueMarkerSize = sizeof(kValueMarker) - 1;

// Import files larger than this are refused unread.
inline constexpr size_t kMaxImportFileBytes = 4u << 20;

// Position text of the file readers: trimmed, decimal from its start (sign
// allowed, trailing characters ignored), 0..65535.
bool ReadPositionText(std::string_view text, uint16_t* out);

// The text-list reader; true when at least one entry was read. A UTF-8
// byte-order mark at the start is dropped.
bool ReadTextList(std::string_view data, std::vector<CustomEntry>* out);

// The INI file reader; `loaded` tells whether the INI library took the text.
bool ReadIniFile(std::string_view data, std::vector<CustomEntry>* out, bool* loaded);

// Both readers in turn, as ParseImportFile does on the file's bytes.
bool ParseImportData(std::string_view data, std::vector<CustomEntry>* out, std::string* error);

// Reads a whole import file: regular files only, never through a symbolic
// link, at most kMaxImportFileBytes. False when it cannot be read.
bool ReadImportFileBytes(const std::string& path, std::string* data);

// The macro expansion of a phrase at the given local time. Only a phrase that
// begins with '#' is expanded (the '#' is dropped); any other is returned as is.
std::string ExpandPhraseMacros(const std::string& phrase, const std::tm& now);

}  // namespace vexa::keyflow::custom_phrase
