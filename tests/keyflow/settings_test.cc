// Loading keyflow.ini: layering, the user file rule, derived values, modal filters,
// the start mode and the shipped file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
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
using testing::TestKeyFlow;
using Strings = std::vector<std::string>;
using Id = t_context_id::e_type;
using Layer = std::optional<std::string>;

// The two values name the last two folders of UserDir(), so this text and that path have to change
// together.
const char kComment[] = "im.module=fcitx5|im.name=pinyin";
// The engine's modals table is keyed by the parts before the colons, here
// kb_zh_cn_pc_pinyin_26key@zh_cn, and SetMode takes the same two parts as separate arguments.
const char kPinyin[] = "kb_zh_cn_pc_pinyin_26key:pinyin@zh_cn:Chinese#main=zh|priority=90";
const char kEnglish[] = "kb_en_26key:English@en_us:English#main=en|priority=50";

// Gives a test its own HOME and system file. Load() writes the INI files, builds a key flow on
// engine_ and reloads it; the test then reads context values or looks at the user file on disk.
class SettingsTest : public ::testing::Test {
 protected:
  // HOME is set before a key flow exists because the load finds the user file beneath it.
  void SetUp() override {
    testing::NoSessionBus();
    dir_ = testing::TestDir();
    home_ = dir_ + "/home";
    ::setenv("HOME", home_.c_str(), 1);
    system_ini_ = dir_ + "/keyflow.ini";
  }
  // The environment belongs to the whole process, and a failed ASSERT leaves a test before its own
  // unsetenv. HOME needs no clearing, as the next SetUp sets it again.
  void TearDown() override {
    for (const char* name : kVariables) ::unsetenv(name);
  }

  // Writes the files first, then loads them into a new key flow. The Reload code goes to result_
  // unchecked. Without user_text an existing user file stays as it is: that lets a second Load see
  // what an earlier key flow saved, but a test that wants no user file has to delete it first.
  std::unique_ptr<TestKeyFlow> Load(const std::string& system_text, const Layer& user_text = {},
                                    const std::string& uid = testing::LoginName(),
                                    const std::string& comment = kComment) {
    testing::WriteFile(system_ini_, system_text);
    if (user_text) testing::WriteFile(UserPath(), *user_text);
    auto flow = std::make_unique<TestKeyFlow>(&engine_);
    result_ = flow->Reload(system_ini_.c_str(), uid.c_str(), comment.c_str());
    return flow;
  }
  // Built from the names in kComment, so it fits only loads that pass that comment.
  std::string UserDir() const { return home_ + "/.config/vexa/module/im/fcitx5/pinyin"; }
  std::string UserPath() const { return UserDir() + "/keyflow.ini"; }
  // Reads a value of any type as text, so that one table can expect "6", "false" and "F" alike.
  // The getter's result code is dropped.
  static std::string Text(TestKeyFlow& flow, const char* name) {
    std::string out;
    flow.GetContextValueStringByContextIDString(name, out);
    return out;
  }

  // Has to hold each VEXA_ variable that a test here sets, or its value would leak into the next
  // test.
  static constexpr const char* kVariables[] = {
      "VEXA_KEYFLOW_CONFIG_PAGESIZE", "VEXA_KEYFLOW_CONFIG_DEFAULT_TRADITION",
      "VEXA_KEYFLOW_CONFIG_SKIP_MODE_SWITCH_MODE_CTRL_SHIFT", "VEXA_KEYFLOW_CONFIG_ENCN"};
  // Load() hands out its address. Key flows are locals of the test body, so they are gone before
  // this fixture member is destroyed.
  FakeEngine engine_;
  std::string dir_, home_, system_ini_;
  // Code of the last Load(); a test that calls Reload itself has to check that return value
  // directly.
  int result_ = 0;
};

// Lines must end in a newline, since some tests append another section straight after the result.
std::string Section(const std::string& lines) { return "[KEYFLOW_SETTING]\n" + lines; }

