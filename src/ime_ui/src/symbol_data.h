// The symbol picker's data file: a JSON array of objects, one per symbol,
// with the text members "name" (shown as the tooltip) and "symbol" (the text
// committed), and optionally "keys", an array of texts a user can type for
// the symbol (its name's pinyin, full and initials, a common English word).
// The search matches the name and the keys. Other members are ignored.
//
// Thread safety: reentrant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct SymbolEntry {
  std::string name;
  std::string symbol;
  std::vector<std::string> keys;
};

// Parses the file's text into entries, in file order. An entry that is not
// an object, or whose "name" or "symbol" is missing or not text, is skipped;
// of "keys", an array, only the text items count.
// Returns false (out untouched) when the text is not JSON or not an array.
bool ParseSymbolData(std::string_view text, std::vector<SymbolEntry>& out);

// Whether `keyword` occurs in the entry's name or one of its keys, ASCII
// letters compared without case. An empty keyword matches every entry.
bool SymbolMatches(const SymbolEntry& entry, std::string_view keyword);
