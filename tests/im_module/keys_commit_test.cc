// Key filter and commit pipeline of the input-method module base.
#include <cstring>

#include "test_module.h"
#include "vexa/im/pressed_keys.h"
#include "vexa/utility/key.h"
#include "vexa/utility/strings.h"

namespace im_test {
namespace {

using vexa::helper::key_symbol_to_vkey;

// Tests of the key filter and of OnCommit run a TestModule against a recorded panel and the shared
// TestPlugins state. SetUp clears that state before a test; Make then writes an ini, reloads the
// module from it and hands it over ready for keys or text. Results are read back from the module's
// lists (commits, forwarded, after_fake), the panel's log and the plugins' click list.
class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlugins();
    // Under "wayland" a control is forwarded even where the ini says not to, so a value inherited
    // from the desktop running the tests would turn expected clicks into forwards.
    unsetenv("XDG_SESSION_TYPE");
  }
  std::unique_ptr<TestModule> Make(const std::string& module_section) {
    auto m = std::make_unique<TestModule>(FrontendIni("[module]\n" + module_section));
    m->Reload(true, false, true);
    EXPECT_TRUE(m->IsReloaded());
    // Empties the log, so that later size checks count just the calls the test itself causes.
    m->panel()->TakeLog();
    return m;
  }
};

TEST_F(KeysTest, FilterAnswersTwoForIgnoredKeysAndPassesPanelAnswersOn) {
  // Each option covers three raw codes: 17, 162 and 163 for IgnoreControl, 16, 160 and 161 for
  // IgnoreShift. An ignored key answers 2 whatever the panel would say; for other keys the panel's
  // answer comes back unchanged, negative values included.
  struct Case {
    const char* ini;
    int raw;
    int panel_answer;
    int expected;
  } cases[] = {
      {"IgnoreControl=true", 17, 1, 2},
      {"IgnoreControl=true", 162, 1, 2},
      {"IgnoreControl=true", 163, 0, 2},
      {"IgnoreControl=true", 16, 1, 1},
      {"IgnoreControl=false", 162, 1, 1},
      {"IgnoreShift=true", 16, 0, 2},
      {"IgnoreShift=true", 160, 1, 2},
      {"IgnoreShift=true", 161, 1, 2},
      {"IgnoreShift=true", 17, 0, 0},
      {"IgnoreShift=false", 160, 0, 0},
      {"", 65, 2, 2},
      {"", 65, -1, -1},
      {"IgnoreControl=true\nIgnoreShift=true", 65, 1, 1},
  };
  for (const Case& c : cases) {
    auto m = Make(c.ini);
    m->panel()->key_result = c.panel_answer;
    // The control modifier is set on every key here, so the filter has to find the raw code
    // beneath it. A held control does not make another key ignored: 65 still gets the panel's 1
    // with both options on.
    const int vkey = vexa::helper::set_ctrl_down(c.raw);
    EXPECT_EQ(m->OnKeyDown(vkey), c.expected) << c.ini << " " << c.raw;
    EXPECT_EQ(m->OnKeyUp(vkey), c.expected) << c.ini << " " << c.raw;
    // An answer of 2 can also come from the panel, as in the row with panel answer 2. Ignored rows
    // therefore use a panel answer of 0 or 1, and the log settles it: no entry for an ignored key,
    // two for one that reached the panel, down and up.
    const bool ignored = c.expected == 2 && c.panel_answer != 2;
    EXPECT_EQ(m->panel()->TakeLog().size(), ignored ? 0u : 2u) << c.ini << " " << c.raw;
  }
}

TEST_F(KeysTest, WithoutPanelTheModuleStaysNotReloadedAndKeysAnswerZero) {
  auto m = std::make_unique<TestModule>(FrontendIni("[module]\n"), "refuse");
  m->Reload(true, false, true);
  EXPECT_FALSE(m->IsReloaded());
  EXPECT_EQ(m->OnKeyDown('A'), 0);
  EXPECT_EQ(m->OnKeyUp('A'), 0);
  // With no panel behind them these calls must simply return. OnCommit is different: its text goes
  // to the application, not to the panel, so "ok" still arrives.
  m->ShowUI();
  m->HideUI(true);
  m->Save();
  m->OnShowWindow("composition");
  m->OnSizeChanged("status", 10, 10);
  m->OnCommit("ok");
  EXPECT_EQ(m->commits, std::vector<std::string>{"ok"});
}

