/*
 * Loads the lexicon from either of its two forms, with load_dictionary() choosing the reader from
 * the file's first eight bytes. The snapshot reader opens the store read-only, without log replay,
 * and turns its entries into a MemoryDictionary.
 */
#include "store_dictionary.h"

#include <cstdint>
#include <cstring>
#include <fstream>

#include "vexa/fldb/lexicon_store.h"

namespace vexa::pinyin {

std::unique_ptr<MemoryDictionary> load_store_dictionary(const std::string& path) {
  vexa::fldb::InitOptions options;
  options.snapshot_path = path.c_str();
  options.index_mode = StoreLayout::kIndexMode;
  options.read_only = true;
  options.replay_wal_on_load = false;
  options.auto_snapshot = false;
  options.primary_key_mode = vexa::fldb::PrimaryKeyMode::keep_all;
  vexa::fldb::LexiconStore store;
  if (store.Init(options) != vexa::fldb::Status::ok) return nullptr;
  auto page = store.LookupPrefix("", 0, SIZE_MAX, false);
  // Phrases and codes are parallel lists joined by index, so differing lengths fail the whole
  // load.
  if (!page.ok() || page.value.items.size() != page.value.codes.size()) return nullptr;
  std::vector<DictionaryEntry> entries;
  entries.reserve(page.value.items.size());
  for (size_t i = 0; i < page.value.items.size(); ++i) {
    const auto& item = page.value.items[i];
    // Drops just this entry when its extra is text or exceeds 32 bits: 4294967295 is kept,
    // 4294967296 is not.
    if (item.extra.is_string != 0 || item.extra.num > UINT32_MAX) continue;
    entries.push_back(
        {item.phrase.view(), page.value.codes[i].view(), static_cast<uint32_t>(item.extra.num)});
  }
  return MemoryDictionary::from_entries(entries);  // copies out of the store
}

std::unique_ptr<MemoryDictionary> load_dictionary(const std::string& path) {
  // Zero-filled so that a missing or shorter file cannot match the magic and goes to the text
  // loader.
  char magic[8] = {};
  std::ifstream(path, std::ios::binary).read(magic, sizeof(magic));
  if (std::memcmp(magic, "FLDB001", 8) == 0) return load_store_dictionary(path);
  return MemoryDictionary::load(path);
}

}  // namespace vexa::pinyin
