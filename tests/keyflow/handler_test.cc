// The context change handler: write-back to the user's keyflow.ini, result marking and
// the values that follow the one that changed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "fakes.h"
#include "log_capture.h"
#include "scratch.h"

namespace vexa::keyflow {
namespace {

using testing::FakeEngine;
using testing::LogCapture;
using testing::ReadFile;
using testing::TestKeyFlow;
using testing::WriteFile;
using Strings = std::vector<std::string>;
using Id = t_context_id::e_type;

// The UTF-8 byte order mark.
const char kBom[] = "\xEF\xBB\xBF";

// Gives each test its own engine and key flow, with write-back pointed at a file under the test
// directory. The file's content is left to the test, which may want it present, empty or
// unreadable.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::TestDir() + "/user/keyflow.ini";
    flow_.user_keyflow_ini_ = path_;
  }
  // Parses the file afresh at each call, so the answer is what is on disk and not what the key
  // flow holds in memory. A file that cannot be loaded and a missing key both read as "(absent)".
  std::string Setting(const char* key) {
    CSimpleIniA ini(true, true, false);
    ini.LoadFile(path_.c_str());
    return ini.GetValue("KEYFLOW_SETTING", key, "(absent)");
  }

  // Declared before flow_, which keeps a pointer to it: members are destroyed in reverse order, so
  // the engine outlives the key flow.
  FakeEngine engine_;
  TestKeyFlow flow_{&engine_};
  std::string path_;
};

TEST_F(HandlerTest, NotifiedSettingIsWrittenBackWithMarkAndSpacing) {
  WriteFile(path_, "[KEYFLOW_SETTING]\npagesize = 5\n");
  // The value in memory becomes 9 here already. The notified call below sets the same 9 and must
  // still write, so the write follows the notification and not a difference in value.
  flow_.SetContextInt32Value(t_context_id::config_pagesize, 9, false);
  EXPECT_EQ(ReadFile(path_), "[KEYFLOW_SETTING]\npagesize = 5\n") << "no notification, no write";

  flow_.SetContextInt32Value(t_context_id::config_pagesize, 9, true);
  const std::string text = ReadFile(path_);
  // rfind at position 0 is a starts-with check. The file was written without the mark, so the
  // write-back has to add it.
  EXPECT_EQ(text.rfind(kBom, 0), 0u);
  // The newlines on both sides pin the whole line, including the spaces around the equals sign.
  EXPECT_NE(text.find("\npagesize = 9\n"), std::string::npos) << text;
  EXPECT_TRUE(flow_.GetContextBooleanValue(t_context_id::state_result_changed));

  // A key the user file did not have yet: the loader's key, read back by the next load.
  flow_.SetContextBooleanValue(t_context_id::config_shortcut_key_clear_enter, true, true);
  EXPECT_EQ(Setting("shortcut.key.clear.enter"), "true");
  EXPECT_EQ(Setting("pagesize"), "9");
}

TEST_F(HandlerTest, SettingsOutsideTheWriteBackTableLeaveTheFile) {
  WriteFile(path_, "[KEYFLOW_SETTING]\npagesize = 5\n");
  LogCapture log;
  flow_.SetContextBooleanValue(t_context_id::config_repeat_key_throttle_enable, false, true);
  flow_.PushBackContextStringsValue(t_context_id::config_skip_mode_switch_mode_ctrl_shift, "m",
                                    true);
  // 106 is the number of the context id, as 57 is below, so renumbering t_context_id breaks these
  // expectations even when the handler is unchanged.
  EXPECT_EQ(log.Count("ERROR: there is no ini key name matched this context id: [106]-"
                      "[config_repeat_key_throttle_enable]"),
            1);
  EXPECT_EQ(log.Count("ERROR: there is no ini key name matched this context id: [57]-"), 1);
  EXPECT_EQ(ReadFile(path_), "[KEYFLOW_SETTING]\npagesize = 5\n");
  // Live values and identities are not settings.
  flow_.SetContextBooleanValue(t_context_id::state_tradition, true, true);
  flow_.SetContextStringValue(t_context_id::initialize_uid, "u", true);
  EXPECT_EQ(ReadFile(path_), "[KEYFLOW_SETTING]\npagesize = 5\n");
}

