/*
 * Checks how typed text that begins with u turns into candidates: words with that prefix, and rare
 * characters whose key in a snapshot file starts with the rest of the text. A UMode keeps its text
 * between calls and Decode appends to it, so the tests call Clear, select a candidate or send
 * backspaces before starting another input. The later tests cover failed loads, the limit on a
 * long word list and, where one has been built, a real snapshot.
 */
#include "vexa/keyflow/features/umode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "rare_snapshot.h"
#include "test_util.h"

namespace vexa::keyflow {
namespace {

using Strings = std::vector<std::string>;

// Clamped to the list's length, so a list that is too short fails the comparison instead of being
// read past its end.
Strings Head(const Strings& list, size_t n) {
  return Strings(list.begin(), list.begin() + std::min(n, list.size()));
}

TEST(UModeTest, BuiltinWords) {
  UMode u;
  u.Init();
  u.Init();  // repeating changes nothing
  EXPECT_EQ(UMode::uwords_count, 125u);
  Strings all = u.Decode("u");
  EXPECT_EQ(all.size(), 125u);
  EXPECT_EQ(Head(all, 14), (Strings{"up", "us", "use", "under", "university", "used", "user", "uk",
                                    "united", "using", "usa", "u", "users", "until"}));
  for (const char* dropped : {"upskirt", "upskirts"}) {
    EXPECT_EQ(std::find(all.begin(), all.end(), dropped), all.end()) << dropped;
  }
  // Decode appends: the text is now "un", not "n".
  Strings un = u.Decode("n");
  EXPECT_EQ(un.size(), 55u);
  EXPECT_EQ(Head(un, 11), (Strings{"under", "university", "united", "until", "unit", "union",
                                   "unique", "understand", "units", "unless", "un"}));
  u.Clear();
  EXPECT_EQ(u.Decode("ur"),
            (Strings{"url", "urban", "urw", "ur", "uruguay", "urgent", "uri", "urls", "urge"}));
  u.Clear();
  // When nothing matches, the typed text itself is the single candidate.
  EXPECT_EQ(u.Decode("ux"), Strings{"ux"});
  u.Clear();
  // Prefixes match by case: "un" has 55 words, "uN" has none.
  EXPECT_EQ(u.Decode("uN"), Strings{"uN"});
  // There is no Clear before this call: the two backspaces remove the N and the u left by the line
  // above.
  EXPECT_EQ(u.Decode("\b\b").size(), 125u);  // empty text: every word
}

// The key "nie" is stored before "ni", so a result in key order can be told from one in file
// order.
class UModeRareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::ScratchDir("rare");
    ASSERT_TRUE(testing::WriteRareSnapshot(dir_ + "/rare.fldb", {{"na", "\xE3\x90\x80"},
                                                                 {"nb", "\xE3\x90\x81"},
                                                                 {"nie", "\xE3\x90\x82"},
                                                                 {"ni", "\xE3\x90\x83"}}));
    u_.Init();
    ASSERT_TRUE(u_.LoadRareCharSnapshot(dir_ + "/rare.fldb"));
  }
  std::string dir_;
  UMode u_;
};

TEST_F(UModeRareTest, ExactMatchThenRareThenWords) {
  Strings got = u_.Decode("un");
  // The key looked up is "n", the text without its leading u, and all four snapshot keys start
  // with it. "un" moves to the front, which leaves 54 of its 55 words for the end.
  ASSERT_EQ(got.size(), 1u + 4u + 54u);
  EXPECT_EQ(Head(got, 8), (Strings{"un", "\xE3\x90\x80", "\xE3\x90\x81", "\xE3\x90\x83",
                                   "\xE3\x90\x82", "under", "university", "united"}));
  EXPECT_EQ(std::count(got.begin(), got.end(), "un"), 1);
  // The text is now "unb", so the key is "nb".
  EXPECT_EQ(u_.Decode("b"), Strings{"\xE3\x90\x81"});  // no word: rare characters only
  u_.Clear();
  EXPECT_EQ(u_.Decode("unx"), Strings{"unx"});
  u_.Clear();
  EXPECT_EQ(u_.Decode("u").size(), 125u);  // empty key: no rare characters
}

