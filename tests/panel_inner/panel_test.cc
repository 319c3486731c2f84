// The in-process panel with its real parts: the key flow, the pinyin engine
// module and the IME windows on the default skin, headless. The test body runs
// on a worker thread as a panel service's thread does; this thread runs the UI.
#include <gtest/gtest.h>

#include "engine_ui_callback.h"
#include "inner_panel.h"
#include "isp_paths.h"
#include "panel_fixture.h"

namespace vexa::panel::test {
namespace {

const std::string kAlice = "alice#im.module=fcitx5|im.name=vexa";

class InnerPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitUiOnce(); }
  void SetUp() override { isp_ = StageIm("vexa"); }

  IPanel* Acquire(const std::string& identity, const std::string& ini = "") {
    return acquire_inner_panel(ini.empty() ? isp_.c_str() : ini.c_str(), Signed(identity).c_str());
  }
  static std::string Stat(IPanel* panel, const std::string& key) {
    std::string value;
    EXPECT_EQ(panel->acquire_engine_stat(key, value), 0) << key;
    return value;
  }
  static CInnerPanel* Inner(IPanel* panel) { return dynamic_cast<CInnerPanel*>(panel); }

  std::string isp_;
};

TEST_F(InnerPanelTest, OnePanelPerIdentityUntilDestroyed) {
  WithLoop([&] {
    IPanel* a = Acquire(kAlice);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Acquire(kAlice), a);
    // The process's one engine serves alice; bob's panel is his own, with
    // its engine from the engine service.
    IPanel* b = Acquire("bob#im.module=fcitx5|im.name=vexa");
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(Acquire("bob#im.module=fcitx5|im.name=vexa"), b);
    EXPECT_EQ(acquire_inner_panel(isp_.c_str(), kAlice.c_str()), nullptr) << "unsigned";
    std::string forged = Signed(kAlice);
    forged.back() = forged.back() == '0' ? '1' : '0';
    EXPECT_EQ(acquire_inner_panel(isp_.c_str(), forged.c_str()), nullptr) << "bad signature";
    EXPECT_EQ(Acquire(kAlice + "|x=" + std::string(17000, 'x')), nullptr) << "over 16 KB";
    destroy_inner_panel(a);
    destroy_inner_panel(nullptr);
    EXPECT_EQ(Stat(b, "initialize_ini_panel"), isp_);
    destroy_inner_panel(b);
    IPanel* again = Acquire(kAlice);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Stat(again, "initialize_ini_panel"), isp_);
    // Settings are text: bytes that are not UTF-8 (or a zero byte) stay out.
    for (const std::string& bad : {std::string("\xff"), std::string("a\0b", 3)}) {
      EXPECT_EQ(again->rewrite_engine_stat("config_default_language", bad, true), -1);
      EXPECT_EQ(again->rewrite_engine_stat(bad, "zh_cn", true), -1);
    }
    destroy_inner_panel(again);
  });
}

TEST(IspPathsTest, NamesFromTheIdentityAndIspIniStayUnderTheApplicationFolder) {
  const std::string app = AppDir();
  const std::string dir = app + "/etc/modules/im/fcitx5/";
  struct Case {
    const char* comment;
    const char* isp;  // nullptr: refused
  };
  const Case cases[] = {
      {"im.module=fcitx5|im.name=vexa", "vexa/isp.ini"},
      {"im.name=vexa|im.module=fcitx5|x=y", "vexa/isp.ini"},
      {"im.module=fcitx5", "(ini)"},
      {"", "(ini)"},
      {"im.module=fcitx5|im.name=..", nullptr},
      {"im.module=../fcitx5|im.name=vexa", nullptr},
      {"im.module=fcitx5|im.name=a/b", nullptr},
      {"im.module=fcitx5|im.name=", nullptr},
  };
  for (const Case& c : cases) {
    tagIspPaths paths;
    const bool ok = resolve_isp_paths("/given/isp.ini", c.comment, paths);
    EXPECT_EQ(ok, c.isp != nullptr) << c.comment;
    if (!ok || c.isp == nullptr) continue;
    EXPECT_EQ(paths.isp, std::string(c.isp) == "(ini)" ? "/given/isp.ini" : dir + c.isp)
        << c.comment;
  }

  CSimpleIniA reader(true, false, false);
  reader.LoadData("[other]\nengine=/etc/passwd\nkeyflow=etc/kf.ini\n");
  tagIspPaths im;
  ASSERT_TRUE(resolve_isp_paths("", "im.module=fcitx5|im.name=vexa", im));
  resolve_engine_and_keyflow(reader, im);
  EXPECT_EQ(im.engine, dir + "vexa/ise.ini") << "outside: refused, the default instead";
  EXPECT_EQ(im.keyflow, app + "/etc/kf.ini") << "relative: under the application folder";
  CSimpleIniA empty(true, false, false);
  tagIspPaths given;
  ASSERT_TRUE(resolve_isp_paths("/given/isp.ini", "", given));
  resolve_engine_and_keyflow(empty, given);
  EXPECT_EQ(given.engine + given.keyflow, "") << "no defaults without an input method";

  std::string lib;
  EXPECT_TRUE(resolve_plugin_path("lib/x.so", lib));
  EXPECT_EQ(lib, app + "/lib/x.so");
  EXPECT_TRUE(resolve_plugin_path(app + "/lib/x.so", lib));
  for (const char* outside : {"/usr/lib/x.so", "../x.so", "lib/../../x.so", ""}) {
    EXPECT_FALSE(resolve_plugin_path(outside, lib)) << outside;
  }
}

