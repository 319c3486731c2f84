// The panel's events, engine-state operations and plug-ins: what the notify
// object raises for each window report, the batch and context operations and
// the custom-key handler and committer ABIs with fake plug-ins.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "inner_panel.h"
#include "inner_panel_ime_notify.h"
#include "panel_fixture.h"

namespace vexa::panel::test {
namespace {

// Gives a payload as the panel sends its text, with the terminating zero counted in the size:
// Z("ni") is 3 bytes and Z("") is 1. Strings compare by length too, so a payload without the zero
// does not match.
std::string Z(const std::string& s) { return s + '\0'; }

// Each test body runs through WithPanel on a worker thread while the test's own thread runs the UI
// loop. A failed ASSERT in a body leaves only that lambda; WithLoop still quits the loop and joins
// the worker.
class PanelEventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitUiOnce(); }

  // A panel whose isp.ini has `extra` lines, its windows created, events
  // recorded; destroyed when body returns. One identity: the process's
  // engine serves one. (`what` names the case.)
  void WithPanel(const std::string& what, const std::string& extra,
                 const std::function<void(CInnerPanel*)>& body) {
    SCOPED_TRACE(what);
    StageIm("vexa", extra);
    WithLoop([&] {
      // The ini argument can stay empty because im.module and im.name in the identity lead to the
      // isp.ini staged above. The identity has to be signed, or no panel is returned.
      IPanel* p = acquire_inner_panel("", Signed("erin#im.module=fcitx5|im.name=vexa").c_str());
      ASSERT_NE(p, nullptr);
      // Installed before the windows are created, so what creation raises lands in the log too;
      // the take() below throws it away and the body starts with an empty log.
      log.install(p);
      ASSERT_EQ(p->create_windows(), 0);
      log.take();
      body(dynamic_cast<CInnerPanel*>(p));
      destroy_inner_panel(p);
    });
  }
  static std::string Stat(IPanel* p, const std::string& key) {
    std::string v;
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. A failed read is reported and the caller gets whatever was left in v.
    EXPECT_EQ(p->acquire_engine_stat(key, v), 0);
    return v;
  }

  EventLog log;
};

TEST_F(PanelEventsTest, EveryNotificationRaisesItsEventWithItsPayload) {
  WithPanel("events", "", [&](CInnerPanel* p) {
    CInnerPanelImeNotify* n = p->notify();
    n->Commit("你好");
    n->Commit("");
    n->CreateRealWindow("status");
    n->UpdateUi("composition");
    n->ShowWindow("t9keyboard", true);
    n->ShowWindow("t9keyboard", false);
    n->BeginDragWindow("softkeyboard");
    n->EndDragWindow("softkeyboard");
    n->DragingWindow("softkeyboard");
    n->Preedit("ni");
    n->Preedit("");
    n->Close();
    // This click and the PageChanged after it have no entry in the expected list: with no
    // custom-key handler loaded they must raise no event. The twelve calls before them give the
    // twelve entries, in order.
    n->CustomKeyClick("btn_any");
    EXPECT_EQ(n->PageChanged("a", "b", "m"), 0) << "no handler";
    const std::vector<std::pair<int, std::string>> expected = {
        {IPanel::Commit, Z("你好")},
        {IPanel::Commit, Z("")},
        {IPanel::CreateRealWindow, Z("status")},
        {IPanel::UpdateUi, Z("composition")},
        {IPanel::ShowWindow, Z("t9keyboard")},
        {IPanel::HideWindow, Z("t9keyboard")},
        {IPanel::BeginDragWindow, Z("softkeyboard")},
        {IPanel::EndDragWindow, Z("softkeyboard")},
        {IPanel::DragingWindow, Z("softkeyboard")},
        {IPanel::Preedit, Z("ni")},
        {IPanel::Preedit, Z("")},
        {IPanel::Close, ""},
    };
    std::vector<std::pair<int, std::string>> got;
    // Copied into pairs because tagEvent has no comparison of its own. Close carries no bytes at
    // all, whereas an empty Commit or Preedit still carries its terminating zero.
    for (const auto& e : log.take()) got.emplace_back(e.code, e.data);
    EXPECT_EQ(got, expected);
  });
}

