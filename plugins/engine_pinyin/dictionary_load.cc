/*
 * Turns a path or a text into a Dictionary. load_dictionary chooses the route by the first eight
 * bytes: a laid-out image is mapped, while a store snapshot or plain text is first gathered into
 * entries, laid out by Dictionary::build_image and opened through from_image. The entries are
 * views into the text or the store's page, so either must outlive the build_image call. Failure
 * travels as an empty image and ends as a null pointer.
 */
#include "dictionary_load.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "vexa/fldb/lexicon_store.h"

namespace vexa::pinyin {
namespace {

// One line "phrase<TAB>syllables<TAB>weight"; false when it breaks the format.
bool parse_line(std::string_view line, DictionaryEntry& out) {
  size_t tab1 = line.find('\t');
  // Passing npos on lets the test below refuse a line without tabs and a line with one tab alike;
  // a third tab is refused too.
  size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
  if (tab2 == std::string_view::npos || line.find('\t', tab2 + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view weight = line.substr(tab2 + 1);
  const char* end = weight.data() + weight.size();
  auto [ptr, ec] = std::from_chars(weight.data(), end, out.weight);
  // The number must fill the whole field: "12x" stops before the end, and a value above 32 bits
  // sets ec.
  if (ec != std::errc() || ptr != end || weight.empty()) return false;
  out.text = line.substr(0, tab1);
  out.spelled = line.substr(tab1 + 1, tab2 - tab1 - 1);
  return true;
}

std::unique_ptr<Dictionary> from_entries(const std::vector<DictionaryEntry>& entries) {
  std::string image = Dictionary::build_image(entries);
  return image.empty() ? nullptr : Dictionary::from_image(std::move(image));
}

}  // namespace

std::string image_from_text(std::string_view text) {
  std::vector<DictionaryEntry> entries;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a final newline the rest is the last line, and emptying the text ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    DictionaryEntry entry;
    if (!line.empty() && line[0] != '#' && parse_line(line, entry)) entries.push_back(entry);
  }
  return Dictionary::build_image(entries);
}

std::unique_ptr<Dictionary> parse_text_dictionary(std::string_view text) {
  std::string image = image_from_text(text);
  return image.empty() ? nullptr : Dictionary::from_image(std::move(image));
}

std::unique_ptr<Dictionary> load_text_dictionary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  // The temporary string lives until this statement ends, by which time the image is laid out.
  return parse_text_dictionary(text.str());
}

std::unique_ptr<Dictionary> load_store_dictionary(const std::string& path) {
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
  // Items and codes are read below by one shared index, so their counts must agree.
  if (!page.ok() || page.value.items.size() != page.value.codes.size()) return nullptr;
  std::vector<DictionaryEntry> entries;
  entries.reserve(page.value.items.size());
  for (size_t i = 0; i < page.value.items.size(); ++i) {
    const auto& item = page.value.items[i];
    // The weight must be a number that fits 32 bits; the cast below would turn 4294967296 into 0.
    if (item.extra.is_string != 0 || item.extra.num > UINT32_MAX) continue;
    entries.push_back(
        {item.phrase.view(), page.value.codes[i].view(), static_cast<uint32_t>(item.extra.num)});
  }
  return from_entries(entries);  // the image copies out of the store
}

std::unique_ptr<Dictionary> load_dictionary(const std::string& path) {
  // Zeros remain when the file is missing or shorter than eight bytes, so neither magic matches
  // and the text loader decides.
  char magic[8] = {};
  std::ifstream(path, std::ios::binary).read(magic, sizeof(magic));
  if (std::memcmp(magic, "VXPYLEX1", 8) == 0) return Dictionary::map(path);
  if (std::memcmp(magic, "FLDB001", 8) == 0) return load_store_dictionary(path);
  return load_text_dictionary(path);
}

}  // namespace vexa::pinyin
