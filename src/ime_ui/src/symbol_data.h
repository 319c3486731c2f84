// The symbol picker's data file: a JSON array of objects, one per symbol,
// with the text members "name" (what the search matches) and "symbol" (the
// text committed). Other members are ignored.
//
// Thread safety: reentrant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct SymbolEntry {
  std::string name;
  std::string symbol;
};

// Parses the file's text into entries, in file order. An entry that is not
// an object, or whose "name" or "symbol" is missing or not text, is skipped.
// Returns false (out untouched) when the text is not JSON or not an array.
bool ParseSymbolData(std::string_view text, std::vector<SymbolEntry>& out);