TEST_F(PanelEventsTest, SizeChangedIsRaisedOncePerSizeUntilWindowsAreNew) {
  WithPanel("sizes", "", [&](CInnerPanel* p) {
    CInnerPanelImeNotify* n = p->notify();
    auto sizes = [&] {
      std::vector<std::string> out;
      // take(code) empties the whole log, other codes included, so each sizes() call reports only
      // what came since the last one.
      for (const std::string& record : log.take(IPanel::SizeChanged)) {
        // A record is a 1024-byte name field followed by width and height as two 4-byte integers,
        // 1032 bytes in all. The name is read up to its first zero byte.
        EXPECT_EQ(record.size(), 1032u);
        int32_t wh[2];
        std::memcpy(wh, record.data() + 1024, sizeof wh);
        out.push_back(std::string(record.c_str()) + ":" + std::to_string(wh[0]) + "x" +
                      std::to_string(wh[1]));
      }
      return out;
    };
    // Four calls, three records: the second repeats the first and is dropped, the third differs by
    // one in height, and the fourth has a size already seen but for another window, since sizes
    // are remembered per window.
    n->SizeChanged("softkeyboard", 300, 200);
    n->SizeChanged("softkeyboard", 300, 200);
    n->SizeChanged("softkeyboard", 300, 201);
    n->SizeChanged("windownumber", 300, 200);
    EXPECT_EQ(sizes(), (std::vector<std::string>{"softkeyboard:300x200", "softkeyboard:300x201",
                                                 "windownumber:300x200"}));
    // The name field keeps 1023 characters and a terminating zero, so a 2000-character name is cut
    // and not allowed to run into the width and height.
    const std::string long_name(2000, 'w');
    n->SizeChanged(long_name.c_str(), 7, 8);
    EXPECT_EQ(sizes(), std::vector<std::string>{std::string(1023, 'w') + ":7x8"});
    // A window shown again, and windows created anew, report their size again.
    n->ShowWindow("softkeyboard", true);
    n->SizeChanged("softkeyboard", 300, 201);
    // Only the window that was shown forgets its size. This one still has 300x200 on record from
    // above, so the call raises nothing.
    n->SizeChanged("windownumber", 300, 200);
    EXPECT_EQ(sizes(), std::vector<std::string>{"softkeyboard:300x201"});
    ASSERT_EQ(p->create_windows(), 0);
    // Drops whatever creating the windows raised, so the next check sees only the call that
    // follows.
    log.take();
    n->SizeChanged("windownumber", 300, 200);
    EXPECT_EQ(sizes(), std::vector<std::string>{"windownumber:300x200"});
  });
}

TEST_F(PanelEventsTest, CloseAndShowFollowTheSwitches) {
  WithPanel("close", "[other]\nclose_directly=true\nsend_close_event=false\n", [&](CInnerPanel* p) {
    // Set here so that the check after Close can tell that closing also resets the forced state.
    ASSERT_EQ(p->rewrite_engine_stat("panel_virtualkeyboard_show_force", "true", true), 0);
    ASSERT_EQ(p->show("softkeyboard"), 0);
    ASSERT_EQ(p->check_window_shown("softkeyboard"), 0);
    log.take();
    p->notify()->Close();
    EXPECT_EQ(p->check_window_shown("softkeyboard"), -1) << "closed directly";
    EXPECT_TRUE(log.take(IPanel::Close).empty());
    EXPECT_NE(Stat(p, "panel_virtualkeyboard_show_force"), "true");

    // Keep-show: a forced soft keyboard in handwriting is shown again.
    ASSERT_EQ(p->rewrite_engine_stat("config_keep_show_softkeyboard", "true", true), 0);
    // Close has reset this flag, so it has to be set again. The case needs all three values in
    // place before the notification: keep-show, forced and the "hw" mode type.
    ASSERT_EQ(p->rewrite_engine_stat("panel_virtualkeyboard_show_force", "true", true), 0);
    ASSERT_EQ(p->rewrite_engine_stat("current_mode_type", "hw", true), 0);
    p->notify()->ShowWindow("softkeyboard", true);
    EXPECT_EQ(p->check_window_shown("softkeyboard"), 0);
    EXPECT_EQ(log.take(IPanel::ShowWindow).back(), Z("softkeyboard"));
  });
}

