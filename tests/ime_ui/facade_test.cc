// The facade as the panel uses it: the process is set up once from the UI
// INI, and window sets are created, driven and destroyed from a thread that
// is not the UI thread while the UI loop runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ime_test_util.h"
#include "vexa/ime_ui/ime_ui.h"
#include "vexa/ui/ui_app.h"

namespace {

using vexa::ime_ui::test::FakeCallback;
using vexa::ime_ui::test::FakeNotify;
using vexa::ime_ui::test::WriteUiIni;

// Whether the UI thread's registry holds a window set under id.
bool Registered(int id) {
  return CUIApp::GetBridge().Call<bool>(
      [id] {
        GetHanderFn get = CUIPlatfrom::GetGetFn();
        return get && get(id) != nullptr;
      },
      false);
}

// Runs body on a worker while this (the UI) thread runs the loop.
void WithLoop(const std::function<void()>& body) {
  std::thread worker([&] {
    body();
    CImeUI::QuitMainLoop();
  });
  CImeUI::MainLoop();
  worker.join();
}

TEST(ImeUiFacade, SetsUpOnceAndDrivesWindowSetsFromAnotherThread) {
  EXPECT_EQ(CreateImeUI(), nullptr) << "no window set before InitApp";
  DestroyImeUI(nullptr);
  char arg0[] = "facade_test";
  char* argv[] = {arg0, nullptr};
  // A set-up announced to other threads: CreateImeUI there waits for it
  // instead of answering null at once, and is released however it ends.
  CImeUI::AnnounceApp();
  CImeUI* failed = nullptr;
  std::thread waits_for_failure([&] { failed = CreateImeUI(); });
  CImeUI::InitApp(1, argv, "/nonexistent/ui.ini");
  waits_for_failure.join();
  EXPECT_EQ(failed, nullptr) << "a missing UI INI leaves the process uninitialised";
  // A plug-in file that loads, with a plug-in folder that is refused.
  const std::string ini = WriteUiIni("facade_ui.ini", "[plugin]\nfolder=/nonexistent/plugins\n");
  CImeUI::AnnounceApp();
  CImeUI* early = nullptr;
  std::thread waits_for_success([&] { early = CreateImeUI(); });
  CImeUI::InitApp(1, argv, ini.c_str());
  CImeUI::InitApp(1, argv, "/nonexistent/ui.ini");  // a second call changes nothing

  FakeCallback callback, other_callback;
  FakeNotify notify, other_notify;
  WithLoop([&] {
    waits_for_success.join();  // its window set is made once the loop runs
    ASSERT_NE(early, nullptr);
    EXPECT_TRUE(Registered(1));
    DestroyImeUI(early);
    CImeUI* a = CreateImeUI();
    CImeUI* b = CreateImeUI();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(Registered(2));
    EXPECT_TRUE(Registered(3));
    DestroyImeUI(a);
    EXPECT_FALSE(Registered(2));
    CImeUI* c = CreateImeUI();
    EXPECT_TRUE(Registered(4)) << "ids are never reused";

    c->Init(&callback, &notify);
    c->Init(&other_callback, &other_notify);  // ignored: the first pair stays
    EXPECT_NE(c->CreateImeWindow(nullptr), 0);
    EXPECT_GT(notify.Count("Create:softkeyboard"), 0);
    EXPECT_EQ(other_notify.Count("Create"), 0);

    c->Show("softkeyboard", true);
    c->Show("status", true);
    EXPECT_TRUE(c->IsWindowShow("softkeyboard"));
    EXPECT_TRUE(c->IsWindowShow("status"));
    int w = 0, h = 0;
    c->GetSize("softkeyboard", w, h);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 280);
    unsigned char* pixels = nullptr;
    int pw = 0, ph = 0, size = 0;
    EXPECT_NE(c->GetRenderData("status", pixels, pw, ph, size), 0);
    EXPECT_NE(pixels, nullptr);
    EXPECT_EQ(size, pw * ph * 4);
    EXPECT_STREQ(c->GetCurrentPage("softkeyboard"), "26keyZhong");
    EXPECT_EQ(c->GetCurrentPage("status"), nullptr);
    EXPECT_EQ(c->KeyDown('A', 0), 1);
    EXPECT_FALSE(c->IsVirtualWindow());
    DestroyImeUI(b);
    DestroyImeUI(c);
    EXPECT_FALSE(Registered(4));
  });
  EXPECT_NE(std::find(callback.calls.begin(), callback.calls.end(), "put_char:65:down:0"),
            callback.calls.end());
  EXPECT_TRUE(other_callback.calls.empty());
}

}  // namespace
