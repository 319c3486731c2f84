// Turns tokens into the ranked candidate list:
//   1. when two or more tokens are typed, the best sentence over all of them
//      (a unigram model over phrases: the sum of log frequencies, so fewer,
//      more frequent phrases win);
//   2. then the phrases that spell the first k tokens, for k from all tokens
//      down to one, each group by descending weight.
// A text appears once, at its first place.
//
// Thread safety: read-only; decode() may run on any thread.
#pragma once

#include <string>
#include <vector>

#include "dictionary.h"
#include "segmenter.h"

namespace vexa::pinyin {

struct Candidate {
  std::string text;
  size_t tokens = 0;                  // tokens covered, from the first
  std::vector<SyllableId> syllables;  // one per covered token
  uint32_t weight = 0;
};

class Decoder {
 public:
  explicit Decoder(const Dictionary& dictionary) : dictionary_(dictionary) {}
  std::vector<Candidate> decode(const std::vector<Token>& tokens) const;

 private:
  bool sentence(std::span<const SyllableSet> sets, const std::vector<Candidate>& first,
                Candidate& out) const;
  const Dictionary& dictionary_;
};

}  // namespace vexa::pinyin
