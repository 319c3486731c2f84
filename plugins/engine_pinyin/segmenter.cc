/*
 * Builds four lookup tables once from the dictionary's syllables, then answers from them in two
 * ways: lattice() gathers the possible readings of the open input, while letters() and digits()
 * share one backward cost search that returns a single cut. Both paths try the whole-spelling
 * table before the prefix table, so a key found in the first hides what it merely begins. Lattices
 * point into these tables and view the caller's input, so the segmenter and the input text must
 * outlive them.
 */
#include "segmenter.h"

#include <limits>

namespace vexa::pinyin {
namespace {

constexpr size_t kLongestSpelling = 6;
// Costs add up per token, so fewer tokens tend to win: "xian" as one syllable costs 1.0 against
// 2.0 for xi and an. An unfinished syllable at 2.5 loses even to two whole ones.
constexpr double kWholeCost = 1.0;
constexpr double kInitialCost = 1.5;
constexpr double kUnfinishedCost = 2.5;
constexpr double kJunkCost = 10.0;

const char* const kInitials[] = {"b", "p", "m",  "f",  "d",  "t", "n", "l", "g", "k", "h", "j",
                                 "q", "x", "zh", "ch", "sh", "r", "z", "c", "s", "y", "w"};

// Spellings users type for syllables the lexicon writes otherwise.
const std::pair<const char*, const char*> kAliases[] = {{"lve", "lue"}, {"nve", "nue"}};

const Reading kNothing;

// An initial followed by a vowel is the start of a syllable typed out, not an
// abbreviation ("zhong" is never z'h'ong).
bool is_vowel(char c) {
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'v';
}

}  // namespace

std::string Segmenter::keypad(std::string_view spelling) {
  static const char kKeys[] = "22233344455566677778889999";
  std::string digits;
  for (char c : spelling) digits.push_back(c >= 'a' && c <= 'z' ? kKeys[c - 'a'] : '?');
  return digits;
}

bool Segmenter::is_separator(char c, bool keypad) { return c == '\'' || (keypad && c == '1'); }

void Segmenter::add(Table& table, const std::string& key, SyllableId id) {
  Reading& r = table[key];
  // Keeps ids free of duplicates and in step with allowed. Repeats do occur: the alias "lve" adds
  // the prefix "l" for the syllable that "lue" has already added.
  if (r.allowed.test(id)) return;
  r.allowed.set(id);
  r.ids.push_back(id);
}

Segmenter::Segmenter(const Dictionary& dictionary) {
  const auto& spellings = dictionary.syllables();
  auto add_spelling = [&](const std::string& s, SyllableId id) {
    add(letter_whole_, s, id);
    add(digit_whole_, keypad(s), id);
    for (size_t n = 1; n < s.size(); ++n) {
      add(letter_prefix_, s.substr(0, n), id);
      add(digit_prefix_, keypad(s.substr(0, n)), id);
    }
  };
  for (SyllableId id = 0; id < spellings.size(); ++id) add_spelling(spellings[id], id);
  for (const auto& [typed, written] : kAliases) {
    int id = dictionary.syllable_id(written);
    if (id >= 0) add_spelling(typed, static_cast<SyllableId>(id));
  }
  // Must run before the initials are merged in below, which clear the flag again for their own
  // letter entries. Prefix readings keep the default false.
  for (auto& [key, r] : letter_whole_) r.whole = true;
  for (auto& [key, r] : digit_whole_) r.whole = true;
  for (const char* initial : kInitials) {
    auto begun = letter_prefix_.find(initial);
    if (begun == letter_prefix_.end()) continue;
    // Has to be asked before the next line, because operator[] creates the entry. An initial that
    // is also a syllable keeps its own id beside those it begins, and cut_cost() charges it as
    // whole.
    bool is_syllable = letter_whole_.count(initial) != 0;
    Reading& r = letter_whole_[initial];
    for (SyllableId id : begun->second.ids) add(letter_whole_, initial, id);
    r.whole = false;  // an abbreviation, not a syllable typed out
    r.initial_only = !is_syllable;
  }
}

const Reading* Segmenter::reading(std::string_view text, bool keypad, bool at_run_end) const {
  std::string key(text);
  const Table& whole = keypad ? digit_whole_ : letter_whole_;
  // At the end of a run a complete spelling such as "xi" therefore yields its own syllable and not
  // the longer ones it begins.
  if (auto found = whole.find(key); found != whole.end()) return &found->second;
  if (!at_run_end) return nullptr;
  const Table& prefix = keypad ? digit_prefix_ : letter_prefix_;
  if (auto found = prefix.find(key); found != prefix.end()) return &found->second;
  return nullptr;
}

size_t Lattice::skip(size_t offset) const {
  while (offset < end_ && Segmenter::is_separator(input_[offset], keypad_)) ++offset;
  return offset;
}

Lattice Segmenter::lattice(std::string_view input, size_t begin, const std::vector<Pick>& picks,
                           bool keypad) const {
  Lattice l;
  l.input_ = input;
  l.keypad_ = keypad;
  l.begin_ = begin;
  l.end_ = input.size();
  // One slot per offset plus one for the end, so edges(end()) is valid and empty. begin must not
  // exceed the input's size, or the subtraction wraps.
  l.from_.resize(l.end_ - begin + 1);
  size_t open = begin;
  // Picks must be in input order, the first starting at begin. With "64426" and a pick ending at
  // 2, offset 0 gets just that edge and free reading resumes at offset 2.
  for (const auto& [syllable, end] : picks) {
    Reading& r = l.fixed_.emplace_back();
    r.allowed.set(syllable);
    r.ids.push_back(syllable);
    r.whole = true;
    l.from_[open - begin].push_back({end, &r});
    open = l.skip(end);
  }
  for (size_t i = open; i < l.end_;) {
    if (is_separator(input[i], keypad)) {
      ++i;
      continue;
    }
    size_t run_end = i;
    while (run_end < l.end_ && !is_separator(input[run_end], keypad)) ++run_end;
    for (size_t a = i; a < run_end; ++a) {
      for (size_t b = a + 1; b <= std::min(run_end, a + kLongestSpelling); ++b) {
        const Reading* r = reading(input.substr(a, b - a), keypad, b == run_end);
        // Drops an initial or unfinished reading that stops right before a vowel: in "zhong" the
        // edge "zh" goes, while in "nh" the edge "n" stays. Testing b < run_end first also keeps
        // input[b] inside the run.
        if (r == nullptr || (!keypad && !r->whole && b < run_end && is_vowel(input[b]))) continue;
        l.from_[a - begin].push_back({b, r});
      }
    }
    i = run_end;
  }
  return l;
}

// Unlike reading(), this accepts an unfinished syllable in the middle of a run too, at a higher
// cost.
double Segmenter::cut_cost(std::string_view text, bool keypad, const Reading*& out) const {
  std::string key(text);
  const Table& whole = keypad ? digit_whole_ : letter_whole_;
  if (auto found = whole.find(key); found != whole.end()) {
    out = &found->second;
    return out->initial_only ? kInitialCost : kWholeCost;
  }
  const Table& prefix = keypad ? digit_prefix_ : letter_prefix_;
  if (auto found = prefix.find(key); found != prefix.end()) {
    out = &found->second;
    return kUnfinishedCost;
  }
  out = nullptr;
  return kJunkCost;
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
    std::vector<const Reading*> chosen(n + 1, &kNothing);
    best[n] = 0;
    for (size_t i = n; i-- > 0;) {
      // Longer tokens are tried first and replaced only by a strictly lower cost. For "fangan",
      // fang and an reach 2.0 first, so fan and gan, also 2.0, do not displace them.
      for (size_t j = std::min(n, i + kLongestSpelling); j > i; --j) {
        const Reading* r = nullptr;
        double cost = cut_cost(input.substr(run_start + i, j - i), keypad, r);
        if (r == nullptr) continue;
        if (cost + best[j] < best[i]) best[i] = cost + best[j], next[i] = j, chosen[i] = r;
      }
      // Stepping over one character as junk is always possible, so best[i] is finite and next[i]
      // lies beyond i, which lets the walk below finish. Three unreadable characters become three
      // tokens with nothing allowed, costing 30.
      if (kJunkCost + best[i + 1] < best[i]) {
        best[i] = kJunkCost + best[i + 1], next[i] = i + 1, chosen[i] = &kNothing;
      }
    }
    for (size_t i = 0; i < n; i = next[i]) {
      tokens.push_back({run_start + i, run_start + next[i], chosen[i]->allowed, chosen[i]->whole});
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
