// The pinyin decoder's view of its lexicon: a syllable inventory and one
// query, "which phrases spell a run of the typed syllables". Any store that
// answers it can serve the decoder (memory_dictionary.h is the one in use).
//
// Thread safety: implementations are read-only after loading; queries may run
// on any thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::pinyin {

using SyllableId = uint16_t;
inline constexpr size_t kMaxSyllables = 512;
// The syllables one typed token may stand for.
using SyllableSet = std::bitset<kMaxSyllables>;

struct Phrase {
  std::string_view text;  // UTF-8
  uint32_t weight;        // larger is more frequent
};

// Called with the number of tokens the phrase covers, the phrase and its
// syllables. Returning false stops the walk.
using PhraseVisitor =
    std::function<bool(size_t length, const Phrase& phrase, std::span<const SyllableId> syllables)>;

class Dictionary {
 public:
  virtual ~Dictionary() = default;

  // Spellings by syllable id.
  virtual const std::vector<std::string>& syllables() const = 0;
  // The id of a spelling, or -1.
  virtual int syllable_id(std::string_view spelling) const = 0;
  // How often the syllable is typed (the weight of its most frequent character).
  virtual uint32_t syllable_weight(SyllableId id) const = 0;
  // Visits every phrase whose i-th syllable lies in tokens[start + i], for
  // every length from 1 to tokens.size() - start. Within one length and one
  // syllable spelling phrases come in descending weight.
  virtual void match(std::span<const SyllableSet> tokens, size_t start,
                     const PhraseVisitor& visit) const = 0;
};

}  // namespace vexa::pinyin
