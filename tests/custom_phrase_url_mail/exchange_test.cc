// Exchange formats of custom phrases: phrase values, the text list, the INI
// file and command readers, the writer, and the date and time macros.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exchange_internal.h"
#include "vexa/keyflow/custom_phrase/custom_phrase_exchange.h"
#include "vexa/keyflow/custom_phrase_store.h"

namespace vexa::keyflow {
namespace {

using custom_phrase::ExpandPhraseMacros;
using custom_phrase::ParseImportData;

// Builds an entry for the tables below, with the last field, the level, fixed at 0. The position
// is 16 bits wide, so 65535 is the largest value a test can expect.
CustomEntry E(std::string code, uint16_t pos, std::string phrase, bool enabled = true) {
  return CustomEntry{std::move(code), pos, std::move(phrase), enabled, 0};
}

// Runs the decoder on a string that already holds "unset". A decoder that returned true without
// writing its output would then show up as a mismatch, even where the expected phrase is empty.
std::string Decode(const std::string& text) {
  std::string out = "unset";
  EXPECT_TRUE(CustomPhraseStore::DecodeCustomPhraseIniValue(text, &out));
  return out;
}

// The marker at the front decides how a value is read. Without it the text stays literal apart
// from trimming at both ends, so "test" is not decoded although it is valid Base64. With it the
// rest is decoded: 5Zyw5Z2A gives the bytes E5 9C B0 E5 9D 80, which are 地址. When decoding fails
// or yields bytes that are not UTF-8, the text after the marker is kept as the phrase.
TEST(PhraseValue, DecodesOnlyMarkedBase64AndKeepsPlainTextLiteral) {
  struct Case {
    const char* text;
    const char* phrase;
  } cases[] = {
      {"test", "test"},  // valid Base64, but unmarked: literal
      {"1234", "1234"},
      {"I love you", "I love you"},
      {"  hello  ", "hello"},
      {"<<<END OF TEXT>>>", ""},
      {"<<<END OF TEXT>>>5Zyw5Z2A", "地址"},
      {" <<<END OF TEXT>>>5Zy w5Z2A\r\n", "地址"},  // white space inside is dropped
      {"<<<END OF TEXT>>>not base64!", "not base64!"},
      {"<<<END OF TEXT>>>/w==", "/w=="},  // decodes to 0xFF: not UTF-8, kept as text
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.text), c.phrase) << c.text;
  // A null output is answered with false instead of being written through.
  EXPECT_FALSE(CustomPhraseStore::DecodeCustomPhraseIniValue("x", nullptr));
}

// Each phrase here holds something a plain INI value would lose or misread: a line break, a
// bracket or semicolon at the start of a line, outer spaces that decoding trims from unmarked
// text, or nothing at all. Encoding keeps them on one line, so decoding must give back the same
// bytes.
TEST(PhraseValue, EncodeRoundTripsAnyUtf8Phrase) {
  for (const std::string phrase : {"a=b\nc", "地址", "[x]\n;y", "", "  spaced  ", "#$year"}) {
    const std::string value = CustomPhraseStore::EncodeCustomPhraseIniValue(phrase);
    // Searching backwards from offset 0 can match only at the start, so this is a prefix test. The
    // decoder needs the marker there to treat the rest as Base64.
    EXPECT_EQ(value.rfind("<<<END OF TEXT>>>", 0), 0u);
    EXPECT_EQ(Decode(value), phrase);
  }
}

// A header is code,pos=phrase. The first '=' ends the header and the last comma before it splits
// off the position, so "a,b,2=x=y" gives code "a,b", position 2 and phrase "x=y". Nothing after
// '=' opens a block that runs to the next header; it keeps inner blank lines and spaces but loses
// its final line end. A one-line phrase is trimmed instead. Positions 70000 and -1 drop their
// lines, while "7th" is read as 7. A leading byte order mark is skipped.
TEST(TextList, ReadsHeadersAndBlocks) {
  struct Case {
    std::string text;
    std::vector<CustomEntry> want;
  } cases[] = {
      {"dz,1=地址\n", {E("dz", 1, "地址")}},
      {"a,b,2=x=y", {E("a,b", 2, "x=y")}},
      {"ab,1=\nline one\n\nline two\ncd,2=x\n",
       {E("ab", 1, "line one\n\nline two"), E("cd", 2, "x")}},
      {"ab,1=\ncd,2=x", {E("ab", 1, ""), E("cd", 2, "x")}},
      {"\xEF\xBB\xBF"
       "dz,1=地址\r\nzz,3= 中 \r\n",
       {E("dz", 1, "地址"), E("zz", 3, "中")}},
      {"noise\n x , 70000=big\nq,-1=neg\nok, 7th=seven\n", {E("ok", 7, "seven")}},
      {"ab,1=\n  kept as is  \r\n", {E("ab", 1, "  kept as is  ")}},
  };
  for (const Case& c : cases) {
    std::vector<CustomEntry> got;
    std::string error;
    // Dropped lines do not make the import fail: the "noise" case still returns true because one
    // usable entry is left.
    EXPECT_TRUE(ParseImportData(c.text, &got, &error)) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// None of these texts yields an entry. In "x=1,2" the comma comes after the '=', so there is no
// position in front of it, and the bracketed section has neither a name nor a phrase.
TEST(ImportData, RefusesFilesWithoutEntries) {
  for (const char* text : {"", "just words\n", "[Section]\nkey=value\n", "x=1,2\n"}) {
    // The list starts with a stale entry to show that a failed import also empties the output. A
    // caller that ignored the result would otherwise store entries from an earlier read.
    std::vector<CustomEntry> got{E("stale", 1, "x")};
    std::string error;
    EXPECT_FALSE(ParseImportData(text, &got, &error)) << text;
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(error, "静默导入文件未包含有效的 code,pos=phrase 条目");
  }
  std::string error;
  // The text is valid here, so the refusal can come only from the null list, and the error string
  // is still filled in.
  EXPECT_FALSE(ParseImportData("dz,1=x", nullptr, &error));
  EXPECT_EQ(error, "entries 参数为空");
}

// Widens each character to two bytes, low byte first, so "a" becomes 61 00. This is right for
// ASCII input only. The braces build a two-character string, which keeps the zero byte that a C
// string would end at.
std::string Utf16Le(const std::string& ascii, bool bom) {
  std::string out = bom ? "\xFF\xFE" : "";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Files in another encoding are refused whole; inside a UTF-8 file a NUL or an
// entry beyond the store's limits costs only its own entry, reported by line.
TEST(ImportData, OtherEncodingsRefusedBadLinesSkipped) {
  using Lines = std::vector<size_t>;
  // Long enough to be refused by the store's limits, whether it stands as a phrase or, at the same
  // length, as a code.
  const std::string big(70000, 'x');
  struct Case {
    const char* what;
    std::string text;
    // The expected return value. It is true as soon as one entry survives, however many others
    // were skipped.
    bool read;
    std::vector<CustomEntry> want;
    Lines skipped;
  } cases[] = {
      {"GBK", "dz,1=\xB5\xD8\xD6\xB7\n", false, {}, {}},
      {"UTF-16 with mark", Utf16Le("dz,1=ab\n", true), false, {}, {}},
      {"UTF-16 without mark", Utf16Le("dz,1=ab\n", false), false, {}, {}},
      {"UTF-16 INI", Utf16Le("[p]\nname=a\nposition=1\nphrase=b\n", true), false, {}, {}},
      {"binary",
       std::string("\x7F"
                   "ELF\x02\x01\x01\0\0\0\xFF\xFF",
                   12),
       false,
       {},
       {}},
      {"list: NUL and oversized among good",
       "aa,1=one\n" + std::string("bb,1=t\0wo\n", 11) + "cc,1=" + big + "\ndd,2=four\n",
       true,
       {E("aa", 1, "one"), E("dd", 2, "four")},
       {2, 3}},
      {"list: NUL inside a block costs the block",
       "aa,1=\nfirst\n" + std::string("se\0cond\n", 8) + "dd,2=four\n",
       true,
       {E("dd", 2, "four")},
       {1}},
      {"list: oversized code",
       std::string(70000, 'c') + ",1=x\nok,1=fine\n",
       true,
       {E("ok", 1, "fine")},
       {1}},
      {"INI: NUL and oversized among good",
       "[a]\nname=aa\nposition=1\nphrase=one\n" + std::string("[b]\nname=bb\0\n", 13) +
           "position=1\nphrase=two\n[c]\nname=cc\nposition=1\nphrase=" + big +
           "\n[d]\nname=dd\nposition=2\nphrase=four\n",
       true,
       {E("aa", 1, "one"), E("dd", 2, "four")},
       {6, 9}},
      {"INI: Base64 phrase that decodes to a NUL",
       "[a]\nname=aa\nposition=1\nphrase=<<<END OF TEXT>>>YQBi\n[b]\nname=bb\nposition=1\n"
       "phrase=ok\n",
       true,
       {E("bb", 1, "ok")},
       {1}},
      {"only bad entries", std::string("aa,1=\0\n", 7) + "# note\n", false, {}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CustomEntry> got;
    std::vector<custom_phrase::SkippedLine> skipped;
    std::string error;
    EXPECT_EQ(ParseImportData(c.text, &got, &error, &skipped), c.read);
    EXPECT_EQ(got, c.want);
    Lines lines;
    for (const auto& s : skipped) lines.push_back(s.line);
    EXPECT_EQ(lines, c.skipped);
    if (!c.read && c.skipped.empty()) {
      EXPECT_EQ(error, "静默导入文件不是 UTF-8 文本");
    }
  }
}

// The command reader follows the same split as the file reader: wrong encoding refuses the whole
// payload, while a bad section costs only itself.
TEST(IniPayload, OtherEncodingsRefusedBadSectionsSkipped) {
  std::vector<CustomEntry> got;
  std::vector<CustomPhraseSkippedLine> skipped;
  // The two bytes in the name are GBK, not UTF-8, so the payload is refused before any entry is
  // taken.
  EXPECT_EQ(ReadCustomPhraseIniPayload("[a]\nname=\xB5\xD8\nphrase=x\n", true, &got, &skipped),
            CustomPhrasePayload::not_utf8);
  const std::string payload = "[a]\nname=aa\nphrase=" + std::string(70000, 'x') +
                              "\n[b]\nname=bb\nphrase=ok\n" +
                              std::string("[c]\nname=c\0c\nphrase=y\n", 22);
  ASSERT_EQ(ReadCustomPhraseIniPayload(payload, true, &got, &skipped), CustomPhrasePayload::ok);
  EXPECT_EQ(got, (std::vector<CustomEntry>{E("bb", 1, "ok")}));
  // Fatal on purpose, because the next two checks index into the list.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].line, 1u);
  EXPECT_EQ(skipped[1].line, 8u);
}

// In a file a section without a position, or with one outside 0 to 65535, is dropped, not
// adjusted. For enable, "no" leaves the entry on, while "FALSE" in capitals and "0" switch it off.
// Spaces around a value do not count, so " 3 " is position 3. An empty phrase is allowed when the
// key is present.
TEST(IniFile, FileRulesForPositionEnableAndMissingKeys) {
  const std::string ini =
      "[CustomPhrase0]\nname=aa\nposition=2\nphrase=plain\nenable=no\n"
      "[CustomPhrase1]\nname=bb\nphrase=x\n"  // no position: skipped
      "[CustomPhrase2]\nname=cc\nposition=70000\nphrase=x\n"
      "[CustomPhrase3]\nname=dd\nposition=-1\nphrase=x\n"
      "[CustomPhrase4]\nname=ee\nposition= 3 \nphrase=<<<END OF TEXT>>>\nenable= FALSE\n"
      "[CustomPhrase5]\nname=ff\nposition=4\nphrase=y\nenable=0\n";
  std::vector<CustomEntry> got;
  // The error argument may be null for callers that need just the result.
  ASSERT_TRUE(ParseImportData(ini, &got, nullptr));
  EXPECT_EQ(got, (std::vector<CustomEntry>{E("aa", 2, "plain", true), E("ee", 3, "", false),
                                           E("ff", 4, "y", false)}));
}

// Commands repair what files drop: a missing position becomes 1, 70000 is clamped to 65535, -1 to
// 0, and 0x10 is read as hexadecimal 16. "no" and "off" both disable here. An empty name still
// drops the section.
TEST(IniPayload, CommandRulesDifferFromFiles) {
  const std::string ini =
      "[s0]\nname=aa\nphrase=x\nenable=no\n"       // no position: 1
      "[s1]\nname=bb\nposition=70000\nphrase=y\n"  // clamped
      "[s2]\nname=cc\nposition=-1\nphrase=z\nenable=off\n"
      "[s3]\nname=dd\nposition=0x10\n"  // no phrase
      "[s4]\nname=\nposition=1\nphrase=w\n";
  std::vector<CustomEntry> got;
  ASSERT_EQ(ReadCustomPhraseIniPayload(ini, false, &got), CustomPhrasePayload::ok);
  EXPECT_EQ(got, (std::vector<CustomEntry>{E("aa", 1, "x", false), E("bb", 65535, "y"),
                                           E("cc", 0, "z", false), E("dd", 16, "")}));
  // The second argument says whether a phrase key is required. With true, [s3] is dropped and
  // three of the four entries remain, which also shows that each read replaces the list instead of
  // adding to it.
  ASSERT_EQ(ReadCustomPhraseIniPayload(ini, true, &got), CustomPhrasePayload::ok);
  EXPECT_EQ(got.size(), 3u);
  // An empty payload and one whose sections are all unusable are told apart by the result.
  EXPECT_EQ(ReadCustomPhraseIniPayload("", true, &got), CustomPhrasePayload::empty);
  EXPECT_EQ(ReadCustomPhraseIniPayload("[a]\nname=x\n", true, &got),
            CustomPhrasePayload::no_entries);
}

// Entries come out ordered by section name, not by place in the text: [four], [one], [two].
// [three] has an empty name and is dropped in both modes, and [two] appears only when the phrase
// is optional.
TEST(IniPayload, OneEntryPerUsableSection) {
  const std::string payload =
      "[one]\nname=abc\nphrase=A\nposition=70000\nenable=off\n"
      "[two]\nname=def\nposition=-3\n"
      "[three]\nname=\nphrase=skipped\n"
      "[four]\nname=ghi\nphrase=<<<END OF TEXT>>>Wg==\nenable=yes\n";
  std::vector<CustomEntry> got;
  ASSERT_EQ(ReadCustomPhraseIniPayload(payload, true, &got), CustomPhrasePayload::ok);
  EXPECT_EQ(got, (std::vector<CustomEntry>{E("ghi", 1, "Z"), E("abc", 65535, "A", false)}));
  ASSERT_EQ(ReadCustomPhraseIniPayload(payload, false, &got), CustomPhrasePayload::ok);
  EXPECT_EQ(got, (std::vector<CustomEntry>{E("ghi", 1, "Z"), E("abc", 65535, "A", false),
                                           E("def", 0, "")}));

  // The off words are matched without regard to case. Anything else in the table, the empty value
  // included, leaves the entry on.
  const struct {
    const char* text;
    bool enabled;
  } switches[] = {{"0", false},   {"False", false}, {"no", false}, {"N", false},
                  {"OFF", false}, {"on", true},     {"1", true},   {"", true}};
  for (const auto& s : switches) {
    ASSERT_EQ(ReadCustomPhraseIniPayload(std::string("[s]\nname=a\nenable=") + s.text + "\n", false,
                                         &got),
              CustomPhrasePayload::ok);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].enabled, s.enabled) << s.text;
  }
}

// The phrase holds a line break and an '=', and the second entry has the largest position, an
// empty phrase and is off. The writer spells off as "false", a word that both readers accept, so
// one export can be used as an import file or as a command payload.
TEST(IniWriter, ExportReadsBackThroughFileAndCommand) {
  const std::vector<CustomEntry> entries = {E("ab", 1, "a=b\nc"), E("cd", 65535, "", false)};
  const std::string text = WriteCustomPhraseIni(entries);
  EXPECT_NE(text.find("[CustomPhrase0]"), std::string::npos);
  EXPECT_NE(text.find("phrase = <<<END OF TEXT>>>YT1iCmM="), std::string::npos);
  EXPECT_NE(text.find("enable = false"), std::string::npos);
  std::vector<CustomEntry> file, command;
  ASSERT_TRUE(ParseImportData(text, &file, nullptr));
  EXPECT_EQ(file, entries);
  ASSERT_EQ(ReadCustomPhraseIniPayload(text, false, &command), CustomPhrasePayload::ok);
  EXPECT_EQ(command, entries);
}

// Import files come from other programs: only regular files up to the cap are
// read, never through a link, and a pipe never blocks the reader.
TEST(ImportFile, ReadsOnlyRegularFilesUpToTheCap) {
  namespace fs = std::filesystem;
  // The scratch variable must be set, since a path cannot be built from a null pointer.
  const fs::path dir = fs::path(std::getenv("VEXA_TEST_SCRATCH")) / "import_files";
  // Leftovers of an earlier run would make the creation of the link and the pipe fail.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "ok.txt") << "dz,1=地址\n";
  fs::create_symlink(dir / "ok.txt", dir / "link.txt");
  // Nothing ever opens the writing end, so a reader that opened the pipe in blocking mode would
  // hang the test here instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  {
    // The stream lives in its own block so that it is flushed and closed before the file is read.
    std::ofstream big(dir / "big.txt");
    const std::string line = "aa,1=" + std::string(100, 'x') + "\n";
    // Each line is 106 bytes, and the loop stops only once the total is above the cap. The content
    // itself is valid, so size is the one reason to refuse it.
    for (size_t n = 0; n <= custom_phrase::kMaxImportFileBytes; n += line.size()) big << line;
  }
  struct Case {
    const char* name;
    bool read;
  } cases[] = {{"ok.txt", true},   {"link.txt", false}, {"pipe", false},
               {"big.txt", false}, {".", false},        {"missing", false}};
  for (const Case& c : cases) {
    std::vector<CustomEntry> got;
    std::string error;
    // link.txt leads to the readable ok.txt, so its refusal comes from the link and not from the
    // target. Every refusal gives the same message, whatever the cause.
    EXPECT_EQ(CustomPhraseStore::ParseImportFile((dir / c.name).string(), &got, &error), c.read)
        << c.name;
    if (!c.read) {
      EXPECT_EQ(error, "无法读取静默导入文件") << c.name;
    }
  }
}

// Converts calendar numbers to the offsets of std::tm: years count from 1900 and months from 0, so
// March 2024 is stored as 124 and 2. The weekday, with Sunday as 0, is taken as given and not
// worked out from the date.
std::tm At(int year, int month, int day, int hour, int minute, int second, int weekday) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_wday = weekday;
  return t;
}

// A leading '#' switches macros on and is itself removed; later ones are plain text. A name is
// read to its end before it is looked up, so $yearly is unknown and stays as typed instead of
// becoming 2024 plus "ly". In Chinese numerals, minutes and seconds below ten get a leading 零, but
// hours, days and months do not.
TEST(Macros, TableOnAFixedClock) {
  const std::tm t = At(2024, 3, 5, 8, 7, 9, 2);
  struct Case {
    const char* phrase;
    const char* want;
  } cases[] = {
      {"#$year年$month月$day日", "2024年3月5日"},
      {"#$year_yy|$year_cn|$year_yy_cn", "24|二零二四|二四"},
      {"#$month_mm/$day_dd $month_cn $day_cn", "03/05 三 五"},
      {"#$weekday $weekday_cn", "2 二"},
      {"#$fullhour $fullhour_hh $fullhour_cn", "8 08 八"},
      {"#$halfhour $halfhour_hh $halfhour_cn", "8 08 八"},
      {"#$ampm $ampm_cn", "AM 上午"},
      {"#$minute $minute_cn $second $second_cn", "7 零七 9 零九"},
      {"#$foo $ #$year", "$foo $ #2024"},
      {"#$yearly", "$yearly"},
      {"Date:#$month_mm", "Date:#$month_mm"},  // only a leading '#' starts macros
      {"C# and F#", "C# and F#"},
      {"$year#x", "$year#x"},
      {"plain", "plain"},
      {"#", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandPhraseMacros(c.phrase, t), c.want) << c.phrase;
}

// Covers the edges of the numerals and of the 12-hour clock. Ten is 十 without a leading 一, 20 is
// 二十 and 31 is 三十一, while minute 0 is written 零零. Midnight is 12 AM, half past noon is 12 in the
// afternoon, and 23 becomes 11.
TEST(Macros, NumeralsAndHalfHours) {
  struct Case {
    std::tm t;
    const char* phrase;
    const char* want;
  } cases[] = {
      {At(2024, 12, 20, 0, 0, 0, 5), "#$minute_cn $day_cn $halfhour $ampm", "零零 二十 12 AM"},
      {At(2024, 1, 31, 12, 30, 0, 3), "#$day_cn $halfhour $ampm_cn", "三十一 12 下午"},
      {At(2024, 11, 19, 23, 0, 0, 2), "#$month_cn $day_cn $fullhour_cn $halfhour",
       "十一 十九 二十三 11"},
      {At(2024, 10, 10, 10, 0, 0, 4), "#$month_cn", "十"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandPhraseMacros(c.phrase, c.t), c.want) << c.phrase;
}

}  // namespace
}  // namespace vexa::keyflow
