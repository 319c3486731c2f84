// The pinyin lexicon as shipped: a lexicon-store snapshot ("FLDB001",
// docs/formats/fldb-snapshot.md) whose codes are the spelled syllables
// ("ni hao"), whose extras are the weights and whose phrases are the words.
// It is read once, whole, into a MemoryDictionary.
#pragma once

#include <memory>
#include <string>

#include "memory_dictionary.h"

namespace vexa::pinyin {

// How the pinyin generator writes the store and the module reads it back.
struct StoreLayout {
  static constexpr uint8_t kIndexMode = 2;  // exact and prefix lookups
};

// Null when the snapshot cannot be read or holds nothing usable.
std::unique_ptr<MemoryDictionary> load_store_dictionary(const std::string& path);

// A snapshot or the text form, told apart by the snapshot's leading bytes.
std::unique_ptr<MemoryDictionary> load_dictionary(const std::string& path);

}  // namespace vexa::pinyin
