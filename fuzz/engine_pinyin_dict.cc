// Fuzzes the pinyin dictionary text parser and a query over what it built.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "memory_dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dictionary = vexa::pinyin::MemoryDictionary::parse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!dictionary) return 0;
  std::vector<vexa::pinyin::SyllableSet> tokens(3);
  for (auto& t : tokens) t.set();
  size_t seen = 0;
  dictionary->match(tokens, 0,
                    [&](size_t length, const vexa::pinyin::Phrase& phrase, auto syllables) {
                      if (length != syllables.size() || phrase.text.empty()) __builtin_trap();
                      return ++seen < 10000;
                    });
  return 0;
}
