// Context values by name as text, the decimal conversion, the named commands and the
// custom-phrase payload.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "fakes.h"
#include "keyflow_base/phrase_commands.h"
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
  try {
    return "=" + std::to_string(convert());
  } catch (const std::invalid_argument& e) {
    return std::string("invalid: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("range: ") + e.what();
  }
}

TEST(DecimalConversion, FollowsStrtolWithFixedMessages) {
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
    errno = 42;
    EXPECT_EQ(Outcome([&] { return stdex::stoi(c.text); }), c.int32);
    EXPECT_EQ(Outcome([&] { return stdex::stoll(c.text); }), c.int64);
    EXPECT_EQ(errno, 42) << "the caller's errno is kept";
  }
  size_t pos = 0;
  EXPECT_EQ(stdex::stoi("  -15x", &pos), -15);
  EXPECT_EQ(pos, 5u);
}

class CommandsTest : public ::testing::Test {
 protected:
  std::string Read(const char* name, std::string out = "") {
    flow_.GetContextValueStringByContextIDString(name, out);
    return out;
  }
  FakeEngine engine_;
  TestKeyFlow flow_{&engine_};
};

TEST_F(CommandsTest, WritesConvertEachLineByType) {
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
  EXPECT_EQ(flow_.SetContextValueByContextIDString("config_pagesize", "5\n99999999999\n7", true),
            -99);
  EXPECT_EQ(log.Count("stdex::stoi argument out of range"), 1);
  EXPECT_EQ(Read("config_pagesize"), "5");
  EXPECT_EQ(flow_.SetContextValueByContextIDString("last_timestamp", "z", false), -99);
  EXPECT_EQ(log.Count("invalid stdex::stoll argument"), 1);
}

TEST_F(CommandsTest, ZeroByteCutsTheValue) {
  LogCapture log;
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

  flow_.SetContextValueByContextIDString("phrases.user.import", "[a]\nname=x\nphrase=y\n", true);
  EXPECT_EQ(log.Count("ERROR: custom phrase: store is not initialized for [phrases.user.import]"),
            1);
  EXPECT_EQ(Read("phrases.user.export"), "");
  EXPECT_EQ(log.Count("store is not initialized for export [phrases.user.export]"), 1);
  EXPECT_EQ(Read("user.shuangpin.list"), "") << "a failed listing appends nothing";
}

// A store that records what the commands ask of it and answers with scripted statuses.
struct RecordingStore {
  std::vector<std::string> calls;
  int status = 0;
  std::vector<CustomEntry> exported;
  int Upsert(const std::vector<CustomEntry>& entries) {
    calls.push_back("upsert " + std::to_string(entries.size()));
    return status;
  }
  int Delete(const std::string& code, uint16_t position) {
    calls.push_back("delete " + code + " " + std::to_string(position));
    return status;
  }
  int SetEnabled(const std::string& code, uint16_t position, bool on) {
    calls.push_back("enable " + code + " " + std::to_string(position) + (on ? " on" : " off"));
    return status;
  }
  int ExportAll(std::vector<CustomEntry>* out, CustomPhraseLevelFilter filter) const {
    for (const CustomEntry& e : exported)
      if (e.level == filter) out->push_back(e);
    return status;
  }
};

TEST(CustomPhraseCommands, EachCommandCallsTheStoreAsDocumented) {
  const std::vector<CustomEntry> entries = {{"ab", 1, "x", true, 0}, {"cd", 3, "", true, 0}};
  const struct {
    const char* command;
    int status;
    std::vector<std::string> calls;
    const char* error;
  } cases[] = {
      {"phrases.user.import", 0, {"upsert 2"}, nullptr},
      {"phrases.user.import", 3, {"upsert 2"}, "custom phrase: import failed status=3 "},
      {"phrases.user.remove", 0, {"delete ab 1", "delete cd 3"}, nullptr},
      {"phrases.user.remove",
       5,
       {"delete ab 1", "delete cd 3"},
       "custom phrase: delete failed status=5 code=[cd] pos=3 "},
      {"phrases.user.enable", 0, {"enable ab 1 on", "enable cd 3 on"}, nullptr},
      {"phrases.user.disable",
       6,
       {"enable ab 1 off", "enable cd 3 off"},
       "custom phrase: set enabled failed status=6 code=[ab] pos=1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.status));
    LogCapture log;
    RecordingStore store;
    store.status = c.status;
    ApplyPhraseCommand(store, c.command, entries);
    EXPECT_EQ(store.calls, c.calls);
    if (c.error != nullptr) {
      EXPECT_EQ(log.Count(c.error), 1);
    }
  }

  RecordingStore store;
  store.exported = {{"u", 1, "user", true, 0}, {"s", 1, "system", true, 1}};
  std::vector<CustomEntry> out;
  ASSERT_TRUE(ExportPhrases(store, "phrases.sstm.export", 1, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].phrase, "system");
  store.status = 6;
  LogCapture log;
  EXPECT_FALSE(ExportPhrases(store, "phrases.user.export", 0, out));
  EXPECT_EQ(log.Count("custom phrase: export failed status=6 for [phrases.user.export]"), 1);
}

TEST(CustomPhrasePayload, OneEntryPerUsableSection) {
  const std::string payload =
      "[one]\nname=abc\nphrase=A\nposition=70000\nenable=off\n"
      "[two]\nname=def\nposition=-3\n"
      "[three]\nname=\nphrase=skipped\n"
      "[four]\nname=ghi\nphrase=enc:Z\nenable=yes\n";
  const PhraseDecoder decode = [](const std::string& v, std::string* out) {
    if (v.rfind("enc:", 0) != 0) return false;
    *out = "decoded " + v.substr(4);
    return true;
  };
  struct Want {
    std::string code;
    uint16_t position;
    std::string phrase;
    bool enabled;
  };
  auto check = [&](bool require_phrase, const std::vector<Want>& want) {
    std::vector<CustomEntry> entries;
    ASSERT_TRUE(ParseCustomPhrasePayload(payload, require_phrase, decode, entries));
    ASSERT_EQ(entries.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].code);
      EXPECT_EQ(entries[i].code, want[i].code);
      EXPECT_EQ(entries[i].position, want[i].position);
      EXPECT_EQ(entries[i].phrase, want[i].phrase);
      EXPECT_EQ(entries[i].enabled, want[i].enabled);
      EXPECT_EQ(entries[i].level, 0);
    }
  };
  check(true, {{"abc", 65535, "A", false}, {"ghi", 1, "decoded Z", true}});
  check(false, {{"abc", 65535, "A", false}, {"def", 0, "", true}, {"ghi", 1, "decoded Z", true}});

  const struct {
    const char* text;
    bool enabled;
  } switches[] = {{"0", false},   {"False", false}, {"no", false}, {"N", false},
                  {"OFF", false}, {"on", true},     {"1", true},   {"", true}};
  for (const auto& s : switches) {
    std::vector<CustomEntry> entries;
    ParseCustomPhrasePayload(std::string("[s]\nname=a\nenable=") + s.text + "\n", false, {},
                             entries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].enabled, s.enabled) << s.text;
  }
}

}  // namespace
}  // namespace vexa::keyflow