TEST_F(PanelEventsTest, PreloadFollowsTheMoreCandidateButtons) {
  WithPanel("preload", "", [&](CInnerPanel* p) {
    ASSERT_EQ(Stat(p, "config_preload"), "auto");
    ASSERT_EQ(p->rewrite_engine_stat("state_preload", "false", true), 0);
    p->notify()->CustomKeyClick("btn_morecand_show");
    EXPECT_EQ(Stat(p, "state_preload"), "true");
    p->notify()->CustomKeyClick("btn_morecand_show");
    EXPECT_EQ(Stat(p, "state_preload"), "true");
    p->notify()->CustomKeyClick("btn_morecand_hide");
    EXPECT_EQ(Stat(p, "state_preload"), "false");
    // With config_preload no longer "auto" the buttons must leave the state alone: it is "false"
    // from the hide click above, and a show click may not turn it to "true".
    ASSERT_EQ(p->rewrite_engine_stat("config_preload", "off", true), 0);
    p->notify()->CustomKeyClick("btn_morecand_show");
    EXPECT_EQ(Stat(p, "state_preload"), "false");
  });
}

TEST_F(PanelEventsTest, EngineStateReadsWritesAndBatches) {
  setenv("LANG", "zh_CN.UTF-8", 1);
  WithPanel("stat", "", [&](CInnerPanel* p) {
    std::string v = "untouched";
    EXPECT_EQ(p->acquire_engine_stat("runtime_env::LANG", v), 0);
    EXPECT_EQ(v, "zh_CN.UTF-8");
    // v still holds the LANG value here, so the empty string proves that it was overwritten. A
    // variable that may not be read answers 0 with empty text, not an error.
    EXPECT_EQ(p->acquire_engine_stat("runtime_env::HOME", v), 0);
    EXPECT_EQ(v, "") << "only display and locale variables are readable";

    EXPECT_EQ(p->rewrite_engine_stat("config_pagesize", "seven", true), -99);
    const std::string list = "config_skip_mode_switch_mode_ctrl_shift";
    // The last argument chooses between replacing (true) and adding (false): alpha, then beta
    // added, gives both; gamma with true then drops alpha. The checks search for the names so as
    // not to depend on how the list is joined.
    ASSERT_EQ(p->rewrite_engine_stat(list, "alpha", true), 0);
    ASSERT_EQ(p->rewrite_engine_stat(list, "beta", false), 0);
    v = Stat(p, list);
    EXPECT_NE(v.find("alpha"), std::string::npos);
    EXPECT_NE(v.find("beta"), std::string::npos);
    ASSERT_EQ(p->rewrite_engine_stat(list, "gamma", true), 0);
    EXPECT_EQ(Stat(p, list).find("alpha"), std::string::npos) << "replaced";

    IPanel::tagBatchContext writes;
    // Announces two operations, then queues exactly two. Their effects are checked only after the
    // finish call.
    ASSERT_EQ(p->rewrite_engine_stat_batch_start(writes, 2), 0);
    ASSERT_EQ(p->rewrite_engine_stat_batch(writes, "state_fullshape", "true", true), 0);
    ASSERT_EQ(p->show_batch(writes, "status"), 0);
    ASSERT_EQ(p->rewrite_engine_stat_batch_finish(writes, true), 0);
    EXPECT_EQ(Stat(p, "state_fullshape"), "true");
    EXPECT_EQ(p->check_window_shown("status"), 0);

    IPanel::tagBatchContext reads;
    std::string mode;
    // The results start at 7, so a 0 after the finish call must have been written by the batch.
    // Each operation has a result of its own, apart from the return value of the call that queues
    // it.
    int r1 = 7, r2 = 7, x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(p->acquire_engine_stat_batch_start(reads, 2), 0);
    ASSERT_EQ(p->acquire_engine_stat_batch(reads, "current_mode", mode, r1), 0);
    ASSERT_EQ(p->acquire_window_rect_batch(reads, "softkeyboard", x, y, w, h, r2), 0);
    ASSERT_EQ(p->acquire_engine_stat_batch_finish(reads), 0);
    EXPECT_EQ(mode, "kb_zh_cn_pc_pinyin_26key");
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    EXPECT_GT(w, 0);

    // Batches from callers are bounded in count and size.
    EXPECT_LT(p->acquire_engine_stat("__batch__1.a300:", v), 0);
    // 2 << 20 is 2,097,152, so the key alone is over two million bytes long.
    EXPECT_LT(p->rewrite_engine_stat("__batch__1.w1:" + std::string(2 << 20, 'x'), "", true), 0);
  });
}

