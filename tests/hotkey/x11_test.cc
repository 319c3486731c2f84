// The X11 backend on the test display (Xvfb): real grabs, keys pressed with
// XTest from a connection of the test's own.
// gtest before Xlib, whose macros (None, Bool) break its templates.
// clang-format off
#include <gtest/gtest.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include <memory>
#include <string>
#include <vector>

#include "hotkey_manager.h"
#include "press_log.h"
#include "registry.h"

namespace vexa::helper {
namespace {

using vexa::test_hotkey::PressLog;

// A bound combination pressed after a key that must not fire: when its id
// arrives, the earlier press has been seen and did not fire.
constexpr char kSentinelId[] = "sentinel";
constexpr char kSentinel[] = "Ctrl+Shift+F12";  // Ctrl+Alt+F12 switches VTs

class X11HotkeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    manager_ = new X11HotkeyManager();
    ASSERT_TRUE(manager_->init());
    ASSERT_TRUE(manager_->bind(kSentinelId, kSentinel, PressLog::record));
    keys_ = XOpenDisplay(nullptr);
    ASSERT_NE(keys_, nullptr);
    focus_window();
  }
  // A focused window of the test's own takes every key nobody grabbed, as an
  // application's window does on a desktop (else they reach the root window).
  static void focus_window() {
    Window w = XCreateSimpleWindow(keys_, DefaultRootWindow(keys_), 0, 0, 10, 10, 0, 0, 0);
    XSelectInput(keys_, w, KeyPressMask | StructureNotifyMask);
    XMapWindow(keys_, w);
    XEvent event;
    do {
      XNextEvent(keys_, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(keys_, w, RevertToParent, CurrentTime);
    XSync(keys_, False);
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(manager_->cleanup());
    EXPECT_FALSE(manager_->bind("late", "F3", PressLog::record));  // after cleanup
    delete manager_;
    XCloseDisplay(keys_);
  }

  // Presses and releases the keys in order (releases in reverse).
  static void press(const std::vector<KeySym>& syms) {
    for (KeySym s : syms) XTestFakeKeyEvent(keys_, XKeysymToKeycode(keys_, s), True, CurrentTime);
    for (auto it = syms.rbegin(); it != syms.rend(); ++it) {
      XTestFakeKeyEvent(keys_, XKeysymToKeycode(keys_, *it), False, CurrentTime);
    }
    XSync(keys_, False);
  }
  static void press_sentinel() { press({XK_Control_L, XK_Shift_L, XK_F12}); }
  // The next id that fired.
  static std::string fired() {
    std::string id;
    EXPECT_TRUE(PressLog::instance().next(id));
    return id;
  }
  // True when nothing fired before the sentinel.
  static bool quiet() {
    press_sentinel();
    return fired() == kSentinelId;
  }

  static X11HotkeyManager* manager_;
  static Display* keys_;
};

X11HotkeyManager* X11HotkeyTest::manager_ = nullptr;
Display* X11HotkeyTest::keys_ = nullptr;

TEST_F(X11HotkeyTest, ParsesShortcuts) {
  int a = XKeysymToKeycode(keys_, XK_a), f5 = XKeysymToKeycode(keys_, XK_F5);
  struct {
    const char* text;
    bool ok;
    int code;
    unsigned modifiers;
  } cases[] = {
      {"Ctrl+Shift+A", true, a, ControlMask | ShiftMask},
      {"Shift+Ctrl+A", true, a, ControlMask | ShiftMask},
      {"Alt+Mod4+A", true, a, Mod1Mask | Mod4Mask},
      {"F5", true, f5, 0},
      {"Super+A", true, a, 0},  // an unknown modifier adds nothing
      {"Ctrl+", false, 0, 0},
      {"Ctrl+NoSuchKey", false, 0, 0},
      {"Ctrl+Thai_kokai", false, 0, 0},  // a keysym without a key code: never AnyKey
  };
  for (const auto& c : cases) {
    int code = -1;
    unsigned modifiers = 99;
    ASSERT_EQ(x11::parse_shortcut(c.text, code, modifiers), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(modifiers, c.modifiers) << c.text;
  }
  EXPECT_NE(XStringToKeysym("Thai_kokai"), static_cast<KeySym>(NoSymbol));
}

TEST_F(X11HotkeyTest, FiresWithNumLockButNotWithCapsLock) {
  ASSERT_TRUE(manager_->bind("shot", "Shift+Ctrl+A", PressLog::record));
  press({XK_Control_L, XK_Shift_L, XK_a});
  EXPECT_EQ(fired(), "shot");
  press({XK_Num_Lock});
  press({XK_Control_L, XK_Shift_L, XK_a});
  EXPECT_EQ(fired(), "shot");
  press({XK_Num_Lock});
  press({XK_Caps_Lock});
  press({XK_Control_L, XK_Shift_L, XK_a});
  press({XK_Caps_Lock});
  EXPECT_TRUE(quiet());
  EXPECT_FALSE(manager_->bind("bad", "Ctrl+", PressLog::record));
  std::string shortcut;
  EXPECT_FALSE(HotkeyRegistry::instance().shortcut_of("bad", shortcut));
  EXPECT_TRUE(manager_->unbind("shot", "Ctrl+Shift+A"));
  press({XK_Control_L, XK_Shift_L, XK_a});
  EXPECT_TRUE(quiet());
}

TEST_F(X11HotkeyTest, FunctionKeyAndUnknownModifier) {
  ASSERT_TRUE(manager_->bind("f5", "F5", PressLog::record));
  ASSERT_TRUE(manager_->bind("super", "Super+B", PressLog::record));
  press({XK_F5});
  EXPECT_EQ(fired(), "f5");
  press({XK_b});
  EXPECT_EQ(fired(), "super");
  EXPECT_TRUE(manager_->unbind("f5", "F5"));
  EXPECT_TRUE(manager_->unbind("super", "Super+B"));
}

int g_test_errors = 0;
int count_errors(Display*, XErrorEvent*) {
  ++g_test_errors;
  return 0;
}

TEST_F(X11HotkeyTest, RefusesACombinationAnotherClientHolds) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  Window root = DefaultRootWindow(other);
  const int d = XKeysymToKeycode(other, XK_d);
  XGrabKey(other, d, ControlMask | Mod1Mask, root, True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  EXPECT_FALSE(manager_->bind("taken", "Ctrl+Alt+D", PressLog::record));
  std::string shortcut;
  EXPECT_FALSE(HotkeyRegistry::instance().shortcut_of("taken", shortcut));
  // An X error after the grab test ends nothing: the handler in force ignores it.
  XDestroyWindow(keys_, 0x7fffff);
  XSync(keys_, False);
  // The NumLock variant the failed bind grabbed was released: the other client gets it.
  XErrorHandler previous = XSetErrorHandler(count_errors);
  g_test_errors = 0;
  XGrabKey(other, d, ControlMask | Mod1Mask | Mod2Mask, root, True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  XSetErrorHandler(previous);
  EXPECT_EQ(g_test_errors, 0);
  XCloseDisplay(other);
}

TEST_F(X11HotkeyTest, RebindingAndSharedCombinations) {
  ASSERT_TRUE(manager_->bind("re", "Ctrl+Shift+E", PressLog::record));
  ASSERT_TRUE(manager_->bind("re", "Ctrl+Shift+R", PressLog::record));
  std::string shortcut;
  ASSERT_TRUE(HotkeyRegistry::instance().shortcut_of("re", shortcut));
  EXPECT_EQ(shortcut, "Ctrl+Shift+R");
  press({XK_Control_L, XK_Shift_L, XK_e});
  EXPECT_TRUE(quiet());
  press({XK_Control_L, XK_Shift_L, XK_r});
  EXPECT_EQ(fired(), "re");

  // One combination under two ids moves to the second; both stay listed, and
  // unbinding the first keeps the second working.
  ASSERT_TRUE(manager_->bind("first", "Ctrl+Alt+G", PressLog::record));
  ASSERT_TRUE(manager_->bind("second", "Ctrl+Alt+G", PressLog::record));
  EXPECT_TRUE(HotkeyRegistry::instance().shortcut_of("first", shortcut));
  press({XK_Control_L, XK_Alt_L, XK_g});
  EXPECT_EQ(fired(), "second");
  EXPECT_TRUE(manager_->unbind("first", "Ctrl+Alt+G"));
  press({XK_Control_L, XK_Alt_L, XK_g});
  EXPECT_EQ(fired(), "second");
  EXPECT_TRUE(manager_->unbind("second", "Ctrl+Alt+G"));
  EXPECT_TRUE(manager_->unbind("re", "Ctrl+Shift+R"));
}

}  // namespace
}  // namespace vexa::helper
