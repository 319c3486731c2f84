// Readers behind CustomPhraseStore::ParseImportFile and the macro expansion,
// on memory so that tests and fuzzers need no files or clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/keyflow/custom_phrase/custom_phrase_exchange.h"
#include "vexa/keyflow/custom_phrase_store.h"

namespace vexa::keyflow::custom_phrase {

inline constexpr char kValueMarker[] = "<<<END OF TEXT>>>";
inline constexpr size_t kValueMarkerSize = sizeof(kValueMarker) - 1;

// Import files larger than this are refused unread.
inline constexpr size_t kMaxImportFileBytes = 4u << 20;

using SkippedLine = CustomPhraseSkippedLine;

// Why an entry cannot go into the store (a NUL or bytes that are not UTF-8 in
// its code or phrase, a field beyond the store's limits), or null when it can.
const char* EntryFault(const CustomEntry& entry);

// Replaces every line that holds a NUL byte by an empty line (so the line
// numbers stay) and reports it in `skipped`.
std::string BlankNulLines(std::string_view data, std::vector<SkippedLine>* skipped);

// Drops the entries EntryFault refuses, reporting each with its line.
void DropFaultyEntries(std::vector<CustomEntry>* entries, const std::vector<size_t>& lines,
                       std::vector<SkippedLine>* skipped);

// Position text of the file readers: trimmed, decimal from its start (sign
// allowed, trailing characters ignored), 0..65535.
bool ReadPositionText(std::string_view text, uint16_t* out);

// The text-list reader; true when at least one entry was read. A UTF-8
// byte-order mark at the start is dropped. `lines`, when given, gets the line
// each entry starts on.
bool ReadTextList(std::string_view data, std::vector<CustomEntry>* out,
                  std::vector<size_t>* lines = nullptr);

// The INI file reader; `loaded` tells whether the INI library took the text.
// `lines`, when given, gets the line of each entry's section header.
bool ReadIniFile(std::string_view data, std::vector<CustomEntry>* out, bool* loaded,
                 std::vector<size_t>* lines = nullptr);

// The lines of the section headers "[name]" of an INI text, by section name.
std::vector<size_t> SectionLines(std::string_view data, const std::vector<std::string>& names);

// Both readers in turn, as ParseImportFile does on the file's bytes. Data
// that is not UTF-8 (GBK, UTF-16, binary) is refused whole; entries with a
// NUL or beyond the store's limits are left out and reported in `skipped`.
bool ParseImportData(std::string_view data, std::vector<CustomEntry>* out, std::string* error,
                     std::vector<SkippedLine>* skipped = nullptr);

// Reads a whole import file: regular files only, never through a symbolic
// link, at most kMaxImportFileBytes. False when it cannot be read.
bool ReadImportFileBytes(const std::string& path, std::string* data);

// The macro expansion of a phrase at the given local time. Only a phrase that
// begins with '#' is expanded (the '#' is dropped); any other is returned as is.
std::string ExpandPhraseMacros(const std::string& phrase, const std::tm& now);

}  // namespace vexa::keyflow::custom_phrase