TEST_F(KeysTest, CommitTable) {
  const int tab = key_symbol_to_vkey(0xff09);
  const int ret = key_symbol_to_vkey(0xff0d);
  struct Case {
    const char* name;
    std::string ini;
    bool simulator;      // frontend.ini names the keystroke simulator
    // 0 means the application took the key, and the rest of the text follows in the same call.
    // With -1 the simulator is tried next, so the key shows up in both forwarded and clicks.
    int forward_result;  // ForwardKeySync's answer
    const char* text;
    std::vector<std::string> commits;
    std::vector<int> clicks;
    std::vector<int> forwarded;
    const char* left;  // what waits in the buffer
    // True while a simulated click is outstanding. The buffer may be empty even then, as after a
    // lone tab.
    bool fake;
  } cases[] = {
      {"simulator", "", true, -1, "ab\tc", {"ab"}, {tab}, {}, "c", true},
      {"forward sync",
       "TryUseForwardKeySync=true",
       true,
       0,
       "ab\tc",
       {"ab", "c"},
       {},
       {tab},
       "",
       false},
      {"forward fails, simulator",
       "TryUseForwardKeySync=true",
       true,
       -1,
       "ab\tc",
       {"ab"},
       {tab},
       {tab},
       "c",
       true},
      {"neither", "", false, -1, "ab\tc\nd", {"ab", "c", "d"}, {}, {}, "", false},
      {"tab as text", "TabAsText=true", true, -1, "ab\tc", {"ab\tc"}, {}, {}, "", false},
      {"return as text",
       "ReturnAsText=true",
       true,
       -1,
       "a\nb\r\tc",
       {"a\nb\r"},
       {tab},
       {},
       "c",
       true},
      {"return clicked", "", true, -1, "a\nb", {"a"}, {ret}, {}, "b", true},
      {"only a control", "", true, -1, "\t", {}, {tab}, {}, "", true},
  };
  // Text is cut at a control character. For "ab\tc", "ab" is committed first; a clicked tab then
  // leaves "c" in the buffer, while a forwarded tab lets "c" go out at once. With neither way
  // available the control is dropped and the pieces still arrive separately. A control allowed as
  // text does not cut at all.
  for (const Case& c : cases) {
    // SetUp runs once for the whole table, and the click list is shared between modules, so
    // without this a row would also see the clicks of the rows before it.
    ResetPlugins();
    auto m = std::make_unique<TestModule>(FrontendIni("[module]\n" + c.ini, c.simulator));
    m->Reload(true, false, true);
    m->forward_result = c.forward_result;
    m->OnCommit(c.text);
    EXPECT_EQ(m->commits, c.commits) << c.name;
    EXPECT_EQ(TestPlugins().clicks, c.clicks) << c.name;
    EXPECT_EQ(m->forwarded, c.forwarded) << c.name;
    EXPECT_EQ(m->buffer(), c.left) << c.name;
    EXPECT_EQ(m->fake_key(), c.fake) << c.name;
    EXPECT_EQ(m->after_fake.size(), c.clicks.size()) << c.name;
  }
}

TEST_F(KeysTest, TextWaitsForTheClickAndFlushesOnNull) {
  auto m = Make("");
  m->OnCommit("ab\tc");
  m->OnCommit("de");  // the click is outstanding: only appended
  EXPECT_EQ(m->commits, std::vector<std::string>{"ab"});
  EXPECT_EQ(m->buffer(), "cde");
  // The module has to recognise its own click when it comes back as a key, and compares raw codes
  // without modifiers.
  EXPECT_TRUE(m->IsFakeKey(vexa::helper::raw_vkey_code(key_symbol_to_vkey(0xff09))));
  EXPECT_FALSE(m->IsFakeKey('A'));
  // Null stands for the end of the wait: the buffer goes out as one commit, "c" and "de" joined,
  // and the flag is cleared.
  m->OnCommit(nullptr);
  EXPECT_EQ(m->commits, (std::vector<std::string>{"ab", "cde"}));
  EXPECT_FALSE(m->fake_key());
  m->OnCommit(nullptr);  // empty buffer: only clears the flag
  EXPECT_EQ(m->commits.size(), 2u);
}

