/*
 * Checks the text helpers of vexa::helper, mostly with tables of input and expected output:
 * splitting, key=value comments, replacing, Base64, UTF-8 and log excerpts. Opposite functions are
 * run back to back, the output of one feeding the other, as with base64encode and base64decode or
 * utf8_append and utf8_get_char. Malformed input has a fixed outcome too: Base64 decodes to 0
 * bytes, and utf8_get_char yields U+FFFD and moves on by one byte.
 */
#include "vexa/utility/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vexa/utility/log_excerpt.h"

namespace vexa::helper {
namespace {

TEST(Split, CutsAtFirstSeparatorAndNeverYieldsNull) {
  struct Case {
    const char* text;
    char separator;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"user#im.module=fcitx5|im.name=x", '#', "user", "im.module=fcitx5|im.name=x"},
      {"a#b#c", '#', "a", "b#c"},
      {"no separator", '#', "no separator", ""},
      {"#leading", '#', "", "leading"},
      {"trailing#", '#', "trailing", ""},
      {"", '#', "", ""},
  };
  for (const Case& c : cases) {
    // split takes a writable char*, so the literal is copied with its NUL into a buffer that
    // outlives the checks on both parts.
    std::vector<char> buffer(c.text, c.text + std::strlen(c.text) + 1);
    char* first = nullptr;
    char* second = nullptr;
    split(buffer.data(), first, second, c.separator);
    ASSERT_NE(first, nullptr) << c.text;
    ASSERT_NE(second, nullptr) << c.text;
    EXPECT_STREQ(first, c.first) << c.text;
    EXPECT_STREQ(second, c.second) << c.text;
  }
  char* first = nullptr;
  char* second = nullptr;
  split(nullptr, first, second, '#');
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(first, "");
  EXPECT_STREQ(second, "");
}

TEST(Comment, ParsesPairsAndJoinsThemInKeyOrder) {
  std::map<std::string, std::string> pairs{{"kept", "1"}};
  // The empty piece between the two bars adds nothing, "flag" gets an empty value, "eq=a=b" is cut
  // at its first equals sign, and the later im.name replaces pinyin. The entry already in the map
  // stays.
  comment2map("im.name=pinyin|im.module=fcitx5||flag|eq=a=b|im.name=last", pairs);
  const std::map<std::string, std::string> expected{
      {"kept", "1"}, {"im.name", "last"}, {"im.module", "fcitx5"}, {"flag", ""}, {"eq", "a=b"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_EQ(map2comment(pairs), "eq=a=b|flag=|im.module=fcitx5|im.name=last|kept=1");

  // The text form is not unique, since "flag" comes back as "flag=", but both parse to an empty
  // value, so the map survives the round trip.
  std::map<std::string, std::string> round;
  comment2map(map2comment(expected).c_str(), round);
  EXPECT_EQ(round, expected);

  std::map<std::string, std::string> none;
  comment2map(nullptr, none);
  comment2map("", none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(map2comment(none), "");
}

TEST(Replace, ReplacesEveryOccurrenceWithoutRescanning) {
  EXPECT_EQ(replace("a[SPACE]b[SPACE]", "[SPACE]", " "), "a b ");
  // Scanning the inserted text again would find a new "a" each time and never end.
  EXPECT_EQ(replace("aaa", "a", "aa"), "aaaaaa");
  // An empty pattern would match at every position; the text comes back unchanged instead.
  EXPECT_EQ(replace("abc", "", "x"), "abc");
  EXPECT_EQ(replace("#DLOPEN_CALLER_PATH#/lib.so", "#DLOPEN_CALLER_PATH#", "/opt"), "/opt/lib.so");
  EXPECT_EQ(erase("zhong'guo'", '\''), "zhongguo");
  EXPECT_EQ(erase(std::string("a\0b", 3), '\0'), "ab");
}

TEST(Base64, EncodesAndDecodesStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [plain, encoded] : vectors) {
    // Each started group of three bytes takes four characters, plus one for the NUL: "foob" needs
    // (4 + 2) / 3 * 4 + 1 = 9. The 'x' filling exposes a missing terminator.
    std::vector<char> out((plain.size() + 2) / 3 * 4 + 1, 'x');
    const unsigned n = base64encode(reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<unsigned>(plain.size()), out.data());
    EXPECT_EQ(n, encoded.size());
    EXPECT_STREQ(out.data(), encoded.c_str());

    std::vector<unsigned char> back(encoded.size() * 3 / 4 + 4, 0);
    const unsigned m =
        base64decode(encoded.data(), static_cast<unsigned>(encoded.size()), back.data());
    // Stops here on a mismatch, because m is the length read from the buffer below.
    ASSERT_EQ(m, plain.size()) << encoded;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data()), m), plain);
  }
  char out[4] = "xx";
  EXPECT_EQ(base64encode(reinterpret_cast<const unsigned char*>("a"), 0, out), 0u);
}

