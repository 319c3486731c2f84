#include "decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace vexa::pinyin {
namespace {

// log of the summed frequency of the shipped dictionary (about 1e8): every
// phrase of a sentence costs this much, so a sentence prefers few phrases.
constexpr double kPhraseCost = 18.4;

double score(uint32_t weight) { return std::log(static_cast<double>(weight) + 1.0) - kPhraseCost; }

// Every phrase that spells sets[start..start+k), as candidates.
std::vector<Candidate> phrases_from(const Dictionary& dictionary, std::span<const SyllableSet> sets,
                                    size_t start) {
  std::vector<Candidate> out;
  dictionary.match(sets, start, [&](size_t length, const Phrase& phrase, auto syllables) {
    out.push_back(
        {std::string(phrase.text), length, {syllables.begin(), syllables.end()}, phrase.weight});
    return true;
  });
  return out;
}

// The most frequent phrase of each length (index = length; weight 0 and no
// text where none spells that many tokens).
std::vector<Candidate> best_by_length(const std::vector<Candidate>& phrases, size_t max) {
  std::vector<Candidate> best(max + 1);
  for (const auto& p : phrases) {
    if (best[p.tokens].text.empty() || p.weight > best[p.tokens].weight) best[p.tokens] = p;
  }
  return best;
}

std::vector<Candidate> best_from(const Dictionary& dictionary, std::span<const SyllableSet> sets,
                                 size_t start) {
  std::vector<Candidate> best(sets.size() - start + 1);
  dictionary.match(sets, start, [&](size_t length, const Phrase& phrase, auto syllables) {
    Candidate& b = best[length];
    if (b.text.empty() || phrase.weight > b.weight) {
      b = {std::string(phrase.text), length, {syllables.begin(), syllables.end()}, phrase.weight};
    }
    return true;
  });
  return best;
}

}  // namespace

// Best path over the tokens, computed backwards: value[i] is the score of the
// best sentence over sets[i..].
bool Decoder::sentence(std::span<const SyllableSet> sets, const std::vector<Candidate>& first,
                       Candidate& out) const {
  size_t n = sets.size();
  const double none = -std::numeric_limits<double>::infinity();
  std::vector<double> value(n + 1, none);
  std::vector<std::vector<Candidate>> best(n);
  std::vector<const Candidate*> step(n, nullptr);
  value[n] = 0;
  for (size_t i = n; i-- > 0;) {
    best[i] = i == 0 ? best_by_length(first, n) : best_from(dictionary_, sets, i);
    for (size_t k = 1; k <= n - i; ++k) {
      if (best[i][k].text.empty() || value[i + k] == none) continue;
      double v = score(best[i][k].weight) + value[i + k];
      if (v > value[i]) value[i] = v, step[i] = &best[i][k];
    }
  }
  if (value[0] == none) return false;
  out = Candidate{"", n, {}, 0};
  for (size_t i = 0; i < n; i += step[i]->tokens) {
    out.text += step[i]->text;
    out.syllables.insert(out.syllables.end(), step[i]->syllables.begin(), step[i]->syllables.end());
  }
  return true;
}

std::vector<Candidate> Decoder::decode(const std::vector<Token>& tokens) const {
  std::vector<Candidate> ranked;
  if (tokens.empty()) return ranked;
  std::vector<SyllableSet> sets;
  for (const auto& t : tokens) sets.push_back(t.allowed);
  std::vector<Candidate> first = phrases_from(dictionary_, sets, 0);
  Candidate whole;
  if (tokens.size() >= 2 && sentence(sets, first, whole)) ranked.push_back(std::move(whole));
  std::stable_sort(first.begin(), first.end(), [](const Candidate& a, const Candidate& b) {
    if (a.tokens != b.tokens) return a.tokens > b.tokens;
    return a.weight > b.weight;
  });
  std::unordered_set<std::string> seen;
  if (!ranked.empty()) seen.insert(ranked.front().text);
  for (auto& c : first) {
    if (seen.insert(c.text).second) ranked.push_back(std::move(c));
  }
  return ranked;
}

}  // namespace vexa::pinyin
