// The pinyin lexicon as the decoder reads it: a syllable inventory and a trie
// over syllable ids whose nodes list the phrases spelled by the path to them.
//
// The whole structure is one flat image (docs/formats/pinyin-dict.md): the
// build lays it out once and the module maps the file, so opening costs a
// check of the image, not a rebuild. Images made in memory (from the text
// form or a lexicon snapshot) are read the same way.
//
// Thread safety: read-only after opening; any thread may read.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexa::pinyin {

using SyllableId = uint16_t;
inline constexpr size_t kMaxSyllables = 512;
// The syllables one typed token may stand for.
using SyllableSet = std::bitset<kMaxSyllables>;

// One phrase as a source hands it over.
struct DictionaryEntry {
  std::string_view text;     // UTF-8
  std::string_view spelled;  // syllables separated by single blanks ("ni hao")
  uint32_t weight = 0;
};

class Dictionary {
 public:
  struct Node {
    uint32_t syllable;
    uint32_t child_begin, child_end;    // children are contiguous, by ascending syllable
    uint32_t phrase_begin, phrase_end;  // by descending weight
  };
  static constexpr uint32_t kRoot = 0;

  // Lays out the image of the entries that keep the text form's rules (others
  // are skipped); empty when none does or there are too many syllables.
  static std::string build_image(const std::vector<DictionaryEntry>& entries);
  // Maps an image file; null when it cannot be read or fails the checks.
  static std::unique_ptr<Dictionary> map(const std::string& path);
  // Reads an image held in memory; null when it fails the checks.
  static std::unique_ptr<Dictionary> from_image(std::string image);

  ~Dictionary();
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  // Spellings by syllable id (alphabetical).
  const std::vector<std::string>& syllables() const { return spellings_; }
  // The id of a spelling, or -1.
  int syllable_id(std::string_view spelling) const;
  // How often the syllable is typed (the weight of its most frequent character).
  uint32_t syllable_weight(SyllableId id) const { return syllable_weights_[id]; }

  const Node& node(uint32_t index) const { return nodes_[index]; }
  // The child of `parent` for `syllable`, or 0 (the root is nobody's child).
  uint32_t child(uint32_t parent, SyllableId syllable) const;
  std::string_view phrase(uint32_t index) const {
    return {texts_ + text_offsets_[index], text_offsets_[index + 1] - text_offsets_[index]};
  }
  uint32_t phrase_weight(uint32_t index) const { return phrase_weights_[index]; }
  size_t phrase_count() const { return phrase_weights_.size(); }

 private:
  struct Holder;
  explicit Dictionary(std::unique_ptr<Holder> holder);
  bool attach();

  std::unique_ptr<Holder> holder_;  // the image's bytes, mapped or owned
  std::vector<std::string> spellings_;
  std::unordered_map<std::string_view, SyllableId> ids_;
  std::span<const uint32_t> syllable_weights_;
  std::span<const Node> nodes_;
  std::span<const uint32_t> phrase_weights_;
  const uint32_t* text_offsets_ = nullptr;  // phrase_count() + 1 entries
  const char* texts_ = nullptr;
};

}  // namespace vexa::pinyin
