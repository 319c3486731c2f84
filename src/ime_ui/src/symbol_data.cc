/*
 * Turns the text of a symbol file into entries and tests an entry against a typed keyword,
 * building the entries in a local list that replaces the caller's at the very end.
 */
#include "symbol_data.h"

#include <json/json.h>

#include <algorithm>
#include <memory>

namespace {

const Json::Value* Member(const Json::Value& object, std::string_view key) {
  // jsoncpp's find answers null for an absent member, but it wants an object, so ParseSymbolData
  // checks isObject before coming here.
  return object.find(key.data(), key.data() + key.size());
}

// Bytes of UTF-8 sequences lie outside A to Z and pass through unchanged, whatever the locale.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsNoCase(std::string_view text, std::string_view part) {
  const auto same = [](char a, char b) { return AsciiLower(a) == AsciiLower(b); };
  // An empty part is found at text.begin(), which equals end() when text is empty too.
  // SymbolMatches therefore answers an empty keyword itself before calling this.
  return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

}  // namespace

bool ParseSymbolData(std::string_view text, std::vector<SymbolEntry>& out) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string error;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &error)) return false;
  if (!root.isArray()) return false;
  std::vector<SymbolEntry> entries;
  entries.reserve(root.size());
  for (const Json::Value& item : root) {
    if (!item.isObject()) continue;
    const Json::Value* name = Member(item, "name");
    const Json::Value* symbol = Member(item, "symbol");
    // The type checks must come before asString, which would turn a number into text instead of
    // rejecting it.
    if (!name || !symbol || !name->isString() || !symbol->isString()) continue;
    SymbolEntry entry{name->asString(), symbol->asString(), {}};
    const Json::Value* keys = Member(item, "keys");
    if (keys && keys->isArray()) {
      for (const Json::Value& key : *keys) {
        if (key.isString()) entry.keys.push_back(key.asString());
      }
    }
    entries.push_back(std::move(entry));
  }
  out = std::move(entries);
  return true;
}

bool SymbolMatches(const SymbolEntry& entry, std::string_view keyword) {
  if (keyword.empty()) return true;
  if (ContainsNoCase(entry.name, keyword)) return true;
  return std::any_of(entry.keys.begin(), entry.keys.end(),
                     [&](const std::string& key) { return ContainsNoCase(key, keyword); });
}