// A value is taken from the first layer that has one: user file, environment, system file, then
// the default. With 5 in the system file, 9 in the variable and 7 in the user file, pagesize is 7.
TEST_F(SettingsTest, LayersInOrderUserEnvironmentSystemDefault) {
  struct Case {
    const char* what;
    const char* key;
    const char* variable;
    // An unset Layer leaves that source out, while an empty string puts it in without text. The
    // difference matters: an empty encn in the user file beats the system's en, but an empty
    // variable counts as absent and pagesize stays 5.
    Layer system, env, user;
    const char* context;
    std::string expected;
  };
  const char* kPage = "VEXA_KEYFLOW_CONFIG_PAGESIZE";
  // Bad text in the winning layer does not uncover the layer below: system 5 with the variable set
  // to x gives the default 6, not 5.
  const Case cases[] = {
      {"system", "pagesize", kPage, "5", {}, {}, "config_pagesize", "5"},
      {"environment over system", "pagesize", kPage, "5", "9", {}, "config_pagesize", "9"},
      {"user over environment", "pagesize", kPage, "5", "9", "7", "config_pagesize", "7"},
      {"empty variable is absent", "pagesize", kPage, "5", "", {}, "config_pagesize", "5"},
      {"no layer: documented default", "pagesize", kPage, {}, {}, {}, "config_pagesize", "6"},
      {"default differs from the built-in",
       "shortcut.key.tradition",
       kPage,
       {},
       {},
       {},
       "config_shortcut_key_tradition",
       "F"},
      {"empty INI value is a value",
       "encn",
       "VEXA_KEYFLOW_CONFIG_ENCN",
       "en",
       {},
       "",
       "config_encn",
       ""},
      {"empty INI value: boolean false",
       "chinese_punctuation",
       kPage,
       "",
       {},
       {},
       "config_chinese_punctuation",
       "false"},
      {"system not a number: default", "pagesize", kPage, "abc", {}, {}, "config_pagesize", "6"},
      {"variable not a number: default", "pagesize", kPage, "5", "x", {}, "config_pagesize", "6"},
      {"live state skips the environment",
       "default.tradition",
       "VEXA_KEYFLOW_CONFIG_DEFAULT_TRADITION",
       "true",
       "false",
       {},
       "state_tradition",
       "true"},
      {"setting takes the environment",
       "default.tradition",
       "VEXA_KEYFLOW_CONFIG_DEFAULT_TRADITION",
       "true",
       "false",
       {},
       "config_default_tradition",
       "false"},
  };
  // The rows share one environment and one HOME. The variable is set or cleared for each row, and
  // the user file is unlinked because Load() would keep the one from the row before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.env)
      ::setenv(c.variable, c.env->c_str(), 1);
    else
      ::unsetenv(c.variable);
    ::unlink(UserPath().c_str());
    const std::string key = c.key;
    // A missing system layer still writes a file with the bare section, because a load without a
    // system file fails. A missing user layer writes no file at all.
    auto flow = Load(Section(c.system ? key + "=" + *c.system + "\n" : ""),
                     c.user ? Layer(Section(key + "=" + *c.user + "\n")) : Layer());
    EXPECT_EQ(result_, 0);
    // The last two rows load the same layers and differ only in the name read: state_tradition
    // follows the system's true, config_default_tradition the variable's false.
    EXPECT_EQ(Text(*flow, c.context), c.expected);
    ::unsetenv(c.variable);
  }
}