TEST_F(InnerPanelTest, ConstructionSetsTheSessionContextsAndRefusesUnreadableIni) {
  const std::string dir = AppDir() + "/etc/modules/im/fcitx5/";
  StageIm("vexa", "[other]\nconfigurer=/usr/bin/vexa-settings\n");
  WithLoop([&] {
    IPanel* p = Acquire(kAlice, AppDir() + "/ignored.ini");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Stat(p, "initialize_ini_panel"), dir + "vexa/isp.ini");
    EXPECT_EQ(Stat(p, "initialize_ini_engine"), dir + "vexa/ise.ini");
    EXPECT_EQ(Stat(p, "initialize_ini_keyflow"), dir + "vexa/keyflow.ini");
    EXPECT_EQ(Stat(p, "initialize_configurer_executer"), "/usr/bin/vexa-settings");
    EXPECT_EQ(Stat(p, "initialize_configurer_params"),
              "--ini " + dir + "vexa/isp.ini --uid \"" + kAlice + "\"");
    destroy_inner_panel(p);
    for (const char* refused :
         {"carol#im.module=fcitx5|im.name=missing", "carol#im.module=fcitx5|im.name=.."}) {
      EXPECT_EQ(Acquire(refused), nullptr) << refused;
    }
  });
  // A panel refused for an unreadable isp.ini is not kept: a later acquire
  // builds it once the file is there.
  StageIm("missing");
  WithLoop([&] {
    IPanel* p = Acquire("carol#im.module=fcitx5|im.name=missing");
    EXPECT_NE(p, nullptr);
    destroy_inner_panel(p);
  });
}

// The in-process engine serves one identity per process: every test that
// types uses kAlice.
TEST_F(InnerPanelTest, TypingAndSpaceCommitsTheSentenceInBothKeyModes) {
  struct Case {
    const char* keys;
    const char* commit;
  } cases[] = {{"NIHAO", "你好"}, {"NISHIZHONGGUO", "你是中国"}};
  for (bool async : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.keys) + (async ? " async" : " sync"));
      StageIm("vexa", "", async);
      EventLog log;
      WithLoop([&] {
        IPanel* p = Acquire(kAlice);
        ASSERT_NE(p, nullptr);
        log.install(p);
        ASSERT_EQ(p->create_windows(), 0);
        EXPECT_EQ(Stat(p, "config_key_click_system_async"), async ? "true" : "false");
        for (char k : std::string(c.keys)) {
          EXPECT_EQ(p->key_down(k | kValid), 1) << k;
          p->key_up(k | kValid);
        }
        EXPECT_TRUE(log.take(IPanel::Commit).empty());
        EXPECT_EQ(p->key_down(32 | kValid), 1);
        p->key_up(32 | kValid);
        destroy_inner_panel(p);
      });
      EXPECT_EQ(log.take(IPanel::Commit), std::vector<std::string>{std::string(c.commit) + '\0'});
    }
  }
}