TEST_F(KeysTest, FailingSimulatorDropsTheControlAndGoesOn) {
  auto m = Make("");
  // A negative result means no click will come back, so waiting for one would hold the text for
  // good. Both tabs are tried and dropped, and all three pieces are committed within the one call.
  TestPlugins().click_result = -5;
  m->OnCommit("a\tb\tc");
  EXPECT_EQ(m->commits, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(TestPlugins().clicks.size(), 2u);
  EXPECT_FALSE(m->fake_key());
}

TEST_F(KeysTest, WaylandForcesForwardKeySyncInMemoryOnly) {
  const std::string ini = FrontendIni("[module]\nTryUseForwardKeySync=false\n");
  const std::string before = vexa::test_files::read_file(ini);
  // Has to be set before the module is built and reloaded for the override to take effect. The
  // file says false, and comparing its content before and after shows that the override is not
  // written back.
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  TestModule m(ini);
  m.Reload(true, false, true);
  m.forward_result = 0;
  m.OnCommit("a\tb");
  EXPECT_EQ(m.commits, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.forwarded.size(), 1u);
  EXPECT_TRUE(TestPlugins().clicks.empty());
  EXPECT_EQ(vexa::test_files::read_file(ini), before);
  // The variable belongs to the process, and plain TEST cases do not pass through SetUp.
  unsetenv("XDG_SESSION_TYPE");
}

TEST_F(KeysTest, LongCjkCommitIsDeliveredWholeAndValid) {
  auto m = Make("");
  // The repeated unit is 19 bytes: five characters of 3 and one of 4. The loop stops at 2156
  // units, 40964 bytes. Delivery in fixed blocks would split characters: byte 4096 falls at offset
  // 11 of a unit, inside its fourth character.
  std::string text;
  while (text.size() < 40 * 1024) text += "汉字输入法𠀀";  // 3- and 4-byte sequences
  m->OnCommit(text.c_str());
  ASSERT_EQ(m->commits.size(), 1u);
  EXPECT_EQ(m->commits[0], text);
  EXPECT_TRUE(vexa::helper::is_valid_utf8(m->commits[0], false));
}

// A switch commits what was composed at once, or leaves it to the adapter
// (which commits it behind the keys still waiting for their answers).
TEST_F(KeysTest, SwitchCommitsTheCompositionOrHandsItToTheAdapter) {
  for (const bool held : {false, true}) {
    auto m = Make("");
    m->panel()->values["result_commit"] = "nihao";
    std::string text;
    // With a string to fill, nothing is committed and the text is handed over there; with null it
    // is committed at once.
    m->CommitOnSwitch(held ? &text : nullptr);
    EXPECT_EQ(m->commits, held ? std::vector<std::string>{} : std::vector<std::string>{"nihao"});
    EXPECT_EQ(text, held ? "nihao" : "");
  }
}

// A release counts as the panel's only after its press in the same context;
// a context that leaves forgets its keys.
TEST(PressedKeysTest, AReleaseIsThePanelsOnlyAfterItsPressInItsContext) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, int>> steps;  // 'p' press, 'f' forget, 'r' release; context 1 or 2
    bool panels;                              // the last release is the panel's
  };
  const Case cases[] = {
      {"press then release", {{'p', 1}, {'r', 1}}, true},
      {"release alone (press went to the layout)", {{'r', 1}}, false},
      {"press, switch away and back, release", {{'p', 1}, {'f', 1}, {'r', 1}}, false},
      {"released twice", {{'p', 1}, {'r', 1}, {'r', 1}}, false},
      {"pressed in another context", {{'p', 2}, {'r', 1}}, false},
      {"another context leaves", {{'p', 1}, {'f', 2}, {'r', 1}}, true},
  };
  constexpr int kControl = 17;
  for (const Case& c : cases) {
    vexa::im::CPressedKeys keys;
    bool panels = false;
    for (const auto& [step, context] : c.steps) {
      if (step == 'p') keys.Press(context, kControl);
      if (step == 'f') keys.Forget(context);
      // Overwritten by each release, so the last one decides: "released twice" yields true, then
      // false, because a release uses up its press.
      if (step == 'r') panels = keys.Release(context, kControl);
    }
    EXPECT_EQ(panels, c.panels) << c.name;
  }
  // Bounded: the oldest of too many held keys is forgotten.
  vexa::im::CPressedKeys keys;
  // Runs to kMaxKeys inclusive, one press more than fits. Code 0, the oldest, must be gone, while
  // code 1 must still be held, which shows that no more than one was dropped.
  for (int code = 0; code <= static_cast<int>(vexa::im::CPressedKeys::kMaxKeys); ++code) {
    keys.Press(1, code);
  }
  EXPECT_FALSE(keys.Release(1, 0));
  EXPECT_TRUE(keys.Release(1, 1));
}

}  // namespace
}  // namespace im_test
