// The application loop on Qt (offscreen) with the signal object carrying
// window-set operations from other threads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_timer.h"
#include "vexa/ui/ui_window.h"

namespace {

using namespace std::chrono_literals;

std::thread::id g_ui_thread;

// A handler that checks it runs on the UI thread and answers from its state.
class FakeHander : public CWindowHander {
 public:
  void Init(CUICallback*, CImeNotify*) override { Check(); }
  int CreateImeWindow(const char* skin) override {
    Check();
    skin_ = skin ? skin : "(null)";
    return 1;
  }
  void ReloadSkin(const char*, bool) override { Check(); }
  int KeyDown(int vkey, int) override {
    Check();
    if (vkey == kBlockingKey) {
      entered = true;
      while (!release) std::this_thread::sleep_for(1ms);
    }
    return vkey + 1;
  }
  int KeyUp(int, int) override {
    Check();
    return 0;
  }
  bool IsVirtualWindow() override {
    Check();
    return true;
  }
  void Show(const char* name, bool show) override {
    Check();
    shown_[name] = show;
  }
  void Move(const char*, int, int) override { Check(); }
  bool TouchDown(const char*, int, int) override {
    Check();
    return true;
  }
  bool TouchUp(const char*, int, int) override {
    Check();
    return true;
  }
  bool TouchMove(const char*, int, int) override {
    Check();
    return true;
  }
  int GetRenderData(const char*, unsigned char*& pixels, int& w, int& h, int& size) override {
    Check();
    pixels = pixels_;
    w = 2;
    h = 1;
    size = sizeof(pixels_);
    return 0;
  }
  void ResizeWindow(const char*, int, int) override { Check(); }
  int SetPage(const char*, const char* page) override {
    Check();
    page_ = page;
    return 1;
  }
  void GetSize(const char*, int& w, int& h) override {
    Check();
    w = 320;
    h = 240;
  }
  void GetPosition(const char*, int& x, int& y) override {
    Check();
    x = 5;
    y = 6;
  }
  void UpdateWindow() override { Check(); }
  void SelectFocus() override { Check(); }
  const char* GetRenderName(const char*) override {
    Check();
    return nullptr;
  }
  bool IsWindowShow(const char* name) override {
    Check();
    return shown_[name];
  }
  const char* GetCurrentPage(const char*) override {
    Check();
    return page_.c_str();
  }
  void SetCustomKeySelect(const char*, const char*, bool) override { Check(); }
  void SetCaret(int, int, int, int) override { Check(); }
  void RunOnUIThread(int, void*) override {}

  static constexpr int kBlockingKey = 999;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<int> off_thread{0};
  std::string skin_;

 private:
  void Check() {
    if (std::this_thread::get_id() != g_ui_thread) ++off_thread;
  }
  std::map<std::string, bool> shown_;
  std::string page_ = "page_init";
  unsigned char pixels_[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

std::map<int, std::unique_ptr<FakeHander>> g_handers;
int g_next_id = 0;

int CreateFn(const char*) {
  g_handers[++g_next_id] = std::make_unique<FakeHander>();
  return g_next_id;
}
void ReleaseFn(int id) { g_handers.erase(id); }
CWindowHander* GetFn(int id) {
  auto it = g_handers.find(id);
  return it == g_handers.end() ? nullptr : it->second.get();
}

class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static char arg0[] = "app_test";
    static char* argv[] = {arg0, nullptr};
    ASSERT_TRUE(CUIApp::Init(1, argv));
    g_ui_thread = std::this_thread::get_id();
    CUIPlatfrom::InitSignal(&CreateFn, &ReleaseFn, &GetFn);
  }
  CUISignal* sig() { return CUIPlatfrom::GetSignal(); }
};

TEST_F(AppTest, OperationsFromAnotherThreadRunOnTheUiThreadAndCopyResults) {
  const int expected_id = g_next_id + 1;
  std::thread worker([this, expected_id] {
    // Made before the loop runs: queued, then run in order once it does.
    int id = sig()->CreateHander("ui.ini");
    EXPECT_EQ(id, expected_id);
    EXPECT_EQ(sig()->CreateImeWindow(id, nullptr), 1);
    EXPECT_EQ(sig()->KeyDown(id, 65, 0), 66);
    EXPECT_EQ(sig()->SetPage(id, "softkeyboard", "english26"), 1);
    const char* page = sig()->GetCurrentPage(id, "softkeyboard");
    ASSERT_NE(page, nullptr);
    EXPECT_STREQ(page, "english26");
    sig()->Show(id, "status", true);
    EXPECT_TRUE(sig()->IsWindowShow(id, "status"));
    int w = 0, h = 0, x = 0, y = 0;
    sig()->GetSize(id, "status", w, h);
    sig()->GetPosition(id, "status", x, y);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(320, 240));
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(5, 6));
    unsigned char* pixels = nullptr;
    int size = 0;
    EXPECT_EQ(sig()->GetRenderData(id, "softkeyboard", pixels, w, h, size), 0);
    ASSERT_EQ(size, 8);
    EXPECT_EQ(pixels[7], 8);
    EXPECT_EQ(sig()->GetRenderName(id, "softkeyboard"), nullptr);
    // An id without a handler answers defaults and leaves outputs alone.
    int untouched = 99;
    sig()->GetSize(42, "status", untouched, untouched);
    EXPECT_EQ(untouched, 99);
    EXPECT_EQ(sig()->KeyDown(42, 65, 0), 0);
    EXPECT_EQ(g_handers[id]->off_thread.load(), 0);
    sig()->ReleaseHander(id);
    CUIApp::QuitMainLoop();  // thread-safe
  });
  while (CUIApp::GetBridge().QueuedCount() == 0) std::this_thread::sleep_for(1ms);
  CUIApp::MainLoop();
  worker.join();
  EXPECT_TRUE(g_handers.empty());
  // After quit: defaults at once, from any thread.
  std::thread late([this] { EXPECT_EQ(sig()->CreateHander("ui.ini"), 0); });
  late.join();
  EXPECT_EQ(g_next_id, expected_id);
}