TEST_F(HandlerTest, ListsReadBackItemForItem) {
  WriteFile(path_, "");
  const Strings items = {"kb_a", "", "kb_b"};
  // Starts from no list at all, so values the key flow may already hold cannot mix with the pushed
  // ones.
  flow_.DeleteContextValue(t_context_id::config_shortcut_key_clear_enter_modes);
  // Each push notifies, so the file must end with three entries and not pile up the lists of one,
  // two and three items. The empty item in the middle must keep its place.
  for (const std::string& item : items)
    flow_.PushBackContextStringsValue(t_context_id::config_shortcut_key_clear_enter_modes,
                                      item.c_str(), true);
  // The second argument allows repeated keys; without it only one value per key would survive the
  // load.
  CSimpleIniA ini(true, true, false);
  ASSERT_GE(ini.LoadFile(path_.c_str()), 0);
  CSimpleIniA::TNamesDepend values;
  ini.GetAllValues("KEYFLOW_SETTING", "shortcut_key_clear_enter_modes", values);
  // GetAllValues does not promise file order, so the values are sorted by the order in which they
  // were loaded.
  values.sort(CSimpleIniA::Entry::LoadOrder());
  Strings read;
  for (const auto& v : values) read.emplace_back(v.pItem);
  EXPECT_EQ(read, items);
}

TEST_F(HandlerTest, FailedWriteKeepsTheOldFile) {
  const std::string old = "[KEYFLOW_SETTING]\npagesize = 5\nencn = cn\n";
  WriteFile(path_, old);
  LogCapture log;
  // The file system refuses anything longer than a few bytes.
  struct rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with an error that the code under test can handle.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  // Only the soft limit is lowered; the hard limit stays, so the saved value can be restored
  // without privileges.
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  flow_.SetContextInt32Value(t_context_id::config_pagesize, 7, true);
  // A change by name answers the failure (a full disk would be the same).
  const int answer = flow_.SetContextValueByContextIDString("config_pagesize", "8", true);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(answer, -99);
  EXPECT_EQ(ReadFile(path_), old);
  // One for the typed setter, which gives the test no answer to check, and one for the change by
  // name.
  EXPECT_EQ(log.Count("ERROR: write user ini file error"), 2);
  // The same call succeeds once the limit is lifted, so an earlier failure does not block later
  // writes.
  EXPECT_EQ(flow_.SetContextValueByContextIDString("config_pagesize", "6", true), 0);
  EXPECT_EQ(Setting("pagesize"), "6");
  // A temporary file abandoned by either failed write would raise this count above one.
  size_t files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path()))
    files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "no temporary file left behind";
}

TEST_F(HandlerTest, UnreadableUserFileIsNotReplaced) {
  // Creates a directory under the file's own name, so the path exists while loading it as a file
  // fails.
  std::filesystem::create_directories(path_);  // exists, but is no readable file
  LogCapture log;
  flow_.SetContextInt32Value(t_context_id::config_pagesize, 7, true);
  EXPECT_TRUE(std::filesystem::is_directory(path_));
  EXPECT_EQ(log.Count("ERROR: user ini file is not readable, not replaced"), 1);
}

