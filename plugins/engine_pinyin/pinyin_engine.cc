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
  tokens_.clear();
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
  tokens_.clear();
  size_t begin = consumed_;
  for (const auto& [syllable, end] : fixed_) {
    Token token{begin, end, {}, true};
    token.allowed.set(syllable);
    tokens_.push_back(token);
    begin = end;
  }
  size_t start = open_start();
  auto open = keypad() ? segmenter_.digits(input_, start) : segmenter_.letters(input_, start);
  tokens_.insert(tokens_.end(), open.begin(), open.end());
  candidates_ = decoder_.decode(tokens_);
  pinyin_.clear();
  if (!keypad() || open.empty()) return;
  // Spellings of the first open token and of its shorter beginnings.
  std::string digits = input_.substr(open[0].begin, open[0].end - open[0].begin);
  for (size_t length = digits.size(); length > 0; --length) {
    std::vector<PinyinChoice> group;
    const auto& spellings = dictionary_->syllables();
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
  consumed_ = tokens_[candidate.tokens - 1].end;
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

// The spelling shown for a token: the syllable the first candidate reads it
// as, else its most frequent syllable, else what was typed.
std::string PinyinEngine::spell(size_t token) const {
  const auto& spellings = dictionary_->syllables();
  if (!candidates_.empty() && token < candidates_[0].tokens) {
    return spellings[candidates_[0].syllables[token]];
  }
  const Token& t = tokens_[token];
  std::string typed = input_.substr(t.begin, t.end - t.begin);
  if (!keypad() || !t.whole) return typed;
  int best = -1;
  for (SyllableId id = 0; id < spellings.size(); ++id) {
    if (!t.allowed.test(id)) continue;
    if (best < 0 || dictionary_->syllable_weight(id) > dictionary_->syllable_weight(best))
      best = id;
  }
  return best < 0 ? typed : spellings[best];
}

std::string PinyinEngine::composition() const {
  std::string text = chosen_;
  for (size_t i = 0; i < tokens_.size(); ++i) {
    if (i > 0) text += '\'';
    text +=
        keypad() ? spell(i) : input_.substr(tokens_[i].begin, tokens_[i].end - tokens_[i].begin);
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