TEST_F(AppTest, CallsOnTheUiThreadRunInlineWithoutALoop) {
  // As a window set made on the thread that will run the loop, before it runs.
  const int id = sig()->CreateHander("ui.ini");
  ASSERT_GT(id, 0);
  EXPECT_EQ(sig()->KeyDown(id, 1, 0), 2);
  EXPECT_EQ(g_handers[id]->off_thread.load(), 0);
  sig()->ReleaseHander(id);
  EXPECT_EQ(g_handers.count(id), 0u);
}

TEST_F(AppTest, QuitWhileCallersWaitReleasesThemWithDefaults) {
  const int id = sig()->CreateHander("ui.ini");  // inline: this is the UI thread
  FakeHander* h = g_handers[id].get();
  int busy_result = 0, queued_results[2] = {-1, -1};
  std::thread controller([&] {
    // The loop before ended closed the bridge: a call made before this loop
    // takes calls again would be refused at once and never block.
    while (!CUIApp::IsLoopRunning()) std::this_thread::sleep_for(1ms);
    std::thread busy([&] { busy_result = sig()->KeyDown(id, FakeHander::kBlockingKey, 0); });
    while (!h->entered) std::this_thread::sleep_for(1ms);
    std::thread q0([&] { queued_results[0] = sig()->KeyDown(id, 1, 0); });
    std::thread q1([&] { queued_results[1] = sig()->KeyDown(id, 2, 0); });
    while (CUIApp::GetBridge().QueuedCount() < 2) std::this_thread::sleep_for(1ms);
    const auto start = std::chrono::steady_clock::now();
    CUIApp::QuitMainLoop();
    q0.join();
    q1.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    h->release = true;  // the call already running finishes with its own answer
    busy.join();
  });
  CUIApp::MainLoop();
  controller.join();
  EXPECT_EQ(queued_results[0], 0);
  EXPECT_EQ(queued_results[1], 0);
  EXPECT_EQ(busy_result, FakeHander::kBlockingKey + 1);
  sig()->ReleaseHander(id);
}

TEST_F(AppTest, MainLoopOffTheUiThreadRefusesToRun) {
  std::thread other([] {
    EXPECT_TRUE(CUIApp::Init(0, nullptr));  // already set up: the UI thread stays
    CUIApp::MainLoop();                     // would block forever if it ran
  });
  other.join();
  EXPECT_TRUE(CUIApp::GetBridge().IsUiThread());
  EXPECT_FALSE(CUIApp::IsLoopRunning());
}

TEST_F(AppTest, QuitBeforeTheLoopMakesItReturnAtOnce) {
  CUIApp::QuitMainLoop();
  CUIApp::MainLoop();  // returns without running
  EXPECT_FALSE(CUIApp::IsLoopRunning());
}

