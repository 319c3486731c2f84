// The lexicon held in memory: a trie over syllable ids whose nodes list the
// phrases spelled by the path to them. Built from the dictionary text form
// (docs/formats/pinyin-dict.md) that the build generates.
//
// Thread safety: read-only after construction.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "dictionary.h"

namespace vexa::pinyin {

// One phrase as a store hands it over.
struct DictionaryEntry {
  std::string_view text;     // UTF-8
  std::string_view spelled;  // syllables separated by single blanks ("ni hao")
  uint32_t weight = 0;
};

class MemoryDictionary final : public Dictionary {
 public:
  // Builds from entries; entries that break the text form's rules (empty or
  // over-long phrase, bad syllables) are skipped. Null when none is usable.
  static std::unique_ptr<MemoryDictionary> from_entries(
      const std::vector<DictionaryEntry>& entries);
  // Parses the text form. Lines that break the format are skipped; null when
  // no line is usable.
  static std::unique_ptr<MemoryDictionary> parse(std::string_view text);
  // Reads and parses the file; null when it cannot be read or holds nothing usable.
  static std::unique_ptr<MemoryDictionary> load(const std::string& path);

  const std::vector<std::string>& syllables() const override { return spellings_; }
  int syllable_id(std::string_view spelling) const override;
  uint32_t syllable_weight(SyllableId id) const override { return syllable_weights_[id]; }
  void match(std::span<const SyllableSet> tokens, size_t start,
             const PhraseVisitor& visit) const override;

  size_t phrase_count() const { return phrase_weight_.size(); }

 private:
  struct Record;
  struct Node {
    SyllableId syllable = 0;
    uint32_t child_begin = 0, child_end = 0;    // children are contiguous in nodes_
    uint32_t phrase_begin = 0, phrase_end = 0;  // by descending weight
  };

  MemoryDictionary() = default;
  void build(std::vector<Record>& records);
  uint32_t build_node(const std::vector<Record>& records, size_t lo, size_t hi, size_t depth,
                      uint32_t node);
  bool walk(uint32_t node, std::span<const SyllableSet> tokens, size_t depth,
            std::vector<SyllableId>& path, const PhraseVisitor& visit) const;

  std::vector<std::string> spellings_;
  std::unordered_map<std::string, SyllableId> ids_;
  std::vector<uint32_t> syllable_weights_;
  std::string pool_;  // phrase texts back to back
  std::vector<uint32_t> phrase_offset_;
  std::vector<uint32_t> phrase_weight_;
  std::vector<uint8_t> phrase_size_;
  std::vector<Node> nodes_;  // nodes_[0] is the root
};

}  // namespace vexa::pinyin
