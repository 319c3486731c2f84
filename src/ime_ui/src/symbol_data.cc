#include "symbol_data.h"

#include <json/json.h>

#include <memory>

namespace {

const Json::Value* Member(const Json::Value& object, std::string_view key) {
  return object.find(key.data(), key.data() + key.size());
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
    if (!name || !symbol || !name->isString() || !symbol->isString()) continue;
    entries.push_back(SymbolEntry{name->asString(), symbol->asString()});
  }
  out = std::move(entries);
  return true;
}