TEST_F(AppTest, RealClockTimersFireInsideTheLoop) {
  class Wnd : public CUIWindow {
   public:
    int ticks = 0;
    void OnTimer(CUIControl* control, int id) override {
      CUIWindow::OnTimer(control, id);
      if (++ticks == 3) {
        KillTimer(control, id);
        CUIApp::QuitMainLoop();
      }
    }
  } wnd;
  wnd.AttachRoot(std::make_unique<CUIControl>());
  ASSERT_GT(wnd.SetTimer(wnd.GetRoot(), 5), 0);
  struct Nested {
    bool On(tagTEventUI*) {
      CUIApp::MainLoop();  // refused: the loop runs already
      return true;
    }
  } nested;
  wnd.GetRoot()->OnEvent += MakeDelegate(&nested, &Nested::On);
  CUIApp::MainLoop();
  EXPECT_EQ(wnd.ticks, 3);
}

// A window set of one layout window, as the IME windows use the framework:
// touches from other threads become clicks handled by the message map.
class SkinWindow : public CWindowImpBase {
 public:
  std::string GetSkinFile() override { return "window_test.xml"; }
  std::string last_click;
  int clicks = 0;

 private:
  void OnClick(tagTNotifyUI& m) {
    last_click = m.pSender->GetName();
    ++clicks;
  }
  DUI_DECLARE_MESSAGE_MAP()
};

DUI_BEGIN_MESSAGE_MAP(SkinWindow, CWindowImpBase)
DUI_ON_MSGTYPE(DUI_MSGTYPE_CLICK, OnClick)
DUI_END_MESSAGE_MAP()

class WindowSet : public FakeHander {
 public:
  WindowSet() { window.Create(nullptr, "softkeyboard", 0, 0, 0, 0); }
  bool TouchDown(const char*, int x, int y) override { return window.OnButtonPress(At(x, y)); }
  bool TouchUp(const char*, int x, int y) override { return window.OnButtonRelease(At(x, y)); }
  const char* GetCurrentPage(const char*) override { return window.last_click.c_str(); }
  int KeyDown(int, int) override { return ++keys; }
  SkinWindow window;
  int keys = 0;  // UI thread only

 private:
  static tagTEventUI At(int x, int y) {
    tagTEventUI e;
    e.ptMouse = tagPOINT{x, y};
    return e;
  }
};

// Makes the signal create handlers of type `Set` on the basic skin, creates
// one (inline on the UI thread) and returns its id.
template <typename Set>
int CreateBasicSkinSet() {
  CResourceMgr::SetResourePath(
      (std::string(std::getenv("VEXA_SOURCE_DIR")) + "/tests/ui/skins/basic").c_str());
  CUIPlatfrom::InitSignal(
      [](const char*) {
        g_handers[++g_next_id] = std::make_unique<Set>();
        return g_next_id;
      },
      &ReleaseFn, &GetFn);
  return CUIPlatfrom::GetSignal()->CreateHander("ui.ini");
}

