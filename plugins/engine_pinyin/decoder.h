// Turns the lattice of the typed input into the ranked candidate list:
//   1. the best sentence over the whole input (a unigram model over phrases:
//      the sum of log frequencies, so fewer, more frequent phrases win), over
//      every reading of the input at once;
//   2. then the phrases that spell a beginning of the input, the ones that
//      cover more of it first, each group by score.
// A phrase's score is its log frequency, less a penalty for every syllable
// it only abbreviates or begins, so a dictionary word read from whole
// syllables beats any split that spells nothing. A text appears once, at its
// first place.
//
// Thread safety: read-only; sentence() and phrases() may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dictionary.h"
#include "segmenter.h"

namespace vexa::pinyin {

struct Step {
  SyllableId syllable;
  size_t end;  // input offset after the syllable's characters
};

struct Candidate {
  std::string text;
  size_t end = 0;           // input offset after what it covers (and the separators after it)
  std::vector<Step> steps;  // one per syllable
  double score = 0;
};

class Decoder {
 public:
  explicit Decoder(const Dictionary& dictionary);
  // 1. above: the best sentence over the whole input; false when none.
  bool sentence(const Lattice& lattice, Candidate& out) const;
  // 2. above, appended to `ranked` (which holds the sentence, if any): after
  // the list's first candidate, only the phrases whose end `keep` marks
  // (indexed by input offset; an empty `keep` keeps all) are made into
  // candidates, as if the others were removed afterwards: a text met first
  // at a dropped place does not appear later.
  void phrases(const Lattice& lattice, const std::vector<bool>& keep,
               std::vector<Candidate>& ranked) const;

 private:
  struct Found;
  template <typename Visit>
  void walk(const Lattice& lattice, uint32_t node, size_t offset, double penalty,
            std::vector<Step>& path, Visit& visit) const;

  const Dictionary& dictionary_;
  std::vector<uint8_t> spelling_size_;  // by syllable id
};

}  // namespace vexa::pinyin