TEST_F(HandlerTest, DependentValuesFollowTheirSettings) {
  // With no user file named, the cases concern only the values in memory.
  flow_.user_keyflow_ini_.clear();
  struct Case {
    const char* what;
    const char* name;
    const char* value;
    const char* dependent;
    const char* expected;
  };
  // The rows share one key flow and run in order, so a row may rest on what earlier ones left.
  // "hide setting off" turns the window back on after the force rows hid it, and the unknown flow
  // state expects the 2 set by "urlmail" just before. "Force" with a capital does not count as
  // "force". Add new rows with this carried state in mind.
  const Case cases[] = {
      {"punctuation", "config_chinese_punctuation", "false", "state_chinese_punctuation", "false"},
      {"bar text", "config_composition_bar_virtualkeyboard_show", "auto",
       "composition_bar_virtualkeyboard_show", "auto"},
      {"hide setting", "config_composition_wnd_virtualkeyboard_hide", "true",
       "composition_wnd_virtualkeyboard_show", "false"},
      {"encn", "config_encn", "en", "state_encn", "en"},
      {"english language", "config_english_language", "en_us", "last_english_language", "en_us"},
      {"english mode", "config_english_mode", "kb_en", "last_english_mode", "kb_en"},
      {"button", "config_virtualkeyboard_btn_status_show", "true",
       "virtualkeyboard_btn_status_show", "true"},
      {"force chain hides", "config_composition_bar_virtualkeyboard_show", "force",
       "config_composition_wnd_virtualkeyboard_hide", "true"},
      {"force chain", "config_composition_bar_virtualkeyboard_show", "force",
       "composition_wnd_virtualkeyboard_show", "false"},
      {"hide setting off", "config_composition_wnd_virtualkeyboard_hide", "false",
       "composition_wnd_virtualkeyboard_show", "true"},
      {"bar not force shows", "composition_bar_virtualkeyboard_show", "Force",
       "composition_wnd_virtualkeyboard_show", "true"},
      {"comment parts", "initialize_comment", "im.module=fcitx4|im.name=wubi", "initialize_im_name",
       "wubi"},
      {"flow state", "state_flow", "urlmail", "state_flow_enum", "2"},
      {"unknown flow state keeps", "state_flow", "Idle", "state_flow_enum", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(flow_.SetContextValueByContextIDString(c.name, c.value, true), 0);
    std::string out;
    flow_.GetContextValueStringByContextIDString(c.dependent, out);
    EXPECT_EQ(out, c.expected);
  }
  // A deleted flow state differs from an unknown one: the number falls to -1 instead of keeping
  // its last value. The handler is called directly to run it with the value absent.
  flow_.DeleteContextValue(t_context_id::state_flow);
  flow_.context_setting_handler(t_context_id::state_flow);
  EXPECT_EQ(flow_.GetContextInt32Value(t_context_id::state_flow_enum), -1);
}

TEST_F(HandlerTest, FullShapeOnlyForChineseEnglishOrNoLanguage) {
  const struct {
    const char* main;
    bool kept;
  } cases[] = {{"zh", true}, {"en", true}, {"invalid", true}, {"", true}, {"ru", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main);
    // Set without notification, so the language is merely in place when the full-shape change
    // below runs the handler.
    flow_.SetContextStringValue(t_context_id::current_language_main, c.main, false);
    flow_.SetContextBooleanValue(t_context_id::state_fullshape, true, true);
    // The setter always asks for true; for "ru" the handler must have turned it back to false by
    // the time the call returns.
    EXPECT_EQ(flow_.GetContextBooleanValue(t_context_id::state_fullshape), c.kept);
  }
}

TEST_F(HandlerTest, ResultMarkingKeepsFalseAndSkipsKeyBookkeeping) {
  flow_.user_keyflow_ini_.clear();
  // last_key is key bookkeeping, so even a notified change must not create the mark.
  flow_.SetContextInt32Value(t_context_id::last_key, 65, true);
  EXPECT_FALSE(flow_.HasContextValue(t_context_id::state_result_changed));
  // An explicit false must outlast a later setting change. Only when the value is absent, as after
  // the delete below, does such a change set it to true.
  flow_.SetContextBooleanValue(t_context_id::state_result_changed, false, false);
  flow_.SetContextInt32Value(t_context_id::config_pagesize, 9, true);
  EXPECT_FALSE(flow_.GetContextBooleanValue(t_context_id::state_result_changed));
  flow_.DeleteContextValue(t_context_id::state_result_changed);
  flow_.SetContextInt32Value(t_context_id::config_pagesize, 8, true);
  EXPECT_TRUE(flow_.GetContextBooleanValue(t_context_id::state_result_changed));
}

TEST_F(HandlerTest, ScreenshotSettingsQueueTheIdentityOnce) {
  flow_.user_keyflow_ini_.clear();
  // This is the string expected in the queue, so it has to be in place before the first notified
  // change.
  flow_.SetContextStringValue(t_context_id::initialize_uid_full, "u#im.module=m|im.name=n", false);
  flow_.SetContextStringValue(t_context_id::config_shortcut_key_launch_screenshot, "A", true);
  flow_.SetContextBooleanValue(t_context_id::config_shortcut_key_launch_screenshot_enabled, false,
                               true);
  flow_.SetContextStringValue(t_context_id::config_shortcut_key_english, "E", true);
  // The queue is a set, so both screenshot changes, queued under the same identity, leave one
  // entry, and the change of the English key adds no other.
  EXPECT_EQ(flow_.hotkey_queue_, (std::set<std::string>{"u#im.module=m|im.name=n"}));
}

}  // namespace
}  // namespace vexa::keyflow
