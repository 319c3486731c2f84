// The in-process panel across threads in the asynchronous key mode: a service
// thread types while the UI thread runs the soft keyboard's result timer, a
// reader thread reads and writes engine state, and other threads call the UI
// callback (results, states, voice data) as the handwriting and voice paths do. Run under
// ThreadSanitizer (label tsan); every commit must arrive whole.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "engine_ui_callback.h"
#include "hotkey_bus.h"
#include "inner_panel.h"
#include "panel_fixture.h"
#include "thread_count.h"
#include "vexa/utility/loop_host.h"

namespace vexa::panel::test {
namespace {

// Panels that never ask for windows (a remote identity that only reads and
// writes settings) start no thread of their own: their key flows' import
// watchers wait on the loop the process offers, as the panel services offer
// theirs, their hotkeys are bound only once windows exist, and engines from
// the engine service share one event thread. What the process shares comes
// with the first two identities (the second is the first on the engine service).
TEST(InnerPanelThreads, WindowlessPanelsStartNoThread) {
  InitUiOnce();
  int watches = 0;
  vexa::helper::loop_host host;
  host.host = &watches;
  host.watch = [](void* self, int, vexa::helper::loop_ready_t, void*) -> void* {
    ++*static_cast<int*>(self);
    return self;
  };
  host.unwatch = [](void*, void*) {};
  vexa::helper::set_loop_host(&host);
  constexpr int kShared = 2, kPanels = 10;
  WithLoop([&] {
    std::vector<IPanel*> panels;
    size_t shared = 0;
    for (int i = 0; i < kShared + kPanels; ++i) {
      if (i == kShared) shared = vexa::test_files::thread_count();
      const std::string uid = "windowless" + std::to_string(i) + "#im.module=fcitx5|im.name=vexa";
      IPanel* p = acquire_inner_panel("", Signed(uid).c_str());
      EXPECT_NE(p, nullptr) << uid;
      if (p == nullptr) continue;
      panels.push_back(p);
      EXPECT_EQ(p->rewrite_engine_stat("config_chinese_punctuation", "true", true), 0);
    }
    EXPECT_EQ(vexa::test_files::thread_count(), shared);
    EXPECT_EQ(watches, 1);
    for (IPanel* p : panels) destroy_inner_panel(p);
  });
  vexa::helper::set_loop_host(nullptr);
}

// A panel binds its identity's hotkeys once one of its windows shows, not
// when its windows are made (the panel services make them for every
// identity): the binding thread then lives while its call waits, one call
// however often windows show, and is joined with the panel.
TEST(InnerPanelThreads, HotkeysAreBoundOnceAWindowShows) {
  InitUiOnce();
  vexa::keyflow::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  vexa::keyflow::testing::HotkeyRecorder hotkeys;
  ASSERT_TRUE(hotkeys.ok());
  hotkeys.Hold(true);
  const std::string uid = "shown#im.module=fcitx5|im.name=vexa";
  WithLoop([&] {
    const size_t before = vexa::test_files::thread_count();
    IPanel* p = acquire_inner_panel("", Signed(uid).c_str());
    ASSERT_NE(p, nullptr);
    const size_t made = vexa::test_files::thread_count();  // with the process's import watcher
    EXPECT_EQ(p->create_windows(), 0);
    EXPECT_EQ(p->rewrite_engine_stat("config_chinese_punctuation", "true", true), 0);
    EXPECT_EQ(vexa::test_files::thread_count(), made);
    EXPECT_EQ(p->show("status"), 0);
    EXPECT_TRUE(hotkeys.WaitForCalls(1, 60000));
    // The binding thread and the process's owner watch of the hotkey service.
    EXPECT_EQ(vexa::test_files::thread_count(), made + 2);
    EXPECT_EQ(p->hide("status"), 0);
    EXPECT_EQ(p->show("status"), 0);
    destroy_inner_panel(p);
    EXPECT_EQ(vexa::test_files::thread_count_settled(before), before);
  });
  EXPECT_EQ(hotkeys.Calls(), std::vector<std::string>{uid});
  hotkeys.Hold(false);
}

TEST(InnerPanelThreads, AsynchronousTypingWithTheUiTimerAndOtherCallers) {
  InitUiOnce();
  EventLog log;
  constexpr int kRounds = 20;
  WithLoop([&] {
    IPanel* p = acquire_inner_panel("", Signed("alice#im.module=fcitx5|im.name=vexa").c_str());
    ASSERT_NE(p, nullptr);
    log.install(p);
    ASSERT_EQ(p->create_windows(), 0);
    ASSERT_EQ(p->show("softkeyboard"), 0);  // its timer collects the results
    CEngineUICallbackImpl* callback = dynamic_cast<CInnerPanel*>(p)->callback();
    std::atomic<bool> typing{true};
    std::thread reader([&] {
      while (typing) {
        std::string v;
        (void)p->acquire_engine_stat("result_composition", v);
        (void)p->rewrite_engine_stat("state_tradition", "false", true);
        (void)p->check_window_shown("softkeyboard");
      }
    });
    // Handwriting points would end the composition being typed; the
    // callback's other readers stand in for the worker's calls.
    std::thread handwriting([&] {
      tagResult r;
      while (typing) {
        (void)callback->get_results(r);
        (void)callback->get_state(eInputState::result_changed);
      }
    });
    std::thread voice([&] {
      const unsigned char chunk[16] = {};
      while (typing) (void)callback->push_voice_data(chunk, sizeof chunk, false);
    });
    for (int i = 0; i < kRounds; ++i) Type(p, "nihao ");
    typing = false;
    reader.join();
    handwriting.join();
    voice.join();
    destroy_inner_panel(p);
  });
  const std::vector<std::string> commits = log.take(IPanel::Commit);
  EXPECT_EQ(commits.size(), static_cast<size_t>(kRounds));
  for (const std::string& c : commits) EXPECT_EQ(c, std::string("你好") + '\0');
}

}  // namespace
}  // namespace vexa::panel::test
