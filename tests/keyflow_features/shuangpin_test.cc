/*
 * Checks the decoder that turns double-pinyin keys into full pinyin as they are typed. Init loads
 * a scheme and chooses whether full pinyin may be mixed in, and Decode then takes the new keys and
 * returns only the change to the text, where "\b" takes back a character already given out. The
 * object keeps the keys, the full pinyin and a state between calls, so one Decode depends on those
 * before it until Clear. The tests run from fixed sequences, through calling Init again, to random
 * input.
 */
#include "vexa/keyflow/features/shuangpin.h"

#include <gtest/gtest.h>

#include <random>

#include "test_util.h"

namespace vexa::keyflow {
namespace {

ShuangPinMap Builtin() { return LoadShuangPinMapByString("default", kBuiltinShuangPinScheme); }

// One run of Decode calls on a fresh decoder. With mixed input on, z, h, x first gives "z" and
// "h"; the x then shows that h was a final, so "\beng'x" removes the h and leaves "zeng'x".
struct Sequence {
  bool mixed;
  std::vector<std::string> calls;
  std::vector<std::string> outputs;
  // The text after the last call, with the backspaces in the outputs already applied.
  std::string full_pinyin;
  int state;
};

// Outputs per Decode call; "\b" is the backspace of the edit stream.
const Sequence kSequences[] = {
    {false, {"v", "s", "g", "o"}, {"zh", "ong", "'g", "uo"}, "zhong'guo", 1},
    {false, {"vsgo"}, {"zhong'guo"}, "zhong'guo", 1},
    {false, {"a", "a"}, {"a", ""}, "a", 1},
    {false, {"x", "v"}, {"x", "'zh"}, "x'zh", 3},
    {false, {"v", "'"}, {"zh", "'"}, "zh'", 0},
    {false, {"A", "A"}, {"A", "\ba"}, "a", 1},
    {false, {"a", "b"}, {"a", "\bei"}, "ei", 1},
    {false, {"jx", "qx", "xx", "yx"}, {"jue", "'que", "'xue", "'yue"}, "jue'que'xue'yue", 1},
    {true, {"z", "h", "o", "n", "g", "g"}, {"z", "h", "o", "n", "g", "'g"}, "zhong'g", 2},
    {true, {"zhongguo"}, {"zhong'guo"}, "zhong'guo", 2},
    {true, {"b", "k"}, {"b", "ai"}, "bai", 1},
    {true, {"z", "h", "x"}, {"z", "h", "\beng'x"}, "zeng'x", 2},
    {true, {"j", "i", "o", "a"}, {"j", "i", "o", "\b'o'a"}, "ji'o'a", 2},
    {true, {"jioa"}, {"ji'o'a"}, "ji'o'a", 2},
    {true, {"x", "i", "a", "n"}, {"x", "i", "a", "n"}, "xian", 2},
    {true, {"xi", "'", "an"}, {"xi", "'", "an"}, "xi'an", 2},
};

TEST(ShuangPinTest, DecodeSequences) {
  for (const auto& seq : kSequences) {
    CShuangPin sp;
    sp.Init(Builtin(), seq.mixed);
    std::string keys;
    for (size_t i = 0; i < seq.calls.size(); ++i) {
      keys += seq.calls[i];
      EXPECT_EQ(sp.Decode(seq.calls[i]), seq.outputs[i]) << keys;
    }
    EXPECT_EQ(sp.full_pinyin, seq.full_pinyin) << keys;
    EXPECT_EQ(sp.state, seq.state) << keys;
    EXPECT_EQ(sp.keys, keys);
  }
}

TEST(ShuangPinTest, EmptyDecodeAndDecodeBeforeInit) {
  CShuangPin sp;
  EXPECT_EQ(sp.Decode("a"), "a");
  // Without a scheme each letter passes through unchanged and counts as a syllable of its own,
  // hence the separator before the b.
  EXPECT_EQ(sp.Decode("b"), "'b");
  EXPECT_EQ(sp.Decode(""), "");
  EXPECT_EQ(sp.full_pinyin, "a'b");
  sp.Clear();
  EXPECT_EQ(sp.full_pinyin, "");
  EXPECT_EQ(sp.keys, "");
  EXPECT_EQ(sp.state, 0);
}

// The built-in scheme reaches every syllable (jue, que, xue and yue through
// the "ue" key of its family), and so does every shipped scheme.
TEST(ShuangPinTest, SchemesReachEverySyllable) {
  CShuangPin sp;
  sp.Init(Builtin(), false);
  EXPECT_EQ(sp.matched_count(), 407);
  for (const char* file : {"ABC.ini", "GuoBiao.ini", "MS2003.ini", "PinyinJiaJia.ini", "Sogou.ini",
                           "XiaoHe.ini", "ZiGuang.ini", "ZiRanMa.ini"}) {
    std::string path = testing::SourcePath(std::string("data/shuangpin/") + file);
    ShuangPinMap scheme = LoadShuangPinMapByFilePath("default", path.c_str());
    ASSERT_EQ(scheme.type, "default") << file;
    // The same decoder is reused for each file, so the count has to start afresh with every Init
    // and must not add up.
    sp.Init(scheme, true);
    EXPECT_EQ(sp.matched_count(), 407) << file;
  }
}

TEST(ShuangPinTest, SecondInitReplacesTables) {
  ShuangPinMap other;
  // This scheme defines a single key. After the second Init, U types zh and V is an ordinary
  // letter again.
  other.ShengMu['U'] = "zh";
  CShuangPin sp;
  sp.Init(Builtin(), false);
  sp.Init(other, false);
  EXPECT_EQ(sp.Decode("vs"), "v's");  // V no longer types zh
  sp.Clear();
  EXPECT_EQ(sp.Decode("ua"), "zha");
}

// Switching full pinyin off in the middle of a run must not swallow later keys.
TEST(ShuangPinTest, InitDuringFullPinyinRunKeepsDecoding) {
  CShuangPin sp;
  sp.Init(Builtin(), true);
  sp.Decode("zh");
  ASSERT_EQ(sp.state, 2);
  sp.Init(Builtin(), false);
  // The "zh" typed as full pinyin stays as a finished piece, and the new keys start a syllable
  // after it: v is zh and s is ong.
  EXPECT_EQ(sp.Decode("vs"), "'zhong");
  EXPECT_EQ(sp.full_pinyin, "zh'zhong");
  // Keeping full pinyin on keeps the run going across Init.
  sp.Clear();
  sp.Init(Builtin(), true);
  sp.Decode("zho");
  sp.Init(Builtin(), true);
  EXPECT_EQ(sp.Decode("ng"), "ng");
  EXPECT_EQ(sp.full_pinyin, "zhong");
}

TEST(ShuangPinTest, KeysOutsideSevenBitsAreIgnored) {
  ShuangPinMap scheme = Builtin();
  scheme.ShengMu[static_cast<char>(0xC3)] = "zh";
  scheme.ShengMu['\0'] = "ch";
  scheme.YunMu[static_cast<char>(0xFF)].push_back("ang");
  scheme.OShengMuYunMu["A"] = "a";
  scheme.OShengMuYunMu[""] = "e";
  scheme.OShengMuYunMu["\xC3\xA4"] = "o";
  CShuangPin sp;
  sp.Init(scheme, true);
  EXPECT_FALSE(sp.scheme_keys[0]);
  // The two bytes come back unchanged, each as its own piece, and the v after them is still
  // decoded. Scheme entries with key 0, with bytes above 127 or with fewer than two keys for a
  // whole syllable must not disturb this.
  EXPECT_EQ(sp.Decode("\xC3\xA4v"), "\xC3'\xA4'zh");
}

// Applying each output to the previous full pinyin gives the current one, and
// keys is the concatenation of the inputs, for random key strings.
TEST(ShuangPinTest, EditStreamProperty) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzAEIOUV';";
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 2000; ++round) {
    CShuangPin sp;
    sp.Init(Builtin(), round % 2 == 0);
    std::string applied, keys;
    int calls = 1 + static_cast<int>(rng() % 12);
    for (int c = 0; c < calls; ++c) {
      std::string input;
      // Lengths run from 0 to 3, so empty inputs are part of the test.
      int length = static_cast<int>(rng() % 4);
      for (int i = 0; i < length; ++i) input += alphabet[rng() % alphabet.size()];
      // Init may come in the middle of the input and may switch the mode, yet the keys and the
      // pinyin collected so far have to stay.
      if (rng() % 17 == 0) sp.Init(Builtin(), rng() % 2 == 0);
      keys += input;
      for (char ch : sp.Decode(input)) {
        if (ch == '\b') {
          // pop_back on an empty string is undefined, so a backspace with nothing left to remove
          // is skipped here.
          if (!applied.empty()) applied.pop_back();
        } else {
          applied += ch;
        }
      }
      ASSERT_EQ(applied, sp.full_pinyin) << keys;
      ASSERT_EQ(sp.keys, keys);
    }
  }
}

}  // namespace
}  // namespace vexa::keyflow