// IPanel::clear (what a front-end sends on focus out, reset and a destroyed
// input context) drops the composition: the next keys start a new one and
// nothing of the old one is ever committed.
TEST_F(InnerPanelTest, ClearDropsTheCompositionInBothKeyModes) {
  for (bool async : {true, false}) {
    SCOPED_TRACE(async ? "async" : "sync");
    StageIm("vexa", "", async);
    EventLog log;
    WithLoop([&] {
      IPanel* p = Acquire(kAlice);
      ASSERT_NE(p, nullptr);
      log.install(p);
      ASSERT_EQ(p->create_windows(), 0);
      Type(p, "NIHAO");
      EXPECT_FALSE(Stat(p, "result_composition").empty());
      EXPECT_EQ(p->clear(), 0);
      EXPECT_EQ(Stat(p, "state_flow"), "idle");
      EXPECT_TRUE(Stat(p, "result_composition").empty());
      Type(p, "WO ");
      destroy_inner_panel(p);
    });
    EXPECT_EQ(log.take(IPanel::Commit), std::vector<std::string>{std::string("我") + '\0'});
  }
}

// kCaretKey takes a caret rectangle or "" (none), answered by the panel
// itself; anything else fails.
TEST_F(InnerPanelTest, CaretKeyTakesARectangleOrNothing) {
  const struct {
    const char* value;
    bool taken;
  } cases[] = {{"600,450,2,20", true}, {"", true},          {"-1280,10,0,18", true},
               {"1,2,3", false},       {"1,2,3,4,", false}, {"1,2,3,4,5", false},
               {"a,b,c,d", false},     {"1,2,-3,4", false}, {"1,2,3,99999999999", false},
               {"1, 2,3,4x", false}};
  StageIm("vexa", "", true);
  WithLoop([&] {
    IPanel* p = Acquire(kAlice);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->create_windows(), 0);
    for (const auto& c : cases) {
      EXPECT_EQ(p->rewrite_engine_stat(kCaretKey, c.value, true) == 0, c.taken) << c.value;
    }
    destroy_inner_panel(p);
  });
}

// kCommitKeyKey commits what the key types, as typed (Escape as the control
// character the front-ends type as the key); a key that types nothing fails
// and commits nothing.
TEST_F(InnerPanelTest, CommitKeyCommitsTheKeyAsTyped) {
  constexpr int kShift = 1 << 16, kCtrl = 1 << 17, kCaps = 1 << 19;
  const struct {
    int vkey;
    const char* text;  // null: refused
  } cases[] = {{'H', "h"},
               {'H' | kShift, "H"},
               {'H' | kCaps, "H"},
               {'H' | kShift | kCaps, "h"},
               {'1', "1"},
               {'1' | kShift, "!"},
               {188 | kShift, "<"},
               {222 | kShift, "\""},
               {32 | kShift, " "},
               {32, " "},
               {13, "\n"},
               {27, "\x1b"},
               {'A' | kCtrl, nullptr},
               {37, nullptr}};
  StageIm("vexa", "", true);
  EventLog log;
  WithLoop([&] {
    IPanel* p = Acquire(kAlice);
    ASSERT_NE(p, nullptr);
    log.install(p);
    ASSERT_EQ(p->create_windows(), 0);
    for (const auto& c : cases) {
      EXPECT_EQ(p->rewrite_engine_stat(kCommitKeyKey, std::to_string(c.vkey | kValid), true) == 0,
                c.text != nullptr)
          << c.vkey;
    }
    EXPECT_NE(p->rewrite_engine_stat(kCommitKeyKey, "x", true), 0);
    destroy_inner_panel(p);
  });
  std::vector<std::string> expected;
  for (const auto& c : cases)
    if (c.text != nullptr) expected.push_back(std::string(c.text) + '\0');
  EXPECT_EQ(log.take(IPanel::Commit), expected);
}

