// Context values by name as text, the decimal conversion and the named commands.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "fakes.h"
#include "log_capture.h"
#include "vexa/keyflow/stdex.h"

namespace vexa::keyflow {
namespace {

using testing::FakeEngine;
using testing::LogCapture;
using testing::TestKeyFlow;

// "=<value>" for a result, or the failure's message.
template <typename F>
std::string Outcome(F convert) {
  // Only these two kinds of exception become text; any other escapes and fails the test. The
  // prefix tells them apart: 2147483648 through stoi gives "range: " followed by its message.
  try {
    return "=" + std::to_string(convert());
  } catch (const std::invalid_argument& e) {
    return std::string("invalid: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("range: ") + e.what();
  }
}

TEST(DecimalConversion, FollowsStrtolWithFixedMessages) {
  // Both columns hold Outcome's text. 2147483648 is one past the largest int32, so stoi fails
  // where stoll passes; 9223372036854775808 is one past the largest int64 and fails in both.
  const struct {
    const char* text;
    const char* int32;
    const char* int64;
  } cases[] = {
      {"8", "=8", "=8"},
      {" 12abc", "=12", "=12"},
      {"+7", "=7", "=7"},
      {"-0", "=0", "=0"},
      {"abc", "invalid: invalid stdex::stoi argument", "invalid: invalid stdex::stoll argument"},
      {"", "invalid: invalid stdex::stoi argument", "invalid: invalid stdex::stoll argument"},
      {"-2147483648", "=-2147483648", "=-2147483648"},
      {"2147483648", "range: stdex::stoi argument out of range", "=2147483648"},
      {"99999999999", "range: stdex::stoi argument out of range", "=99999999999"},
      {"9223372036854775807", "range: stdex::stoi argument out of range", "=9223372036854775807"},
      {"-9223372036854775808", "range: stdex::stoi argument out of range", "=-9223372036854775808"},
      {"9223372036854775808", "range: stdex::stoi argument out of range",
       "range: stdex::stoll argument out of range"},
      {"-9223372036854775809", "range: stdex::stoi argument out of range",
       "range: stdex::stoll argument out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsing in the manner of strtol reports overflow through errno, so a conversion may touch
    // it; the odd value shows that it is put back, after failures as well.
    errno = 42;
    EXPECT_EQ(Outcome([&] { return stdex::stoi(c.text); }), c.int32);
    EXPECT_EQ(Outcome([&] { return stdex::stoll(c.text); }), c.int64);
    EXPECT_EQ(errno, 42) << "the caller's errno is kept";
  }
  size_t pos = 0;
  // The position counts the skipped blanks too: two blanks, the sign and two digits make 5, the
  // index of x.
  EXPECT_EQ(stdex::stoi("  -15x", &pos), -15);
  EXPECT_EQ(pos, 5u);
}

class CommandsTest : public ::testing::Test {
 protected:
  // The getter appends to out and does not replace it; passing a non-empty text shows how a value
  // is joined on.
  std::string Read(const char* name, std::string out = "") {
    flow_.GetContextValueStringByContextIDString(name, out);
    return out;
  }
  FakeEngine engine_;
  TestKeyFlow flow_{&engine_};
};

TEST_F(CommandsTest, WritesConvertEachLineByType) {
  // A value is split at line feeds and the lines are converted and written in turn, so a
  // single-value id ends with the last: 8 then 9 leaves 9. The line feed after the 5 adds no empty
  // line, which would fail as a number. The rows share one flow_, so a write also has to replace
  // what an earlier row left.
  const struct {
    const char* name;
    const char* value;
    const char* read;
  } cases[] = {
      {"config_pagesize", "8", "8"},
      {"config_pagesize", "8\n9", "9"},
      {"config_pagesize", " 12abc", "12"},
      {"config_pagesize", "5\n", "5"},
      {"config_encn", "", ""},
      {"config_encn", "a\n\nb", "b"},
      {"last_timestamp", "-9000000000", "-9000000000"},
      {"config_chinese_punctuation", "T", "true"},
      {"config_chinese_punctuation", "t", "true"},
      {"config_chinese_punctuation", "1", "true"},
      {"config_chinese_punctuation", "oN", "true"},
      {"config_chinese_punctuation", "yes", "false"},
      {"config_chinese_punctuation", "o", "false"},
      {"config_chinese_punctuation", "off", "false"},
      {"config_chinese_punctuation", "", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EXPECT_EQ(flow_.SetContextValueByContextIDString(c.name, c.value, false), 0);
    EXPECT_EQ(Read(c.name), c.read);
  }
}

TEST_F(CommandsTest, ListsAppendAndReadAsLines) {
  // List ids add to what they hold instead of replacing it: x from the first call stays in front
  // of a and b.
  flow_.SetContextValueByContextIDString("allow_modal", "x", false);
  flow_.SetContextValueByContextIDString("allow_modal", "a\nb", false);
  EXPECT_EQ(Read("allow_modal"), "x\na\nb");
  flow_.SetContextValueByContextIDString("current_submodekeys", "3\n-4", false);
  EXPECT_EQ(Read("current_submodekeys"), "3\n-4");
  EXPECT_EQ(Read("config_chinese_punctuation", "held"), "held\ntrue");
}

TEST_F(CommandsTest, BadNumbersReportMinus99AndKeepEarlierLines) {
  LogCapture log;
  EXPECT_EQ(flow_.SetContextValueByContextIDString("config_pagesize", "x", true), -99);
  EXPECT_EQ(log.Count("invalid stdex::stoi argument"), 1);
  EXPECT_EQ(Read("config_pagesize"), "6");
  // Lines are written as they are converted. 5 is stored, 99999999999 does not fit an int32 and
  // stops the command, so 7 is never reached and nothing is rolled back.
  EXPECT_EQ(flow_.SetContextValueByContextIDString("config_pagesize", "5\n99999999999\n7", true),
            -99);
  EXPECT_EQ(log.Count("stdex::stoi argument out of range"), 1);
  EXPECT_EQ(Read("config_pagesize"), "5");
  EXPECT_EQ(flow_.SetContextValueByContextIDString("last_timestamp", "z", false), -99);
  EXPECT_EQ(log.Count("invalid stdex::stoll argument"), 1);
}

TEST_F(CommandsTest, ZeroByteCutsTheValue) {
  LogCapture log;
  // The length is given because the literal alone would end at the zero byte. The write goes on
  // with the 2 bytes before it and logs the mismatch with 5, but still returns 0.
  EXPECT_EQ(flow_.SetContextValueByContextIDString("config_encn", std::string("en\0zz", 5), false),
            0);
  EXPECT_EQ(Read("config_encn"), "en");
  EXPECT_EQ(log.Count("FATAL ERROR, value size: [5] is not equals content length: [2]!!!"), 1);
}

TEST_F(CommandsTest, UnknownNamesAndUnavailableFeaturesDoNothing) {
  LogCapture log;
  EXPECT_EQ(flow_.SetContextValueByContextIDString("no.such.name", "1", true), 0);
  EXPECT_EQ(Read("no.such.name"), "");
  EXPECT_EQ(log.Lines().size(), 0u) << "an unknown name writes nothing";

  // Feature commands fail softly here: a read comes back empty and the cause goes to the log.
  flow_.SetContextValueByContextIDString("phrases.user.import", "[a]\nname=x\nphrase=y\n", true);
  EXPECT_EQ(log.Count("ERROR: custom phrase: store is not initialized for [phrases.user.import]"),
            1);
  EXPECT_EQ(Read("phrases.user.export"), "");
  EXPECT_EQ(log.Count("store is not initialized for export [phrases.user.export]"), 1);
  EXPECT_EQ(Read("user.shuangpin.list"), "") << "a failed listing appends nothing";
}

}  // namespace
}  // namespace vexa::keyflow
