// Cuts typed input into tokens, each standing for a set of syllables.
//
// 26-key letters: a whole syllable stands for itself; an initial ("n", "zh")
// stands for every syllable it begins, so "nh" can type 你好; an unfinished
// syllable ("zho") stands for the syllables it begins. "'" forces a cut, so
// "xian" is one syllable and "xi'an" two. Among the ways to cut, the cheapest
// wins (whole syllables are cheapest), ties going to the longer first token.
//
// 9-key digits: each digit 2-9 stands for its letters; a token stands for the
// syllables whose digits it spells, or begin with it when unfinished. "1" and
// "'" force a cut.
//
// Thread safety: read-only after construction.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dictionary.h"

namespace vexa::pinyin {

struct Token {
  size_t begin = 0, end = 0;  // the typed characters, as offsets into the input
  SyllableSet allowed;        // empty for characters that spell nothing
  bool whole = false;         // a whole syllable (or, for digits, a whole key run)
};

class Segmenter {
 public:
  explicit Segmenter(const Dictionary& dictionary);

  // Tokens for input[offset..]; offsets in the tokens count from input's start.
  std::vector<Token> letters(std::string_view input, size_t offset) const;
  std::vector<Token> digits(std::string_view input, size_t offset) const;

  // The digits that type `spelling` on a phone keypad ("ni" -> "64").
  static std::string keypad(std::string_view spelling);
  static bool is_separator(char c, bool keypad);

 private:
  struct Option {
    double cost;
    const SyllableSet* allowed;
    bool whole;
  };
  using Table = std::unordered_map<std::string, SyllableSet>;
  std::vector<Token> cut(std::string_view input, size_t offset, bool keypad) const;
  bool option(std::string_view text, bool keypad, Option& out) const;

  Table letter_whole_;   // spelling -> itself, or for initials everything they begin
  Table letter_prefix_;  // unfinished spelling -> syllables it begins
  Table digit_whole_;    // keypad digits -> syllables they spell
  Table digit_prefix_;   // unfinished keypad digits -> syllables they begin
  std::unordered_map<std::string, bool> initial_only_;  // initials that are no syllable
};

}  // namespace vexa::pinyin
