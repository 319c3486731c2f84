// The pinyin lexicon: the text form (malformed lines skipped), the image the
// build lays out and the module maps (damaged images refused), and the
// lexicon snapshot, which must all hold the same lexicon.
#include "dictionary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "dictionary_load.h"

namespace vexa::pinyin {
namespace {

// The phrases spelled exactly by the syllables, in trie order.
std::vector<std::string> phrases(const Dictionary& d, const std::vector<std::string>& spelled) {
  uint32_t node = Dictionary::kRoot;
  for (const auto& s : spelled) {
    int id = d.syllable_id(s);
    if (id < 0 || (node = d.child(node, static_cast<SyllableId>(id))) == 0) return {};
  }
  std::vector<std::string> out;
  for (uint32_t p = d.node(node).phrase_begin; p < d.node(node).phrase_end; ++p) {
    out.emplace_back(d.phrase(p));
  }
  return out;
}

TEST(DictionaryTest, MalformedLinesAreSkipped) {
  static constexpr char kNul[] = "nul\0byte\tni\t1\n";
  auto d = parse_text_dictionary(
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

TEST(DictionaryTest, NothingUsableGivesNoDictionary) {
  EXPECT_EQ(parse_text_dictionary(""), nullptr);
  EXPECT_EQ(parse_text_dictionary("# only a comment\nbad\n"), nullptr);
  EXPECT_EQ(load_dictionary("/nonexistent/dictionary"), nullptr);
  EXPECT_EQ(Dictionary::map("/nonexistent/dictionary"), nullptr);
}

// Every way an image can be damaged is refused at open, never read past.
TEST(DictionaryTest, DamagedImagesAreRefused) {
  const std::string good = image_from_text("你\tni\t10\n你好\tni hao\t5\n好\thao\t7\n");
  ASSERT_NE(Dictionary::from_image(good), nullptr);
  auto patched = [&](size_t offset, uint32_t value) {
    std::string image = good;
    std::memcpy(image.data() + offset, &value, sizeof(value));
    return image;
  };
  // Header: magic, byte order, 2 syllables, 4 nodes, 3 phrases; then the sections.
  const size_t nodes = 32 + 3 * 4 + 2 * 4;
  const struct {
    const char* what;
    std::string image;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"longer", good + "x"},
      {"magic", "VXPYLEX2" + good.substr(8)},
      {"byte order", patched(8, 0x04030201)},
      {"too many syllables", patched(12, 513)},
      {"node count", patched(16, 5)},
      {"phrase count", patched(20, 4)},
      {"spelling offset", patched(32 + 4, 9)},
      {"child before parent", patched(nodes + 4, 0)},
      {"child past the end", patched(nodes + 8, 99)},
      {"phrase past the end", patched(nodes + 20 + 16, 9)},
      {"syllable out of range", patched(nodes + 20, 7)},
      {"text offset", patched(good.size() - 12 - 3 * 4 - 4, 1)},  // 1 byte: half a character
  };
  for (const auto& c : cases) EXPECT_EQ(Dictionary::from_image(c.image), nullptr) << c.what;
}

// The build writes the text form into the image and into a lexicon snapshot;
// nothing may be lost or changed on the way.
TEST(DictionaryTest, ShippedImageAndSnapshotHoldTheWholeTextForm) {
  auto text = load_text_dictionary(VEXA_PINYIN_DICT_TEXT);
  auto image = load_dictionary(VEXA_PINYIN_DICT);
  auto store = load_dictionary(VEXA_PINYIN_SNAPSHOT);
  ASSERT_NE(text, nullptr);
  ASSERT_NE(image, nullptr);
  ASSERT_NE(store, nullptr);
  EXPECT_GT(text->phrase_count(), 60000u);
  for (const Dictionary* d : {image.get(), store.get()}) {
    EXPECT_EQ(d->phrase_count(), text->phrase_count());
    EXPECT_EQ(d->syllables(), text->syllables());
    for (const char* spelled : {"ni", "zhong", "xian"}) {
      auto id = static_cast<SyllableId>(text->syllable_id(spelled));
      EXPECT_EQ(d->syllable_weight(id), text->syllable_weight(id)) << spelled;
    }
    EXPECT_EQ(phrases(*d, {"xi", "an"}), phrases(*text, {"xi", "an"}));
  }
  EXPECT_EQ(load_store_dictionary(VEXA_PINYIN_DICT_TEXT), nullptr);  // not a snapshot
}

}  // namespace
}  // namespace vexa::pinyin