TEST_F(AppTest, TouchesFromOtherThreadsClickControlsOfABuiltWindow) {
  const int id = CreateBasicSkinSet<WindowSet>();
  auto* set = static_cast<WindowSet*>(g_handers[id].get());
  ASSERT_NE(set->window.GetRoot(), nullptr);
  constexpr int kThreads = 4, kKeys = 50;
  std::thread controller([&] {
    // Until this loop runs, the bridge may still be in the previous test's
    // quit state, where calls return their defaults at once.
    while (!CUIApp::IsLoopRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::thread> typists;
    for (int t = 0; t < kThreads; ++t) {
      typists.emplace_back([&] {
        for (int i = 0; i < kKeys; ++i) ASSERT_GT(sig()->KeyDown(id, 65, 0), 0);
      });
    }
    EXPECT_TRUE(sig()->TouchDown(id, "softkeyboard", 15, 15));
    EXPECT_TRUE(sig()->TouchUp(id, "softkeyboard", 16, 16));
    const char* clicked = sig()->GetCurrentPage(id, "softkeyboard");
    EXPECT_STREQ(clicked, "btn_close");
    for (auto& t : typists) t.join();
    CUIApp::QuitMainLoop();
  });
  CUIApp::MainLoop();
  controller.join();
  EXPECT_EQ(set->window.clicks, 1);
  EXPECT_EQ(set->keys, kThreads * kKeys);
  sig()->ReleaseHander(id);
  CUIPlatfrom::InitSignal(&CreateFn, &ReleaseFn, &GetFn);
}

// A window set whose window rectangles are those of its built window, as
// the IME windows' are.
class RectSet : public WindowSet {
 public:
  int KeyDown(int vkey, int flags) override {
    return vkey == kBlockingKey ? FakeHander::KeyDown(vkey, flags)
                                : WindowSet::KeyDown(vkey, flags);
  }
  void GetSize(const char*, int& w, int& h) override {
    const tagSIZE size = window.GetDeviceSize();
    w = static_cast<int>(size.cx), h = static_cast<int>(size.cy);
  }
  void GetPosition(const char*, int& x, int& y) override {
    const tagPOINT at = window.GetWindowPos();
    x = static_cast<int>(at.x), y = static_cast<int>(at.y);
  }
  void Move(const char*, int x, int y) override { window.MoveWindow(x, y); }
  void ResizeWindow(const char*, int w, int h) override { window.ReSize(tagSIZE{w, h}); }
};

TEST_F(AppTest, WindowRectanglesAreAnsweredWhileTheUiThreadIsBusy) {
  const int id = CreateBasicSkinSet<RectSet>();
  auto* set = static_cast<RectSet*>(g_handers[id].get());
  using Rect = std::array<int, 4>;
  auto rect = [this, id] {
    Rect r{-1, -1, -1, -1};
    sig()->GetPosition(id, "softkeyboard", r[0], r[1]);
    sig()->GetSize(id, "softkeyboard", r[2], r[3]);
    return r;
  };
  // While the UI thread is held in a call (as by a long paint), `read` runs
  // on this thread; a read that waited for the UI thread would get nothing
  // before the bridge's time-out and leave its outputs at -1.
  auto while_busy = [id, set](const std::function<void()>& read) {
    set->release = false;
    set->entered = false;
    std::thread busy(
        [id] { (void)CUIPlatfrom::GetSignal()->KeyDown(id, FakeHander::kBlockingKey, 0); });
    while (!set->entered) std::this_thread::sleep_for(1ms);
    read();
    set->release = true;
    busy.join();
  };
  std::thread controller([&] {
    while (!CUIApp::IsLoopRunning()) std::this_thread::sleep_for(1ms);
    sig()->Move(id, "softkeyboard", 12, 34);
    sig()->ResizeWindow(id, "softkeyboard", 60, 40);
    const Rect first = rect();  // read on the UI thread, after the posted operations
    EXPECT_EQ(first[0], 12);
    EXPECT_EQ(first[1], 34);
    EXPECT_GT(first[2], 0);
    while_busy([&] { EXPECT_EQ(rect(), first); });
    // The UI thread changes the window: the answers follow at once.
    sig()->ResizeWindow(id, "softkeyboard", 120, 80);
    sig()->Move(id, "softkeyboard", 56, 78);
    EXPECT_TRUE(sig()->SetPage(id, "softkeyboard", "p"));  // both have run
    Rect changed;
    while_busy([&] { changed = rect(); });
    EXPECT_EQ(changed[0], 56);
    EXPECT_EQ(changed[1], 78);
    EXPECT_EQ(changed[2], first[2] * 2);
    EXPECT_EQ(changed[3], first[3] * 2);
    // A read right after a window operation sees it done.
    sig()->Move(id, "softkeyboard", 90, 91);
    const Rect moved = rect();
    EXPECT_EQ(moved[0], 90);
    EXPECT_EQ(moved[1], 91);
    CUIApp::QuitMainLoop();
  });
  CUIApp::MainLoop();
  controller.join();
  sig()->ReleaseHander(id);
  CUIPlatfrom::InitSignal(&CreateFn, &ReleaseFn, &GetFn);
}

TEST_F(AppTest, PlatformSetUp) {
  EXPECT_TRUE(CUIPlatfrom::Init(nullptr));
  EXPECT_TRUE(CUIPlatfrom::Init("/"));
  EXPECT_FALSE(CUIPlatfrom::Init("/nonexistent/platform"));
  const std::string formats = CUIPlatfrom::GetSupportedImageFormats();
  EXPECT_NE(("," + formats + ",").find(",png,"), std::string::npos) << formats;
}

}  // namespace
