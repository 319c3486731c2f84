// Reads typed input as syllables.
//
// 26-key letters: a whole syllable stands for itself; an initial ("n", "zh")
// not followed by a vowel stands for every syllable it begins, so "nh" can
// type 你好; at the end of a
// run an unfinished syllable ("zho") stands for the syllables it begins.
// "lve" and "nve" spell lüe and nüe (the lexicon writes "lue", "nue"). "'"
// forces a cut, so "xi'an" is two syllables.
//
// 9-key digits: each digit 2-9 stands for its letters; a run of digits stands
// for the syllables whose digits it spells, or at the end of a run the
// syllables it begins. "1" and "'" force a cut.
//
// The decoder gets every plausible reading at once (a lattice: from each
// offset, every run of up to six characters that reads as syllables), so the
// dictionary decides between "ke'neng" and "ken'eng". The one cheapest cut is
// still used to show the part no candidate covers.
//
// Thread safety: read-only after construction.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dictionary.h"

namespace vexa::pinyin {

// What a typed run may stand for.
struct Reading {
  SyllableSet allowed;
  std::vector<SyllableId> ids;  // the same syllables, listed
  bool whole = false;           // whole syllables (or, for digits, a whole key run)
  bool initial_only = false;    // an initial that is no syllable itself ("zh")
};

struct Token {
  size_t begin = 0, end = 0;  // the typed characters, as offsets into the input
  SyllableSet allowed;        // empty for characters that spell nothing
  bool whole = false;
};

struct Edge {
  size_t end;  // offset after the edge's characters
  const Reading* reading;
};

// Every reading of input[begin, end): edges(i) lists the runs that start at
// offset i. Separators carry no edge; skip() steps over them.
class Lattice {
 public:
  Lattice() = default;
  Lattice(Lattice&&) = default;  // edges point into fixed_, whose elements stay put
  Lattice& operator=(Lattice&&) = default;
  Lattice(const Lattice&) = delete;
  Lattice& operator=(const Lattice&) = delete;

  size_t begin() const { return begin_; }
  size_t end() const { return end_; }
  const std::vector<Edge>& edges(size_t offset) const { return from_[offset - begin_]; }
  size_t skip(size_t offset) const;

 private:
  friend class Segmenter;
  std::string_view input_;
  bool keypad_ = false;
  size_t begin_ = 0, end_ = 0;
  std::vector<std::vector<Edge>> from_;
  std::deque<Reading> fixed_;  // readings of 9-key picks
};

class Segmenter {
 public:
  using Pick = std::pair<SyllableId, size_t>;  // a fixed syllable and the offset it ends at

  explicit Segmenter(const Dictionary& dictionary);

  // The lattice of input[begin..]; `picks` fix the syllables of the first
  // characters, one after the other.
  Lattice lattice(std::string_view input, size_t begin, const std::vector<Pick>& picks,
                  bool keypad) const;

  // The cheapest cut of input[offset..] (whole syllables cheapest, ties going
  // to the longer first token); offsets in the tokens count from input's start.
  std::vector<Token> letters(std::string_view input, size_t offset) const;
  std::vector<Token> digits(std::string_view input, size_t offset) const;

  // The digits that type `spelling` on a phone keypad ("ni" -> "64").
  static std::string keypad(std::string_view spelling);
  static bool is_separator(char c, bool keypad);

 private:
  using Table = std::unordered_map<std::string, Reading>;
  std::vector<Token> cut(std::string_view input, size_t offset, bool keypad) const;
  // The reading of a typed run; unfinished syllables only when `at_run_end`.
  const Reading* reading(std::string_view text, bool keypad, bool at_run_end) const;
  // What a run costs in the cheapest cut, and its reading (null: none).
  double cut_cost(std::string_view text, bool keypad, const Reading*& out) const;
  void add(Table& table, const std::string& key, SyllableId id);

  Table letter_whole_;   // spelling -> itself, or for initials everything they begin
  Table letter_prefix_;  // unfinished spelling -> syllables it begins
  Table digit_whole_;    // keypad digits -> syllables they spell
  Table digit_prefix_;   // unfinished keypad digits -> syllables they begin
};

}  // namespace vexa::pinyin
