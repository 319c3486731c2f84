#include "decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace vexa::pinyin {
namespace {

// log of the summed frequency of the shipped dictionary (about 1e8): every
// phrase of a sentence costs this much, so a sentence prefers few phrases.
constexpr double kPhraseCost = 18.4;
// A syllable the user only abbreviated or began: as if the phrase were about
// seven times rarer.
constexpr double kPartialCost = 2.0;
constexpr double kNone = -std::numeric_limits<double>::infinity();

double score(uint32_t weight, double penalty) {
  return std::log(static_cast<double>(weight) + 1.0) - kPhraseCost - penalty;
}

}  // namespace

// A phrase met by a walk, with its steps kept in a shared arena.
struct Decoder::Found {
  uint32_t phrase;
  size_t end;
  double score;
  uint32_t steps_at, steps;
};

Decoder::Decoder(const Dictionary& dictionary) : dictionary_(dictionary) {
  for (const auto& s : dictionary.syllables())
    spelling_size_.push_back(static_cast<uint8_t>(s.size()));
}

// Follows the trie along every path of the lattice from `offset`, calling
// visit(node, end, penalty, path) at every node that has phrases. A reading
// with few syllables looks its children up; a wide one (an initial, a digit
// run) scans the node's children once.
template <typename Visit>
void Decoder::walk(const Lattice& lattice, uint32_t node, size_t offset, double penalty,
                   std::vector<Step>& path, Visit& visit) const {
  const Dictionary::Node& parent = dictionary_.node(node);
  for (const Edge& e : lattice.edges(offset)) {
    const size_t typed = e.end - offset;
    const size_t next = lattice.skip(e.end);
    auto step = [&](uint32_t c) {
      const Dictionary::Node& n = dictionary_.node(c);
      double p = penalty + (spelling_size_[n.syllable] > typed ? kPartialCost : 0.0);
      path.push_back({static_cast<SyllableId>(n.syllable), e.end});
      if (n.phrase_begin < n.phrase_end) visit(n, next, p, path);
      if (n.child_begin < n.child_end && next < lattice.end())
        walk(lattice, c, next, p, path, visit);
      path.pop_back();
    };
    const Reading& r = *e.reading;
    if (r.ids.size() * 8 < parent.child_end - parent.child_begin) {
      for (SyllableId id : r.ids) {
        if (uint32_t c = dictionary_.child(node, id); c != 0) step(c);
      }
    } else {
      for (uint32_t c = parent.child_begin; c < parent.child_end; ++c) {
        if (r.allowed.test(dictionary_.node(c).syllable)) step(c);
      }
    }
  }
}

// Best path over the lattice, computed backwards: value[i] is the score of
// the best sentence over input[i..]. The steps of each best choice are kept in
// one arena, so that a better choice costs no allocation of its own.
bool Decoder::sentence(const Lattice& lattice, Candidate& out) const {
  const size_t begin = lattice.skip(lattice.begin()), end = lattice.end();
  if (begin >= end) return false;
  struct Choice {
    uint32_t phrase = 0;
    size_t next = 0;
    uint32_t steps_at = 0, steps = 0;
  };
  std::vector<double> value(end + 1, kNone);
  std::vector<Choice> choice(end + 1);
  value[end] = 0;
  std::vector<Step> path, arena;
  for (size_t i = end; i-- > begin;) {
    if (lattice.edges(i).empty()) continue;
    auto visit = [&](const Dictionary::Node& n, size_t next, double penalty, const auto& steps) {
      if (value[next] == kNone) return;
      double v = score(dictionary_.phrase_weight(n.phrase_begin), penalty) + value[next];
      if (v > value[i]) {
        value[i] = v;
        choice[i] = {n.phrase_begin, next, static_cast<uint32_t>(arena.size()),
                     static_cast<uint32_t>(steps.size())};
        arena.insert(arena.end(), steps.begin(), steps.end());
      }
    };
    walk(lattice, Dictionary::kRoot, i, 0.0, path, visit);
  }
  if (value[begin] == kNone) return false;
  out = Candidate{"", end, {}, value[begin]};
  for (size_t i = begin; i < end; i = choice[i].next) {
    out.text += dictionary_.phrase(choice[i].phrase);
    auto steps = arena.begin() + choice[i].steps_at;
    out.steps.insert(out.steps.end(), steps, steps + choice[i].steps);
  }
  return true;
}

void Decoder::phrases(const Lattice& lattice, const std::vector<bool>& keep,
                      std::vector<Candidate>& ranked) const {
  const size_t begin = lattice.skip(lattice.begin());
  if (begin >= lattice.end()) return;
  std::vector<Found> found;
  std::vector<Step> arena, path;
  auto visit = [&](const Dictionary::Node& n, size_t next, double penalty, const auto& steps) {
    auto at = static_cast<uint32_t>(arena.size());
    arena.insert(arena.end(), steps.begin(), steps.end());
    for (uint32_t p = n.phrase_begin; p < n.phrase_end; ++p) {
      found.push_back({p, next, score(dictionary_.phrase_weight(p), penalty), at,
                       static_cast<uint32_t>(steps.size())});
    }
  };
  walk(lattice, Dictionary::kRoot, begin, 0.0, path, visit);
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.end != b.end) return a.end > b.end;
    return a.score > b.score;
  });
  // A copy: pushing may move the first candidate's text.
  const std::string first = ranked.empty() ? std::string() : ranked.front().text;
  const bool had_first = !ranked.empty();
  std::unordered_set<std::string_view> seen;
  seen.reserve(found.size());
  for (const Found& f : found) {
    std::string_view text = dictionary_.phrase(f.phrase);
    if ((had_first && first == text) || !seen.insert(text).second) continue;
    // The list's first candidate is never dropped.
    if (!ranked.empty() && !keep.empty() && (f.end >= keep.size() || !keep[f.end])) continue;
    auto steps = arena.begin() + f.steps_at;
    ranked.push_back({std::string(text), f.end, {steps, steps + f.steps}, f.score});
  }
}

}  // namespace vexa::pinyin
