#include "segmenter.h"

#include <limits>

namespace vexa::pinyin {
namespace {

constexpr size_t kLongestSpelling = 6;
constexpr double kWholeCost = 1.0;
constexpr double kInitialCost = 1.5;
constexpr double kUnfinishedCost = 2.5;
constexpr double kJunkCost = 10.0;

const char* const kInitials[] = {"b", "p", "m",  "f",  "d",  "t", "n", "l", "g", "k", "h", "j",
                                 "q", "x", "zh", "ch", "sh", "r", "z", "c", "s", "y", "w"};

const SyllableSet kNothing;

}  // namespace

std::string Segmenter::keypad(std::string_view spelling) {
  static const char kKeys[] = "22233344455566677778889999";
  std::string digits;
  for (char c : spelling) digits.push_back(c >= 'a' && c <= 'z' ? kKeys[c - 'a'] : '?');
  return digits;
}

bool Segmenter::is_separator(char c, bool keypad) { return c == '\'' || (keypad && c == '1'); }

Segmenter::Segmenter(const Dictionary& dictionary) {
  const auto& spellings = dictionary.syllables();
  for (SyllableId id = 0; id < spellings.size(); ++id) {
    const std::string& s = spellings[id];
    letter_whole_[s].set(id);
    digit_whole_[keypad(s)].set(id);
    for (size_t n = 1; n < s.size(); ++n) {
      letter_prefix_[s.substr(0, n)].set(id);
      digit_prefix_[keypad(s.substr(0, n))].set(id);
    }
  }
  for (const char* initial : kInitials) {
    auto begun = letter_prefix_.find(initial);
    if (begun == letter_prefix_.end()) continue;
    bool is_syllable = letter_whole_.count(initial) != 0;
    letter_whole_[initial] |= begun->second;
    initial_only_[initial] = !is_syllable;
  }
}

bool Segmenter::option(std::string_view text, bool keypad, Option& out) const {
  std::string key(text);
  const Table& whole = keypad ? digit_whole_ : letter_whole_;
  const Table& prefix = keypad ? digit_prefix_ : letter_prefix_;
  if (auto found = whole.find(key); found != whole.end()) {
    auto initial = initial_only_.find(key);
    bool abbreviation = !keypad && initial != initial_only_.end();
    out = {abbreviation && initial->second ? kInitialCost : kWholeCost, &found->second,
           !abbreviation};
    return true;
  }
  if (auto found = prefix.find(key); found != prefix.end()) {
    out = {kUnfinishedCost, &found->second, false};
    return true;
  }
  return false;
}

// Cheapest cut of every run between separators, found backwards from the
// run's end: best[i] is the cost of cutting run[i..].
std::vector<Token> Segmenter::cut(std::string_view input, size_t offset, bool keypad) const {
  std::vector<Token> tokens;
  size_t run_start = offset;
  while (run_start <= input.size()) {
    size_t run_end = run_start;
    while (run_end < input.size() && !is_separator(input[run_end], keypad)) ++run_end;
    size_t n = run_end - run_start;
    std::vector<double> best(n + 1, std::numeric_limits<double>::infinity());
    std::vector<size_t> next(n + 1, n);
    std::vector<Option> chosen(n + 1, Option{kJunkCost, &kNothing, false});
    best[n] = 0;
    for (size_t i = n; i-- > 0;) {
      for (size_t j = std::min(n, i + kLongestSpelling); j > i; --j) {
        Option o;
        if (!option(input.substr(run_start + i, j - i), keypad, o)) continue;
        if (o.cost + best[j] < best[i]) best[i] = o.cost + best[j], next[i] = j, chosen[i] = o;
      }
      if (kJunkCost + best[i + 1] < best[i]) {
        best[i] = kJunkCost + best[i + 1], next[i] = i + 1;
        chosen[i] = Option{kJunkCost, &kNothing, false};
      }
    }
    for (size_t i = 0; i < n; i = next[i]) {
      tokens.push_back({run_start + i, run_start + next[i], *chosen[i].allowed, chosen[i].whole});
    }
    run_start = run_end + 1;
  }
  return tokens;
}

std::vector<Token> Segmenter::letters(std::string_view input, size_t offset) const {
  return cut(input, offset, false);
}

std::vector<Token> Segmenter::digits(std::string_view input, size_t offset) const {
  return cut(input, offset, true);
}

}  // namespace vexa::pinyin