TEST_F(UModeRareTest, UeAfterLAndNReadsAsUmlaut) {
  ASSERT_TRUE(testing::WriteRareSnapshot(
      dir_ + "/ve.fldb",
      {{"lve", "\xE3\x90\x84"}, {"nve", "\xE3\x90\x85"}, {"lu", "\xE3\x90\x86"}}));
  ASSERT_TRUE(u_.LoadRareCharSnapshot(dir_ + "/ve.fldb"));
  // Both spellings must find the key "lve". The entry for "lu" must stay out, although "lue"
  // begins with it.
  for (const char* typed : {"ulve", "ulue"}) {
    EXPECT_EQ(u_.search_rare_char_candidates(typed), Strings{"\xE3\x90\x84"}) << typed;
  }
  for (const char* typed : {"unve", "unue"}) {
    EXPECT_EQ(u_.search_rare_char_candidates(typed), Strings{"\xE3\x90\x85"}) << typed;
  }
}

TEST_F(UModeRareTest, SelectByIndexAndReload) {
  u_.Decode("un");
  std::string out;
  // Index 2 counts over the whole list: "un", then the character for "na", then the one for "nb".
  // A selection also empties the text, so the next Decode starts afresh.
  EXPECT_EQ(u_.Select(2, out), 0);
  EXPECT_EQ(out, "\xE3\x90\x81");
  EXPECT_EQ(u_.text(), "");
  u_.Decode("un");
  // An index out of range fails but still empties the text.
  EXPECT_EQ(u_.Select(-1, out), -1);
  EXPECT_EQ(u_.text(), "");

  EXPECT_FALSE(u_.LoadRareCharSnapshot(dir_ + "/missing.fldb"));
  EXPECT_EQ(u_.rare_snapshot_path(), "");
  // The failed load has dropped the earlier snapshot. Without rare characters "un" is not moved to
  // the front and the words keep their usual order.
  EXPECT_EQ(u_.Decode("un").front(), "under");
  testing::WriteFile(dir_ + "/bad.fldb", "not a snapshot\n");
  EXPECT_FALSE(u_.LoadRareCharSnapshot(dir_ + "/bad.fldb"));
  EXPECT_NE(access((dir_ + "/bad.fldb.wal").c_str(), F_OK), 0);  // read-only: nothing written
  EXPECT_FALSE(u_.LoadRareCharSnapshot(""));
}

TEST(UModeLimitsTest, RankingKeepsAtMostTheLimit) {
  UMode u;
  std::string dict = testing::ScratchDir("dict") + "/words.txt";
  // 1100 distinct letter words of weight 60..66, one below the least weight,
  // and a line the scanner rejects.
  std::string lines = "# words\n\nuxlow 10\n";
  for (int i = 0; i < 1100; ++i) {
    std::string w = "ux";
    // Writes i in base 26 with the lowest digit first: 27 gives b, b, a and so "uxbba". Three
    // letters hold 17576 values, so 1100 words never repeat, and "low" would need i = 15247.
    for (int n = i, k = 0; k < 3; ++k, n /= 26) w += static_cast<char>('a' + n % 26);
    lines += w + " " + std::to_string(60 + i % 7) + "\n";
  }
  lines += "123 bad\n";
  testing::WriteFile(dict, lines);
  EXPECT_EQ(u.LoadDict(dict), 0);
  // The failed load leaves the words loaded before it in place, as the next Decode shows.
  EXPECT_EQ(u.LoadDict(dict + ".missing"), -1);
  Strings got = u.Decode("ux");
  EXPECT_EQ(got.size(), 1024u);
  EXPECT_EQ(std::find(got.begin(), got.end(), "uxlow"), got.end());  // below the least weight
}

TEST(UModeRealTableTest, UnihanSnapshotHasRareCharacters) {
  std::string path = testing::Env("VEXA_BINARY_DIR") + "/data/umode/rare.fldb";
  UMode u;
  u.Init();
  if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "no Unihan snapshot built";
  ASSERT_TRUE(u.LoadRareCharSnapshot(path));
  Strings got = u.Decode("uzhong");
  EXPECT_GT(got.size(), 10u);  // no word begins so: rare characters only
  EXPECT_EQ(u.search_rare_char_candidates("u"), Strings{});
  u.Clear();
  // Decode never returns an empty list here, since it falls back to the typed text. Equal sizes
  // therefore also require at least one rare character.
  EXPECT_EQ(u.Decode("ulv").size(), u.search_rare_char_candidates("ulv").size());
}

}  // namespace
}  // namespace vexa::keyflow