// In the asynchronous mode the panel posts each key's result to the windows
// without waiting; a blocking window call queued behind the posts finds them
// taken and shown.
TEST_F(InnerPanelTest, AsynchronousKeysPostTheirResultsToTheWindows) {
  EventLog log;
  WithLoop([&] {
    IPanel* p = Acquire(kAlice);
    ASSERT_NE(p, nullptr);
    log.install(p);
    ASSERT_EQ(p->create_windows(), 0);
    ASSERT_EQ(p->show("softkeyboard"), 0);
    CEngineUICallbackImpl* callback = Inner(p)->callback();
    auto drained = [&] { return p->check_window_shown("softkeyboard") == 0; };
    tagResult taken;
    ASSERT_TRUE(drained());
    (void)log.take();
    EXPECT_EQ(p->key_down(41), 0) << "Select key";
    EXPECT_EQ(p->key_up(41), 0);
    ASSERT_TRUE(drained());
    EXPECT_TRUE(log.take(IPanel::UpdateUi).empty()) << "nothing to redraw";

    EXPECT_EQ(p->key_down('N' | kValid), 1);
    ASSERT_TRUE(drained());
    EXPECT_FALSE(callback->pop_last_result(taken)) << "the windows took it";
    const auto updates = log.take(IPanel::UpdateUi);
    EXPECT_NE(std::find(updates.begin(), updates.end(), std::string("softkeyboard") + '\0'),
              updates.end());
    p->key_up('N' | kValid);

    ASSERT_EQ(p->rewrite_engine_stat("state_launch_symbol_once", "true", true), 0);
    EXPECT_EQ(p->key_down('I' | kValid), 1);
    EXPECT_EQ(Stat(p, "state_launch_symbol_once"), "false");
    EXPECT_EQ(p->check_window_shown("status_symbol"), 0);
    p->key_up('I' | kValid);
    destroy_inner_panel(p);
  });
}

// After the last key's redraw nothing wakes the UI thread: no polling timer,
// no safety net left armed.
TEST_F(InnerPanelTest, AnIdleAsynchronousPanelNeverWakesTheUiThread) {
  WithLoop([&] {
    IPanel* p = Acquire(kAlice);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->create_windows(), 0);
    ASSERT_EQ(p->show("softkeyboard"), 0);
    Type(p, "nihao");
    ASSERT_EQ(p->check_window_shown("softkeyboard"), 0);  // behind the posted results
    // A window of 2 s without one wake-up. The first may still see the tail of
    // the last redraw (the toolkit's paint requests); a timer that polls, even
    // once a second, wakes the thread in every window.
    uint64_t woke = 0;
    for (int window = 0; window < 5; ++window) {
      const uint64_t before = CUIApp::GetWakeUpCount();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      woke = CUIApp::GetWakeUpCount() - before;
      if (woke == 0) break;
    }
    EXPECT_EQ(woke, 0u) << "UI-thread wake-ups in every 2 s of idling";
    Type(p, " ");
    destroy_inner_panel(p);
  });
}

// The soft keyboard follows the page the key flow names for each mode: a lone
// Shift tap goes to the English side and back, and the panel's own page
// switches land on pages of the skin.
TEST_F(InnerPanelTest, TheSoftKeyboardFollowsTheModePageAsKeysArrive) {
  for (bool async : {true, false}) {
    SCOPED_TRACE(async ? "async" : "sync");
    StageIm("vexa", "", async);
    WithLoop([&] {
      IPanel* p = Acquire(kAlice);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p->create_windows(), 0);
      ASSERT_EQ(p->show("softkeyboard"), 0);
      auto page = [&] {
        std::string name;
        EXPECT_EQ(p->acquire_window_page("softkeyboard", name), 0);
        return name;
      };
      auto shift_tap = [&] {
        p->key_down(vexa::helper::set_shift_down(16 | kValid));
        p->key_up(16 | kValid);
      };
      Type(p, "n");
      EXPECT_EQ(page(), "26keyZhong") << "the pinyin mode's page";
      Type(p, " ");
      shift_tap();
      EXPECT_EQ(Stat(p, "current_mode"), "invalid");
      EXPECT_EQ(page(), "26keyEnglish");
      shift_tap();
      EXPECT_EQ(Stat(p, "current_mode"), "kb_zh_cn_pc_pinyin_26key");
      EXPECT_EQ(page(), "26keyZhong");
      EXPECT_EQ(p->page("softkeyboard", "shuzi"), 0);
      EXPECT_EQ(page(), "shuzi");
      EXPECT_EQ(p->mode("default_defined_text", "default_defined_text"), 0);
      EXPECT_EQ(page(), "26keyZhong");
      destroy_inner_panel(p);
    });
  }
}

}  // namespace
}  // namespace vexa::panel::test
