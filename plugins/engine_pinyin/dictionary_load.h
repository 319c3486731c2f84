// Where a pinyin lexicon comes from: the image the build lays out (mapped),
// a lexicon-store snapshot or the dictionary text form (both laid out in
// memory when opened). Formats: docs/formats/pinyin-dict.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dictionary.h"

namespace vexa::pinyin {

// How the snapshot generator writes the lexicon store and the loader reads it back.
struct StoreLayout {
  static constexpr uint8_t kIndexMode = 2;  // exact and prefix lookups
};

// The image of the text form, as the build lays it out; lines that break the
// format are skipped. Empty when no line is usable.
std::string image_from_text(std::string_view text);

// The text form; lines that break the format are skipped. Null when no line is usable.
std::unique_ptr<Dictionary> parse_text_dictionary(std::string_view text);
std::unique_ptr<Dictionary> load_text_dictionary(const std::string& path);

// A lexicon-store snapshot; null when it cannot be read or holds nothing usable.
std::unique_ptr<Dictionary> load_store_dictionary(const std::string& path);

// Any of the three, told apart by their leading bytes.
std::unique_ptr<Dictionary> load_dictionary(const std::string& path);

}  // namespace vexa::pinyin
