// The in-process panel across threads in the asynchronous key mode: a service
// thread types while the UI thread runs the soft keyboard's result timer, a
// reader thread reads and writes engine state, and other threads call the UI
// callback (results, states, voice data) as the handwriting and voice paths do. Run under
// ThreadSanitizer (label tsan); every commit must arrive whole.
#include <gtest/gtest.h>

#include <atomic>

#include "engine_ui_callback.h"
#include "inner_panel.h"
#include "panel_fixture.h"

namespace vexa::panel::test {
namespace {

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