// Covers lengths that are no multiple of four, padding that is misplaced or followed by more text,
// and characters outside the alphabet, white space included. Empty text also gives 0, so the
// result alone does not tell it from an error.
TEST(Base64, InvalidTextDecodesToZero) {
  const char* invalid[] = {"",       "Zg=",  "Zg",   "Z===", "====", "Zg==Zg==",
                           "Zm9v\n", "Zm 9", "Zm9*", "Z=g=", "=Zm9", "Zg=a"};
  for (const char* text : invalid) {
    unsigned char out[16] = {};
    EXPECT_EQ(base64decode(text, static_cast<unsigned>(std::strlen(text)), out), 0u) << text;
  }
}

TEST(Utf8, DecodesOneCharacterAndRecoversFromBadBytes) {
  struct Case {
    const char* text;
    unsigned code;
    int advance;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe4\xb8\xad", 0x4E2D, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\xaf", 0xFFFD, 1},          // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\x80", 0xFFFD, 1},              // stray continuation
      {"\xe4\xb8", 0xFFFD, 1},          // cut by the NUL
      {"\xff", 0xFFFD, 1},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    // No case expects 12345, so a call that leaves the code unset fails.
    unsigned code = 12345;
    const char* next = utf8_get_char(c.text, &code);
    EXPECT_EQ(code, c.code) << c.text;
    // At the NUL the advance is 0: the pointer stays on the terminator and never runs past the
    // text.
    EXPECT_EQ(next - c.text, c.advance) << c.text;
  }
  const char* text = "\xe4\xb8\xad\xe6\x96\x87";
  std::vector<unsigned> codes;
  // The comma expression decodes before it tests, so the initial 0 does not end the loop; only the
  // decoded NUL does, and it is not stored.
  for (unsigned code = 0; (text = utf8_get_char(text, &code)), code != 0;) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<unsigned>{0x4E2D, 0x6587}));
  // Every length of the encoding reads back as the code point it wrote.
  for (unsigned code :
       {0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0x4E2Du, 0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
    // The leading "x" shows that utf8_append keeps what is there; decoding therefore starts at
    // offset 1.
    std::string out = "x";
    utf8_append(out, code);
    unsigned back = 0;
    const char* end = utf8_get_char(out.c_str() + 1, &back);
    EXPECT_EQ(back, code) << std::hex << code;
    EXPECT_EQ(*end, '\0') << std::hex << code;
  }
}

}  // namespace
}  // namespace vexa::helper

namespace {

TEST(Utf8, ValidityIsStrict) {
  struct Case {
    // A std::string rather than a char pointer, so that the case with an embedded NUL keeps its
    // full length.
    std::string text;
    bool valid;
    bool valid_without_nul;
  };
  const std::vector<Case> cases = {
      {"", true, true},
      {"abc 你好 😀", true, true},
      {std::string("a\0b", 3), true, false},
      {"\xC0\xAF", false, false},          // overlong '/'
      {"\xE0\x80\xAF", false, false},      // overlong, three bytes
      {"\xED\xA0\x80", false, false},      // surrogate
      {"\xF4\x90\x80\x80", false, false},  // above U+10FFFF
      {"\xE4\xBD", false, false},          // truncated
      {"\x80", false, false},              // stray continuation byte
      {"\xE4\xBDx", false, false},         // bad continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vexa::helper::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(vexa::helper::is_valid_utf8(c.text, false), c.valid_without_nul)
        << testing::PrintToString(c.text);
  }
}

// A backslash is itself escaped, as \x5c, so an escape in the output cannot be confused with the
// same characters in the input. Bytes beyond ASCII are escaped one by one, even where they form
// valid UTF-8.
TEST(LogExcerpt, EscapesAndCaps) {
  struct {
    std::string text;
    size_t limit;
    const char* shown;
  } cases[] = {
      {"config_key", 256, "config_key"},
      {std::string("a\nb\0c\\", 6), 256, "a\\x0ab\\x00c\\x5c"},
      {"\xe4\xbd\xa0\xff", 256, "\\xe4\\xbd\\xa0\\xff"},
      {std::string(16384, 'k'), 4, "kkkk..."},
      {"", 256, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vexa::helper::log_excerpt(c.text, c.limit), c.shown) << c.shown;
  }
  // Without a limit argument the cap is 256, and the three dots come on top of it.
  EXPECT_EQ(vexa::helper::log_excerpt(std::string(16384, 'k')).size(), 256u + 3u);
}

}  // namespace
