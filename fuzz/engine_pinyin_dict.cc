// Fuzzes the pinyin lexicon readers (the text form and the image) and a walk over what they give.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dictionary.h"
#include "dictionary_load.h"

namespace {

// Visits every node and phrase reachable from `node`, as the decoder could.
size_t visit(const vexa::pinyin::Dictionary& d, uint32_t node, size_t depth) {
  const auto& n = d.node(node);
  size_t seen = 0;
  for (uint32_t p = n.phrase_begin; p < n.phrase_end; ++p) {
    if (d.phrase(p).empty() || d.phrase_weight(p) == 0xDEADBEEF) ++seen;
  }
  if (depth == 0) return seen;
  for (uint32_t c = n.child_begin; c < n.child_end && seen < 10000; ++c) {
    if (d.child(node, static_cast<vexa::pinyin::SyllableId>(d.node(c).syllable)) != c)
      __builtin_trap();
    seen += visit(d, c, depth - 1);
  }
  return seen;
}

}  // namespace

// The text form and the image, both of which a module INI may name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto dictionary = bytes.substr(0, 8) == "VXPYLEX1"
                        ? vexa::pinyin::Dictionary::from_image(std::string(bytes))
                        : vexa::pinyin::parse_text_dictionary(bytes);
  if (!dictionary) return 0;
  for (const auto& s : dictionary->syllables()) {
    if (dictionary->syllable_id(s) < 0) __builtin_trap();
  }
  visit(*dictionary, vexa::pinyin::Dictionary::kRoot, 4);
  return 0;
}