// Lists are not merged across layers; the highest layer that has the key supplies all items.
TEST_F(SettingsTest, ListSettingTakesOneLayerWhole) {
  const char* kVar = "VEXA_KEYFLOW_CONFIG_SKIP_MODE_SWITCH_MODE_CTRL_SHIFT";
  const std::string system = Section("skip.mode.switch_mode.ctrl_shift=s1\n");
  ::setenv(kVar, " a , b;; c ;", 1);
  // A variable is split at commas and semicolons, blanks around items go and empty items are
  // dropped, so the text above yields a, b, c. The system's s1 does not join them.
  auto flow = Load(system);
  EXPECT_EQ(flow->Strs(t_context_id::config_skip_mode_switch_mode_ctrl_shift),
            (Strings{"a", "b", "c"}));

  // In an INI file a list is the same key repeated, kept in file order. The variable is still set
  // here and loses to the user file.
  flow = Load(system, Section("skip.mode.switch_mode.ctrl_shift=u1\n"
                              "skip.mode.switch_mode.ctrl_shift=u2\n"));
  EXPECT_EQ(flow->Strs(t_context_id::config_skip_mode_switch_mode_ctrl_shift),
            (Strings{"u1", "u2"}));

  ::unsetenv(kVar);
  ::unlink(UserPath().c_str());
  // Both higher layers had to go first: the variable is process-wide, and Load() without user text
  // does not remove the user file.
  flow =
      Load(Section("skip.mode.switch_mode.ctrl_shift=s1\nskip.mode.switch_mode.ctrl_shift=s2\n"));
  EXPECT_EQ(flow->Strs(t_context_id::config_skip_mode_switch_mode_ctrl_shift),
            (Strings{"s1", "s2"}));
}

