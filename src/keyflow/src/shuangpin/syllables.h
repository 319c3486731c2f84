// The pinyin syllable inventory and the trie over it, shared read-only by every
// double-pinyin decoder of the process.
//
// Thread safety: both tables are built once on first use (C++ static
// initialisation) and never written afterwards, so decoders of different key
// flows may use them concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vexa::keyflow::shuangpin {

constexpr int kSyllableCount = 407;

// Syllable at inventory position `index` (0..406); "v" stands for ü.
std::string_view Syllable(int index);
// Inventory position of `syllable`, -1 when it is not a syllable.
int SyllableIndex(std::string_view syllable);

// One trie node: 128 entries indexed by 7-bit character code. An entry's
// child is an index into the trie's node list, -1 for none. Upper-case
// entries share the children of their lower-case letters.
struct TrieEntry {
  bool complete = false;
  int32_t child = -1;
};
using TrieNode = std::array<TrieEntry, 128>;

class SyllableTrie {
 public:
  static const SyllableTrie& Get();
  static constexpr int32_t kRoot = 0;
  // Child of `node` for `ch`, or nullptr when `ch` is outside 1..127 or has none.
  const TrieEntry* Step(int32_t node, char ch) const;

 private:
  SyllableTrie();
  void Insert(std::string_view syllable);
  std::vector<TrieNode> nodes_;
};

}  // namespace vexa::keyflow::shuangpin
