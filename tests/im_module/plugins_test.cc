// The keystroke-simulator and multi-monitor modules against a real X server
// (the display fixture): monitors set through RandR, and a key click that has
// to reach a window of the test.
// GoogleTest before Xlib, whose macros (None, Bool, ...) clash with it.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include "vexa/im_module/plugins.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <poll.h>

#include <string>
#include <vector>

#include "two_monitors.h"
#include "vexa/utility/key.h"

namespace {

// Opens the module at path and calls its exported loader function to get the function table. The
// handle is deliberately kept open, since closing it could unmap the code the table points to. A
// failed dlopen or a missing symbol gives nullptr, which the callers assert on.
template <typename Table>
Table* Load(const char* path, const char* symbol) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  if (handle == nullptr) return nullptr;
  auto loader = reinterpret_cast<Table* (*)()>(dlsym(handle, symbol));
  return loader != nullptr ? loader() : nullptr;
}

// A return code with the rectangle that query reads and overwrites in place. The defaulted
// comparison covers all five fields, so a case also checks the values that must stay unchanged.
struct Answer {
  int ret, x, y, w, h;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << a.ret << " " << a.x << "," << a.y << " " << a.w << "x" << a.h;
}

TEST(MultiMonitorModule, AnswersFromRandrMonitors) {
  vexa::test::TwoMonitors monitors(/*right_primary=*/false);
  ASSERT_TRUE(monitors.ok());
  auto* mm =
      Load<vexa_module_multi_monitor>(MULTI_MONITOR_MODULE, vexa::im_module::kMultiMonitorLoader);
  ASSERT_NE(mm, nullptr);
  EXPECT_EQ(mm->init("frontend.ini"), 0);
  // Two 960x1080 monitors side by side. For code 2 the rectangle at 950 with width 40 has 30 of
  // its columns past x=960, yet the left monitor is expected: the corner decides, and overlap
  // counts only when the corner is off screen. Code 5 keeps x,y and fills in the size, or 0x0 at
  // 3000, beyond both monitors. The unknown code 9 leaves the rectangle alone.
  struct Case {
    int code;
    Answer in, out;
  } cases[] = {
      {1, {0, 0, 0, 0, 0}, {0, 0, 0, 960, 1080}},
      {2, {0, 1000, 500, 10, 20}, {0, 960, 0, 960, 1080}},
      {2, {0, 100, 100, 0, 0}, {0, 0, 0, 960, 1080}},
      {2, {0, 950, 100, 40, 20}, {0, 0, 0, 960, 1080}},
      {2, {0, -50, 100, 100, 20}, {0, 0, 0, 960, 1080}},  // mostly off screen: the overlap
      {5, {0, 1500, 100, 0, 0}, {0, 1500, 100, 960, 1080}},
      {5, {0, 3000, 100, 7, 7}, {-3, 3000, 100, 0, 0}},
      {9, {0, 1, 2, 3, 4}, {-1, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    Answer a = c.in;
    uint64_t reserved = 0;
    a.ret = mm->query(c.code, &a.x, &a.y, &a.w, &a.h, &reserved);
    // Failures are compared only as zero or nonzero: any nonzero result takes the expected value,
    // while an unexpected 0 stays 0 and fails the case.
    if (c.out.ret != 0) a.ret = a.ret != 0 ? c.out.ret : 0;
    EXPECT_EQ(a, c.out) << "code " << c.code << " at " << c.in.x << "," << c.in.y;
  }
}

// A mapped window of the test with the input focus.
class FocusWindow {
 public:
  FocusWindow() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 100, 100, 0, 0, 0);
    // Selected before mapping, or the MapNotify awaited below could be missed.
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    // X rejects focus on a window that is not viewable, so wait until it is mapped.
    do XWindowEvent(display_, window_, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    // Makes the server process the focus request before any key is simulated.
    XSync(display_, False);
  }
  ~FocusWindow() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  KeyCode Code(KeySym symbol) const { return XKeysymToKeycode(display_, symbol); }

  // The next key events, "press <code>" / "release <code>"; waits for each
  // (a generous safety net ends the wait when nothing comes).
  std::vector<std::string> Keys(size_t count) {
    std::vector<std::string> keys;
    while (keys.size() < count) {
      // Events may already sit in Xlib's queue, where poll on the socket would not see them, so
      // the queue is checked first.
      if (XPending(display_) == 0) {
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        // A timeout returns a short list, so the caller's comparison fails instead of hanging.
        if (poll(&fd, 1, 30000) <= 0) break;
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyPress || event.type == KeyRelease) {
        keys.push_back(std::string(event.type == KeyPress ? "press " : "release ") +
                       std::to_string(event.xkey.keycode));
      }
    }
    return keys;
  }

 private:
  Display* display_;
  Window window_ = 0;
};

TEST(KeystrokeSimulatorModule, KeyClicksReachTheFocusedWindow) {
  FocusWindow window;
  ASSERT_TRUE(window.ok());
  auto* ks = Load<vexa_module_keystroke_simulator>(KEYSTROKE_SIMULATOR_MODULE,
                                                   vexa::im_module::kKeystrokeSimulatorLoader);
  ASSERT_NE(ks, nullptr);
  EXPECT_EQ(ks->init("frontend.ini"), 0);
  const int tab = vexa::helper::key_symbol_to_vkey(XK_Tab);
  ASSERT_EQ(ks->send_key_click(tab), 0);
  const std::string code = std::to_string(window.Code(XK_Tab));
  // Takes exactly the two Tab events, so the next read begins with the Shift press.
  EXPECT_EQ(window.Keys(2), (std::vector<std::string>{"press " + code, "release " + code}));
  ASSERT_EQ(ks->send_key_click(vexa::helper::set_shift_down('A')), 0);
  const std::string a = std::to_string(window.Code(XK_a));
  const std::string shift = std::to_string(window.Code(XK_Shift_L));
  EXPECT_EQ(window.Keys(4), (std::vector<std::string>{"press " + shift, "press " + a,
                                                      "release " + a, "release " + shift}));
  EXPECT_NE(ks->send_key_click(0), 0);
  EXPECT_NE(ks->send_key_click(255), 0);  // no key symbol
}

}  // namespace