// The user file path is made from the im.module and im.name values and is used only when the uid
// is the process user's. Names that could lead out of the folder, such as .. or a/b, leave the key
// flow without a user file.
TEST_F(SettingsTest, UserFileOnlyForTheProcessUserWithSafeNames) {
  struct Case {
    const char* what;
    std::string uid, comment;
    bool has_user_file;
  };
  const std::string me = testing::LoginName();
  const Case cases[] = {
      {"own identity", me, kComment, true},
      {"another user", me + "x", kComment, false},
      {"no im.name", me, "im.module=fcitx5", false},
      {"parent folder as name", me, "im.module=..|im.name=pinyin", false},
      {"slash in a name", me, "im.module=fcitx5|im.name=a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No user text is passed, since WriteFile would create the folder that is looked for below.
    auto flow = Load(Section(""), {}, c.uid, c.comment);
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(flow->user_keyflow_ini_, c.has_user_file ? UserPath() : "");
    struct stat st;
    // The load itself creates the folder, even though no user file exists yet.
    EXPECT_EQ(::stat(UserDir().c_str(), &st) == 0, c.has_user_file);
    // Nothing is written for a key flow without a user file.
    flow->SetContextInt32Value(t_context_id::config_pagesize, 9, true);
    // With the own identity, the notified write above is enough to create the file.
    EXPECT_EQ(::stat(UserPath().c_str(), &st) == 0, c.has_user_file);
    // The first row creates the folder; if it stayed, the rows that expect none would find it.
    std::filesystem::remove_all(home_);
  }
  ::unsetenv("HOME");
  // No user text here either: UserPath() still lies under home_, but with HOME unset the load must
  // not look there.
  auto flow = Load(Section(""));
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(flow->user_keyflow_ini_, "") << "no HOME, no user file";
}

// The third argument of the setters, true here, is what sends a change to the user file. The
// second load then finds 9 above the system's 5 and true above its false.
TEST_F(SettingsTest, ChangedSettingsAreFoundByTheNextLoad) {
  const std::string system = Section("pagesize=5\nshortcut.key.clear.enter=false\n");
  auto flow = Load(system);
  flow->SetContextInt32Value(t_context_id::config_pagesize, 9, true);
  flow->SetContextBooleanValue(t_context_id::config_shortcut_key_clear_enter, true, true);
  flow->SetContextStringValue(t_context_id::config_encn, "en", true);
  // Needed before the next line: an assignment destroys the old key flow only after Load() has
  // finished, so without the reset both would be alive during the load.
  flow.reset();
  flow = Load(system);
  EXPECT_EQ(Text(*flow, "config_pagesize"), "9");
  EXPECT_EQ(Text(*flow, "config_shortcut_key_clear_enter"), "true");
  EXPECT_EQ(Text(*flow, "config_encn"), "en");
  EXPECT_EQ(Text(*flow, "state_encn"), "en") << "the live state starts from the user's value";
}

// Texts an INI line would trim or unquote come back from the user file as they were set.
TEST_F(SettingsTest, WrittenBackTextsReadBackUnchanged) {
  const std::string system = Section("");
  const char* const texts[] = {" ", "  two words  ", "\"quoted\"", "\"", "a \"b\" c", ""};
  // The user file stays from pass to pass, so each text also has to replace the one before; the
  // last pass must turn a "b" c into an empty value.
  for (const char* text : texts) {
    SCOPED_TRACE(std::string("[") + text + "]");
    auto flow = Load(system);
    flow->SetContextStringValue(t_context_id::config_preedit_custom_string, text, true);
    flow->SetContextStringValue(t_context_id::config_handinput_line_color, text, true);
    flow.reset();
    flow = Load(system);
    EXPECT_EQ(flow->Str(t_context_id::config_preedit_custom_string), text);
    EXPECT_EQ(flow->Str(t_context_id::config_handinput_line_color), text);
  }
  // A list item keeps its blanks too.
  auto flow = Load(system);
  // Empties the list first, so that the file can be compared with just the two items pushed below.
  flow->DeleteContextValue(t_context_id::config_shortcut_key_clear_enter_modes);
  // This push is not notified, the next one is. The file must still get both items, so a notified
  // push stores the whole list and not only its own item.
  flow->PushBackContextStringsValue(t_context_id::config_shortcut_key_clear_enter_modes, " a ",
                                    false);
  flow->PushBackContextStringsValue(t_context_id::config_shortcut_key_clear_enter_modes, "\"b\"",
                                    true);
  // The second argument allows repeated keys, without which only one list item would be left.
  // SetQuotes has to come before LoadFile, as quotes around values are removed while loading.
  CSimpleIniA user(true, true, false);
  user.SetQuotes(true);
  ASSERT_GE(user.LoadFile(UserPath().c_str()), 0);
  CSimpleIniA::TNamesDepend values;
  user.GetAllValues("KEYFLOW_SETTING", "shortcut_key_clear_enter_modes", values);
  // GetAllValues promises no order; sorting by load order restores the order in the file.
  values.sort(CSimpleIniA::Entry::LoadOrder());
  Strings items;
  for (const auto& v : values) items.emplace_back(v.pItem);
  EXPECT_EQ(items, (Strings{" a ", "\"b\""}));
}

// A failed load returns -1 and leaves the key flow as it was built: no binding thread and no
// identity values. The code -3 in the log line is SimpleIni's file error.
TEST_F(SettingsTest, MissingSystemFileChangesNothing) {
  LogCapture log;
  // Built by hand because Load() would write the system file first.
  TestKeyFlow flow(&engine_);
  EXPECT_EQ(flow.Reload((dir_ + "/absent.ini").c_str(), testing::LoginName().c_str(), kComment),
            -1);
  EXPECT_EQ(log.Count("ERROR: load ini file error, code: [-3]"), 1);
  EXPECT_FALSE(flow.hotkey_thread_.joinable());
  EXPECT_FALSE(flow.HasContextValue(t_context_id::initialize_uid_full));
  // T is the built-in value. A successful load without this key would have turned it into F, so T
  // shows that no defaults were applied.
  EXPECT_EQ(Text(flow, "config_shortcut_key_tradition"), "T");
  EXPECT_EQ(flow.Reload(dir_.c_str(), "x", ""), -1) << "a folder is no keyflow.ini";
}

// A user who never changed a setting has no keyflow.ini of their own: no error line
// on the first start; a user file that is there but unreadable still is one.
TEST_F(SettingsTest, MissingUserFileIsTheFirstStartNotAnError) {
  LogCapture log;
  auto flow = Load(Section("pagesize = 7\n"));
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(log.Count("load user ini file error"), 0);
  // The folder above it exists from the first load, but no file does, so this clears the path for
  // either case.
  std::filesystem::remove_all(UserPath());
  std::filesystem::create_directories(UserPath());  // a folder where the file belongs
  flow = Load(Section("pagesize = 7\n"));
  EXPECT_EQ(log.Count("ERROR: load user ini file error, code: [-3]"), 1);
}

TEST_F(SettingsTest, DerivedValuesIdentityAndOneBindingThread) {
  auto flow = Load(Section("preload=auto\n"));
  // Presence is checked apart from the value, since a state that was never derived could not be
  // told from a stored false. Here auto ends as false, while true at the end of the test stays
  // true.
  EXPECT_TRUE(flow->HasContextValue(t_context_id::state_preload));
  EXPECT_FALSE(flow->GetContextBooleanValue(t_context_id::state_preload));
  EXPECT_EQ(flow->Str(t_context_id::initialize_uid), testing::LoginName());
  // The full identity is the uid, a # and the unparsed comment; the module and the name below are
  // parsed out of that comment.
  EXPECT_EQ(flow->Str(t_context_id::initialize_uid_full), testing::LoginName() + "#" + kComment);
  EXPECT_EQ(flow->Str(t_context_id::initialize_im_module), "fcitx5");
  EXPECT_EQ(flow->Str(t_context_id::initialize_im_name), "pinyin");
  EXPECT_EQ(flow->Str(t_context_id::state_flow), "idle");

  ASSERT_TRUE(flow->hotkey_thread_.joinable());
  const auto first = flow->hotkey_thread_.get_id();
  // Reloads the same key flow with another identity. Load() would not do here, as it builds a new
  // key flow with a thread of its own.
  EXPECT_EQ(flow->Reload(system_ini_.c_str(), "x", ""), 0);
  EXPECT_EQ(flow->hotkey_thread_.get_id(), first) << "a second load starts no second thread";

  flow = Load(Section("preload=true\n"));
  EXPECT_TRUE(flow->GetContextBooleanValue(t_context_id::state_preload));
}

// The mode sync writes composition_bar_virtualkeyboard_show at every load and switch; the
// user's hide setting must hold through it, and a forced bar hides only while forced.
TEST_F(SettingsTest, WindowKeyboardHideSurvivesReloadAndModeSwitch) {
  const char kHandwriting[] = "hw_zh_cn:hand@zh_cn:Chinese#type=hw|priority=20";
  // Filled before the first Load(), which already picks a start mode from the supported pairs. The
  // handwriting mode is in the modals table only, not in this list, and SetMode still accepts it.
  engine_.information["modes"] = std::string("[modes]\na=") + kPinyin + "\nb=" + kEnglish + "\n";
  engine_.modals["kb_zh_cn_pc_pinyin_26key@zh_cn"] = kPinyin;
  engine_.modals["kb_en_26key@en_us"] = kEnglish;
  engine_.modals["hw_zh_cn@zh_cn"] = kHandwriting;
  constexpr auto kStage = IKeyFlow::t_mode_from::stage;
  const Id hide = t_context_id::config_composition_wnd_virtualkeyboard_hide;
  const Id show = t_context_id::composition_wnd_virtualkeyboard_show;
  // The loop dereferences system without a check, so each row needs a system text; only the user
  // text may be left out.
  const struct {
    const char* what;
    Layer system, user;
  } layers[] = {{"user file", Section(""), Section("composition_wnd_virtualkeyboard_hide=true\n")},
                {"system file", Section("composition_wnd_virtualkeyboard_hide=true\n"), {}}};
  for (const auto& layer : layers) {
    SCOPED_TRACE(layer.what);
    // Removes the first row's user file, which would otherwise hide the window in the system file
    // row as well.
    std::filesystem::remove_all(home_);
    auto flow = Load(*layer.system, layer.user);
    ASSERT_EQ(result_, 0);
    EXPECT_TRUE(flow->GetContextBooleanValue(hide));
    EXPECT_FALSE(flow->GetContextBooleanValue(show));
    ASSERT_EQ(flow->Reload(system_ini_.c_str(), testing::LoginName().c_str(), kComment), 0);
    EXPECT_TRUE(flow->GetContextBooleanValue(hide)) << "after Reload";
    // Two different modes in turn, so that the second call is a real change whichever mode the
    // load had picked.
    ASSERT_EQ(flow->SetMode("kb_en_26key", "en_us", kStage), 0);
    ASSERT_EQ(flow->SetMode("kb_zh_cn_pc_pinyin_26key", "zh_cn", kStage), 0);
    EXPECT_TRUE(flow->GetContextBooleanValue(hide)) << "after mode switches";
    EXPECT_FALSE(flow->GetContextBooleanValue(show));
  }

  // Not hidden by the user: a forced bar hides the window in the mode that needs the
  // on-screen keyboard, and the window shows again once the mode no longer forces it.
  std::filesystem::remove_all(home_);
  // This time neither file sets the hide value, so what is read below comes from the forced bar
  // alone.
  auto flow = Load(Section("composition_bar_virtualkeyboard_show=force\n"));
  ASSERT_EQ(flow->SetMode("hw_zh_cn", "zh_cn", kStage), 0);
  EXPECT_TRUE(flow->GetContextBooleanValue(hide));
  EXPECT_FALSE(flow->GetContextBooleanValue(show));
  ASSERT_EQ(flow->SetMode("kb_en_26key", "en_us", kStage), 0);
  EXPECT_FALSE(flow->GetContextBooleanValue(hide));
  EXPECT_TRUE(flow->GetContextBooleanValue(show));
  // A notified write is the user's choice and holds through the next switch.
  flow->SetContextBooleanValue(hide, true, true);
  // Like kb_en_26key above, this mode would show the window again if the user had not just hidden
  // it.
  ASSERT_EQ(flow->SetMode("kb_zh_cn_pc_pinyin_26key", "zh_cn", kStage), 0);
  EXPECT_TRUE(flow->GetContextBooleanValue(hide));
  EXPECT_FALSE(flow->GetContextBooleanValue(show));
}

// The priority value decides which list is used. With deny, the allow list x, y loses the denied y
// and x is left. With allow, the allow list is used, or the deny list if there is no allow list.
TEST_F(SettingsTest, ModalFiltersFromTheSystemFile) {
  struct Case {
    const char* what;
    const char* modals;
    Strings allow, deny;
  };
  // Key names match in either case, as Priority and priority show, but the value must be exactly
  // allow or deny: Allow leaves both lists empty, just like a missing priority.
  const Case cases[] = {
      {"deny removes from allow", "Priority=deny\nAllow=x\nAllow=y\nDeny=y\n", {"x"}, {}},
      {"allow without Allow uses Deny", "Priority=allow\nDeny=z\n", {}, {"z"}},
      {"allow sorts", "priority=allow\nallow=b\nallow=a\n", {"a", "b"}, {}},
      {"value compared exactly", "Priority=Allow\nAllow=x\n", {}, {}},
      {"no priority", "Allow=x\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The settings section stays empty; its header ends in a newline, so the [modals] section can
    // follow directly.
    auto flow = Load(Section("") + "[modals]\n" + c.modals);
    EXPECT_EQ(flow->Strs(t_context_id::allow_modal), c.allow);
    EXPECT_EQ(flow->Strs(t_context_id::deny_modal), c.deny);
  }
}

// A mode and language pair counts only if the engine supports it. An unsupported default is
// replaced by the next layer's, and an unsupported last pair is dropped rather than replaced.
TEST_F(SettingsTest, StartModeFallsBackToSupportedPairs) {
  engine_.information["modes"] = std::string("[modes]\na=") + kPinyin + "\nb=" + kEnglish + "\n";
  engine_.modals["kb_zh_cn_pc_pinyin_26key@zh_cn"] = kPinyin;
  engine_.modals["kb_en_26key@en_us"] = kEnglish;
  const std::string system = Section(
      "default.mode=kb_zh_cn_pc_pinyin_26key\ndefault.language=zh_cn\n"
      "default.last.mode=nope\ndefault.last.language=zh_cn\n");

  // The user's unsupported default gives way to the system's, which the user file then keeps.
  auto flow = Load(system, Section("default.mode=gone\ndefault.language=xx\n"));
  EXPECT_EQ(flow->Str(t_context_id::config_default_mode), "kb_zh_cn_pc_pinyin_26key");
  EXPECT_EQ(flow->Str(t_context_id::current_mode), "kb_zh_cn_pc_pinyin_26key");
  EXPECT_EQ(flow->Str(t_context_id::current_language), "zh_cn");
  EXPECT_FALSE(flow->HasContextValue(t_context_id::config_last_mode)) << "unsupported last pair";
  CSimpleIniA user(true, true, false);
  ASSERT_GE(user.LoadFile(UserPath().c_str()), 0);
  // The file was loaded with default.mode=gone, so the load has written the replacement back
  // without any setter being called.
  EXPECT_STREQ(user.GetValue("KEYFLOW_SETTING", "default.mode", ""), "kb_zh_cn_pc_pinyin_26key");

  // A supported last pair distinct from the default becomes the current mode.
  std::filesystem::remove_all(home_);
  // The user file was removed because it now holds the default saved above. With only a last pair
  // in the system file, that pair is the current mode.
  flow = Load(Section("default.last.mode=kb_en_26key\ndefault.last.language=en_us\n"));
  EXPECT_EQ(flow->Str(t_context_id::current_mode), "kb_en_26key");
  EXPECT_EQ(flow->Str(t_context_id::current_language), "en_us");
}

// Loads the shipped file and an empty section with the same identity and compares the config_
// values, so a changed default has to be changed in both the code and the shipped file.
TEST_F(SettingsTest, ShippedFileHoldsTheDocumentedDefaults) {
  const std::string shipped = std::string(std::getenv("VEXA_SOURCE_DIR")) + "/data/etc/keyflow.ini";
  const std::string text = testing::ReadFile(shipped);
  // ReadFile returns an empty text for an unreadable file. Without this stop, two empty
  // configurations would be compared and would agree.
  ASSERT_FALSE(text.empty());
  // With the uid "other" and no comment, neither load gets a user file that could blur the
  // comparison.
  auto with_shipped = Load(text, {}, "other", "");
  ASSERT_EQ(result_, 0);
  auto with_nothing = Load(Section(""), {}, "other", "");
  size_t checked = 0;
  for (int id = 7; id <= 109; ++id) {
    const char* name = ContextID2Name(static_cast<Id>(id));
    // Ids without a name give a null pointer, which has to be ruled out before a string is made
    // from it. The rfind from position 0 is a prefix test.
    if (name == nullptr || std::string(name).rfind("config_", 0) != 0) continue;
    EXPECT_EQ(Text(*with_shipped, name), Text(*with_nothing, name)) << name;
    ++checked;
  }
  // The loop covers 103 ids, 7 to 109, so at most three may be skipped. Otherwise a renamed prefix
  // could leave nothing compared and still pass.
  EXPECT_GE(checked, 100u);
}

TEST_F(SettingsTest, PluginPathsComeOnlyFromTheSystemFile) {
  const std::string fake = dir_ + "/fake.so";
  testing::WriteFile(fake, "not a library");
  // Both plugin paths stand in the user text alone. The load must still succeed, with both
  // libraries and the operations pointer left null.
  auto flow = Load(Section(""), "[KeyboardStatusManage]\npath=" + fake +
                                    "\n[PREDICTION]\nmodule=" + fake + "\n");
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(flow->ksm_library_, nullptr);
  EXPECT_EQ(flow->prediction_library_, nullptr);
  EXPECT_EQ(flow->ksm_ops, nullptr);
}

}  // namespace
}  // namespace vexa::keyflow