TEST_F(PanelEventsTest, WindowOperationsAnswerTheirRealResults) {
  WithPanel("windows", "", [&](CInnerPanel* p) {
    EXPECT_EQ(p->page("softkeyboard", "no_such_page"), -1);
    // A failed call must leave its output argument alone, which the starting text makes visible.
    std::string page = "kept";
    EXPECT_EQ(p->acquire_window_page("no_such_window", page), -1);
    EXPECT_EQ(page, "kept");
    int x = 1, y = 2, w = 3, h = 4;
    EXPECT_EQ(p->acquire_workarea(x, y, w, h), 0);
    EXPECT_EQ(x + y + w + h, 10) << "left as they were";
    EXPECT_EQ(p->acquire_window_rect(std::string(20000, 'n'), x, y, w, h), -1);
    EXPECT_EQ(p->acquire_window_rect("softkeyboard@original", x, y, w, h), 0);
    EXPECT_EQ(p->check_window_virtual(), -1);
    EXPECT_EQ(p->touch_down("no_such_window", 1, 1), -1);

    // Each thread gets its own copy of the pixels.
    ASSERT_EQ(p->show("status"), 0);
    unsigned char* mine = nullptr;
    int size = 0;
    ASSERT_EQ(p->acquire_render_data("status", mine, w, h, size), 0);
    ASSERT_NE(mine, nullptr);
    // Taken before the other thread asks for its pixels: if both threads shared one buffer, the
    // second call could change these bytes unnoticed.
    const std::string before(reinterpret_cast<char*>(mine), size);
    unsigned char* theirs = nullptr;
    std::thread([&] {
      int tw, th, ts;
      EXPECT_EQ(p->acquire_render_data("status", theirs, tw, th, ts), 0);
    }).join();
    // Only the addresses are compared. The other thread has ended by now, so its buffer must not
    // be read through this pointer.
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mine), size), before);
  });
}

TEST_F(PanelEventsTest, PageAndModeSwitches) {
  // The soft keyboard's own page switch is the windows'; here the panel's part:
  // the switches and the page-button contexts the windows read.
  WithPanel("pages", "", [&](CInnerPanel* p) {
    // The number page comes first because it sets the return button to "disable"; the symbol page
    // below is then seen to change that value.
    EXPECT_EQ(p->mode("default_defined_number", "default_defined_number"), 0);
    EXPECT_EQ(Stat(p, "virtualkeyboard_show_with_current_mode_page"), "false");
    EXPECT_EQ(Stat(p, "panel_virtualkeyboard_page_number_button_return"), "disable");

    EXPECT_EQ(p->mode("default_defined_symbols", "default_defined_symbols"), 0);
    EXPECT_EQ(Stat(p, "panel_virtualkeyboard_page_symbol_button_lock"), "locked");
    EXPECT_NE(Stat(p, "panel_virtualkeyboard_page_number_button_return"), "disable");

    EXPECT_EQ(p->mode("default_defined_en26", "default_defined_en26"), 0);
    EXPECT_EQ(Stat(p, "current_mode"), "invalid");

    EXPECT_EQ(p->mode("kb_zh_cn_pc_pinyin_26key", "zh_cn"), 0);
    EXPECT_EQ(Stat(p, "current_mode"), "kb_zh_cn_pc_pinyin_26key");
    // A mode that does not exist is refused and the current one stays, so the read below still
    // finds the pinyin mode.
    EXPECT_NE(p->mode("kb_no_such_mode", "xx"), 0);
    EXPECT_EQ(Stat(p, "current_mode"), "kb_zh_cn_pc_pinyin_26key");
    EXPECT_EQ(p->mode("user_defined_a", "user_defined_b"), 0) << "a page, not a mode";
    EXPECT_EQ(Stat(p, "current_mode"), "kb_zh_cn_pc_pinyin_26key");
  });
}

