// The dictionary text form: malformed lines are skipped, the rest is found
// by syllables, and within one spelling by descending weight.
#include "memory_dictionary.h"

#include <gtest/gtest.h>

#include "store_dictionary.h"

namespace vexa::pinyin {
namespace {

std::vector<std::string> phrases(const Dictionary& d, const std::vector<std::string>& spelled) {
  std::vector<SyllableSet> tokens(spelled.size());
  for (size_t i = 0; i < spelled.size(); ++i) {
    int id = d.syllable_id(spelled[i]);
    if (id >= 0) tokens[i].set(static_cast<size_t>(id));
  }
  std::vector<std::string> out;
  d.match(tokens, 0, [&](size_t length, const Phrase& p, auto) {
    if (length == spelled.size()) out.emplace_back(p.text);
    return true;
  });
  return out;
}

TEST(MemoryDictionaryTest, MalformedLinesAreSkipped) {
  static constexpr char kNul[] = "nul\0byte\tni\t1\n";
  auto d = MemoryDictionary::parse(
      std::string("# vexa pinyin dictionary 1\n"
                  "你\tni\t10\n"
                  "泥\tni\t20\n"
                  "你好\tni hao\t5\n"
                  "bad weight\tni\tx\n"
                  "upper\tNi\t1\n"
                  "toolong\tnihaoma\t1\n"
                  "two fields\tni\n"
                  "\tni\t1\n"
                  "negative\tni\t-1\n"
                  "extra\tni\t1\t2\n"
                  "\xff\xfe\tni\t1\n"         // not UTF-8: would reach the panel as a candidate
                  "\xe4\xbd\tni\t1\n"         // cut in the middle of a character
                  "\xc0\xae\tni\t1\n"         // overlong form
                  "\xed\xa0\x80\tni\t1\n") +  // surrogate
      std::string(kNul, sizeof(kNul) - 1));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->phrase_count(), 3u);
  EXPECT_EQ(phrases(*d, {"ni"}), (std::vector<std::string>{"泥", "你"}));
  EXPECT_EQ(phrases(*d, {"ni", "hao"}), (std::vector<std::string>{"你好"}));
  EXPECT_EQ(d->syllable_weight(static_cast<SyllableId>(d->syllable_id("ni"))), 20u);
  EXPECT_EQ(d->syllable_id("nihaoma"), -1);
}

TEST(MemoryDictionaryTest, NothingUsableGivesNoDictionary) {
  EXPECT_EQ(MemoryDictionary::parse(""), nullptr);
  EXPECT_EQ(MemoryDictionary::parse("# only a comment\nbad\n"), nullptr);
  EXPECT_EQ(MemoryDictionary::load("/nonexistent/dictionary"), nullptr);
}

// The build writes the text form into a lexicon snapshot; nothing may be lost
// or changed on the way.
TEST(MemoryDictionaryTest, ShippedSnapshotHoldsTheWholeTextForm) {
  auto text = MemoryDictionary::load(VEXA_PINYIN_DICT_TEXT);
  auto store = load_dictionary(VEXA_PINYIN_DICT);
  ASSERT_NE(text, nullptr);
  ASSERT_NE(store, nullptr);
  EXPECT_GT(text->phrase_count(), 60000u);
  EXPECT_EQ(store->phrase_count(), text->phrase_count());
  EXPECT_EQ(store->syllables(), text->syllables());
  for (const char* spelled : {"ni", "zhong", "xian"}) {
    auto id = static_cast<SyllableId>(text->syllable_id(spelled));
    EXPECT_EQ(store->syllable_weight(id), text->syllable_weight(id)) << spelled;
  }
  EXPECT_EQ(phrases(*store, {"xi", "an"}), phrases(*text, {"xi", "an"}));
  EXPECT_EQ(load_store_dictionary(VEXA_PINYIN_DICT_TEXT), nullptr);  // not a snapshot
}

}  // namespace
}  // namespace vexa::pinyin
