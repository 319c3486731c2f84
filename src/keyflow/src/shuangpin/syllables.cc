#include "shuangpin/syllables.h"

#include <cctype>
#include <string>
#include <unordered_map>

namespace vexa::keyflow::shuangpin {
namespace {

constexpr const char* kSyllables[kSyllableCount] = {
#include "shuangpin/syllable_list.inc"
};

const std::unordered_map<std::string_view, int>& Index() {
  static const std::unordered_map<std::string_view, int> index = [] {
    std::unordered_map<std::string_view, int> map;
    for (int i = 0; i < kSyllableCount; ++i) map.emplace(kSyllables[i], i);
    return map;
  }();
  return index;
}

bool InRange(char ch) { return ch > 0 && static_cast<unsigned char>(ch) < 128; }

}  // namespace

std::string_view Syllable(int index) {
  return index >= 0 && index < kSyllableCount ? kSyllables[index] : std::string_view();
}

int SyllableIndex(std::string_view syllable) {
  auto it = Index().find(syllable);
  return it == Index().end() ? -1 : it->second;
}

const SyllableTrie& SyllableTrie::Get() {
  static const SyllableTrie trie;
  return trie;
}

SyllableTrie::SyllableTrie() : nodes_(1) {
  for (const char* syllable : kSyllables) Insert(syllable);
}

// Both case forms of a letter share one child; the last letter of a syllable
// is marked complete and still gets a (possibly empty) child, so that a walk
// always moves past the last letter of a complete syllable.
void SyllableTrie::Insert(std::string_view syllable) {
  int32_t node = kRoot;
  for (size_t i = 0; i < syllable.size(); ++i) {
    unsigned char lower = static_cast<unsigned char>(syllable[i]);
    unsigned char upper = static_cast<unsigned char>(std::toupper(lower));
    if (nodes_[node][lower].child < 0) {
      int32_t child = static_cast<int32_t>(nodes_.size());
      nodes_.emplace_back();
      nodes_[node][lower].child = child;
      nodes_[node][upper].child = child;
    }
    if (i + 1 == syllable.size()) {
      nodes_[node][lower].complete = true;
      nodes_[node][upper].complete = true;
    }
    node = nodes_[node][lower].child;
  }
}

const TrieEntry* SyllableTrie::Step(int32_t node, char ch) const {
  if (!InRange(ch) || node < 0 || node >= static_cast<int32_t>(nodes_.size())) return nullptr;
  const TrieEntry& entry = nodes_[node][static_cast<unsigned char>(ch)];
  return entry.child >= 0 ? &entry : nullptr;
}

}  // namespace vexa::keyflow::shuangpin