TEST_F(PanelEventsTest, CustomKeyHandlersChainInLoadOrder) {
  FakePlugin a("libvexa-fake-panel-plugin-a.so"), b("libvexa-fake-panel-plugin-b.so");
  // The first value is the plug-in's answer to init, the second its answer to clicks and page
  // changes. A 1 there passes the call on to the next handler and a 0 ends the chain, so a lets b
  // hear everything at first.
  a.answers(0, 1);
  b.answers(0, 0);
  WithPanel("ckh", "[ckh]\nfile=/tmp/elsewhere.so\nfile=" + a.path() + "\n", [&](CInnerPanel* p) {
    // The new soft keyboard reports the mode's page first.
    EXPECT_EQ(a.log(), "a:init:" + p->panel_ini() +
                           "\na:page:26keyZhong|26keyZhong|kb_zh_cn_pc_pinyin_26key"
                           "\na:page:(null)|(null)|(null)\n")
        << "only the last [ckh] file, told when the windows exist";
    // Loaded after the windows exist, b hears only its init; the page changes that a was told of
    // are not repeated for it.
    p->load_ckh_plugin(b.path().c_str());
    EXPECT_EQ(b.log(), "b:init:" + p->panel_ini() + "\n");
    p->notify()->CustomKeyClick("btn_x");
    EXPECT_EQ(p->notify()->PageChanged("p1", "p2", "m"), 0);
    EXPECT_EQ(a.log(), "a:click:btn_x\na:page:p1|p2|m\n");
    EXPECT_EQ(b.log(), "b:click:btn_x\nb:page:p1|p2|m\n");
    a.answers(0, 0);
    p->notify()->CustomKeyClick("btn_y");
    EXPECT_EQ(a.log(), "a:click:btn_y\n");
    EXPECT_EQ(b.log(), "") << "the chain ended at a";

    // An init answer of -1 makes the panel turn the library away, so the count stays at the two
    // handlers loaded before.
    b.answers(-1, 0);
    p->load_ckh_plugin(b.path().c_str());
    EXPECT_EQ(p->ckh_plugin_count(), 2u) << "refused at init: not kept";
    p->load_ckh_plugin("/tmp/../etc/libnothing.so");
    p->load_ckh_plugin("../outside.so");
    EXPECT_EQ(p->ckh_plugin_count(), 2u) << "only libraries under the application folder";
    a.log();
    b.log();
  });
}

TEST_F(PanelEventsTest, CommitterTakesCommitsInsteadOfTheEvent) {
  FakePlugin c("libvexa-fake-panel-plugin-a.so");
  // Answers and log belong to the loaded library, which other tests in this process use as well,
  // so both are reset before the panel is built.
  c.answers(0, 0);
  c.log();
  WithPanel("committer", "[other]\ncommit_directly=true\n[committer]\npath=" + c.path() + "\n",
            [&](CInnerPanel* p) {
              EXPECT_EQ(c.log(), "a:init:" + p->panel_ini() + "\n");
              p->notify()->Commit("好");
              EXPECT_EQ(c.log(), "a:commit:好\n");
              EXPECT_TRUE(log.take(IPanel::Commit).empty()) << "not committed twice";

              c.answers(-1, 0);  // a committer that is not ready is not used
              // Creating the windows again runs the committer's init again, which is why the new
              // answer has to be set first. The log below then shows that init and no commit, and
              // the text goes out as an event.
              ASSERT_EQ(p->create_windows(), 0);
              p->notify()->Commit("好");
              EXPECT_EQ(c.log(), "a:init:" + p->panel_ini() + "\n");
              EXPECT_EQ(log.take(IPanel::Commit), std::vector<std::string>{Z("好")});
            });
  // Here no committer is configured and the event is switched off, so the text has no way out and
  // Commit must simply drop it.
  WithPanel("no_committer", "[other]\ncommit_directly=true\nsend_commit_event=false\n",
            [&](CInnerPanel* p) {
              p->notify()->Commit("好");
              EXPECT_TRUE(log.take(IPanel::Commit).empty()) << "both ways off: nowhere";
            });
}

}  // namespace
}  // namespace vexa::panel::test
