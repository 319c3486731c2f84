#include "pinyin_engine.h"

#include <algorithm>

#include "modes.h"

namespace vexa::pinyin {

using is::engine::t_candidate_type;

PinyinEngine::PinyinEngine(std::shared_ptr<const Dictionary> dictionary)
    : dictionary_(std::move(dictionary)), segmenter_(*dictionary_), decoder_(*dictionary_) {}

bool PinyinEngine::keypad() const { return mode_ == kMode9Key; }

void PinyinEngine::reset_input() {
  input_.clear();
  consumed_ = 0;
  chosen_.clear();
  choices_.clear();
  fixed_.clear();
  shown_.clear();
  candidates_.clear();
  pinyin_.clear();
  page_ = 0;
}

// Where the tokens that no 9-key pick fixes begin.
size_t PinyinEngine::open_start() const {
  size_t start = fixed_.empty() ? consumed_ : fixed_.back().second;
  while (start < input_.size() && Segmenter::is_separator(input_[start], keypad())) ++start;
  return start;
}

void PinyinEngine::refresh() {
  page_ = 0;
  Lattice lattice = segmenter_.lattice(input_, consumed_, fixed_, keypad());
  candidates_.clear();
  Candidate whole;
  if (decoder_.sentence(lattice, whole)) {
    // The composition follows the sentence, so the phrases after it are
    // made only where they end on a shown syllable.
    candidates_.push_back(std::move(whole));
    show(lattice);
    decoder_.phrases(lattice, aligned_ends(lattice), candidates_);
  } else {
    decoder_.phrases(lattice, {}, candidates_);
    show(lattice);
    const std::vector<bool> boundary = aligned_ends(lattice);
    auto last =
        std::remove_if(candidates_.begin() + (candidates_.empty() ? 0 : 1), candidates_.end(),
                       [&](const Candidate& c) { return !boundary[c.end]; });
    candidates_.erase(last, candidates_.end());
  }
  list_pinyin();
}

// Phrases that cover the whole input may read it any way; shorter ones must
// end where a shown syllable ends, so that "nihao" offers 你 but not 你会
// (ni'h, which would leave "ao" to type on). The first candidate stays.
std::vector<bool> PinyinEngine::aligned_ends(const Lattice& lattice) const {
  std::vector<bool> boundary(input_.size() + 1, false);
  for (const Shown& s : shown_) boundary[lattice.skip(s.end)] = true;
  boundary[input_.size()] = true;
  return boundary;
}

// The composition follows the first candidate as far as it reaches, then the
// 9-key picks it does not cover; the rest is cut the cheapest way.
void PinyinEngine::show(const Lattice& lattice) {
  shown_.clear();
  size_t from = consumed_;
  if (!candidates_.empty()) {
    for (const Step& step : candidates_[0].steps) {
      shown_.push_back({from, step.end, step.syllable});
      from = lattice.skip(step.end);
    }
  }
  for (const auto& [syllable, end] : fixed_) {
    if (end <= from) continue;
    shown_.push_back({from, end, syllable});
    from = lattice.skip(end);
  }
  auto tail = keypad() ? segmenter_.digits(input_, from) : segmenter_.letters(input_, from);
  for (const Token& t : tail) {
    shown_.push_back({t.begin, t.end, keypad() && t.whole ? likeliest(t.allowed) : -1});
  }
}

// 9-key: the spellings of the digits that open the input, the length the
// first candidate reads first, then longer and shorter ones.
void PinyinEngine::list_pinyin() {
  pinyin_.clear();
  size_t start = open_start();
  if (!keypad() || start >= input_.size()) return;
  size_t run = start;
  while (run < input_.size() && run - start < 6 && !Segmenter::is_separator(input_[run], true))
    ++run;
  std::string digits = input_.substr(start, run - start);
  size_t read = 0;
  for (const Shown& s : shown_) {
    if (s.begin == start) read = std::min(s.end, run) - start;
  }
  std::vector<size_t> lengths;
  if (read > 0) lengths.push_back(read);
  for (size_t length = digits.size(); length > 0; --length) {
    if (length != read) lengths.push_back(length);
  }
  const auto& spellings = dictionary_->syllables();
  for (size_t length : lengths) {
    std::vector<PinyinChoice> group;
    for (SyllableId id = 0; id < spellings.size(); ++id) {
      if (Segmenter::keypad(spellings[id]) == digits.substr(0, length))
        group.push_back({id, length});
    }
    std::stable_sort(group.begin(), group.end(), [&](const auto& a, const auto& b) {
      return dictionary_->syllable_weight(a.syllable) > dictionary_->syllable_weight(b.syllable);
    });
    pinyin_.insert(pinyin_.end(), group.begin(), group.end());
  }
}

bool PinyinEngine::accept(int c) {
  if (input_.size() >= kMaxInput) return false;
  bool separator = c == '\'' || (keypad() && c == '1');
  if (separator) {
    // A separator needs something open before it, and one is enough.
    if (input_.size() <= consumed_ || Segmenter::is_separator(input_.back(), keypad()))
      return false;
  } else if (keypad() ? !(c >= '2' && c <= '9') : !(c >= 'a' && c <= 'z')) {
    return false;
  }
  input_.push_back(static_cast<char>(c));
  return true;
}

void PinyinEngine::backspace() {
  if (!fixed_.empty() && fixed_.back().second >= input_.size()) {
    fixed_.pop_back();
  } else if (input_.size() > consumed_) {
    input_.pop_back();
    if (!fixed_.empty() && fixed_.back().second > input_.size()) fixed_.pop_back();
  } else if (!choices_.empty()) {
    // Every pick after the choice is gone with its digits; the ones the
    // choice used up come back, so the input reads as it did before.
    Choice& last = choices_.back();
    consumed_ = last.consumed_before;
    chosen_.resize(last.chosen_size_before);
    fixed_.insert(fixed_.begin(), last.picks_taken.begin(), last.picks_taken.end());
    choices_.pop_back();
  }
  if (input_.size() <= consumed_ && choices_.empty()) reset_input();
}

int PinyinEngine::push_chars(const std::vector<int>& chars, std::vector<int>& /*out*/) {
  if (mode_ == "invalid") return -1;
  commit_.clear();
  bool changed = false;
  for (int c : chars) {
    if (c == 8) {
      backspace();
      changed = true;
    } else {
      changed = accept(c) || changed;
    }
  }
  if (changed) refresh();
  return 0;
}

int PinyinEngine::choose(const Candidate& candidate) {
  Choice& undo = choices_.emplace_back(Choice{consumed_, chosen_.size(), {}});
  chosen_ += candidate.text;
  consumed_ = candidate.end;
  while (consumed_ < input_.size() && Segmenter::is_separator(input_[consumed_], keypad())) {
    ++consumed_;
  }
  auto used = std::partition_point(fixed_.begin(), fixed_.end(),
                                   [&](const Pick& pick) { return pick.second <= consumed_; });
  undo.picks_taken.assign(fixed_.begin(), used);
  fixed_.erase(fixed_.begin(), used);
  if (consumed_ >= input_.size()) {
    commit_ = chosen_;
    reset_input();
  } else {
    refresh();
  }
  return 0;
}

int PinyinEngine::choose_pinyin(size_t index) {
  if (index >= pinyin_.size()) return -1;
  size_t start = open_start();
  fixed_.emplace_back(pinyin_[index].syllable, start + pinyin_[index].length);
  refresh();
  return 0;
}

int PinyinEngine::select_candidate(t_candidate_type::e_type type, int index) {
  if (index < 0) return -1;
  commit_.clear();
  if (type == t_candidate_type::pinyin) return choose_pinyin(static_cast<size_t>(index));
  size_t position = page_ * kPageSize + static_cast<size_t>(index);
  if (type != t_candidate_type::result || position >= candidates_.size()) return -1;
  return choose(candidates_[position]);
}

int PinyinEngine::page_up() {
  if (page_ > 0) --page_;
  return 0;
}

int PinyinEngine::page_down() {
  if ((page_ + 1) * kPageSize < candidates_.size()) ++page_;
  return 0;
}

// The most frequent syllable of a set, or -1.
int PinyinEngine::likeliest(const SyllableSet& allowed) const {
  int best = -1;
  for (SyllableId id = 0; id < dictionary_->syllables().size(); ++id) {
    if (!allowed.test(id)) continue;
    if (best < 0 || dictionary_->syllable_weight(id) > dictionary_->syllable_weight(best))
      best = id;
  }
  return best;
}

// 26-key shows what was typed; 9-key shows the syllables the digits read as.
std::string PinyinEngine::composition() const {
  std::string text = chosen_;
  for (size_t i = 0; i < shown_.size(); ++i) {
    if (i > 0) text += '\'';
    const Shown& s = shown_[i];
    if (keypad() && s.syllable >= 0) {
      text += dictionary_->syllables()[static_cast<size_t>(s.syllable)];
    } else {
      text += input_.substr(s.begin, s.end - s.begin);
    }
  }
  return text;
}

int PinyinEngine::acquire_result(is::engine::tagResult& result) {
  result.candidates.clear();
  auto& words = result.candidates[t_candidate_type::result];
  size_t begin = std::min(candidates_.size(), page_ * kPageSize);
  size_t end = std::min(candidates_.size(), begin + kPageSize);
  for (size_t i = begin; i < end; ++i) words.push_back(candidates_[i].text);
  auto& pinyin = result.candidates[t_candidate_type::pinyin];
  for (const auto& p : pinyin_) pinyin.push_back(dictionary_->syllables()[p.syllable]);
  result.composition = composition();
  result.commit = commit_;
  result.hint.clear();
  return 0;
}

int PinyinEngine::acquire_information(const std::vector<std::string>& keys,
                                      std::map<std::string, std::string>& values) {
  for (const auto& key : keys) {
    if (values.count(key) != 0) continue;  // the client answered already
    if (key == "modes") values[key] = modes_text();
    if (key == "current_mode") values[key] = current_mode_text(mode_, language_);
  }
  return 0;
}

int PinyinEngine::push_coordinates(const std::vector<std::pair<int, int>>& /*coordinates*/,
                                   std::vector<int>& /*out*/) {
  return -1;
}

int PinyinEngine::push_voice_data(const unsigned char* /*data*/, int /*size*/, bool /*last*/) {
  return -1;
}

int PinyinEngine::set_values(const std::map<std::string, std::string>& /*kvs*/) { return 0; }

int PinyinEngine::set_mode(std::string mode, std::string language) {
  bool mode_invalid = mode == "invalid", language_invalid = language == "invalid";
  if (mode_invalid != language_invalid) return -2;
  if (!mode_invalid && !is_served(mode, language)) return -4;
  if (mode != mode_ || language != language_) reset_input();
  mode_ = std::move(mode);
  language_ = std::move(language);
  commit_.clear();
  return 0;
}

int PinyinEngine::clear() {
  reset_input();
  commit_.clear();
  return 0;
}

int PinyinEngine::destroy() { return clear(); }

}  // namespace vexa::pinyin
