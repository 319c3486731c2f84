// A real window on a private X display: it appears at its size and place
// with its pixels, follows resizes and scale changes, hides, and never takes
// the keyboard focus from the window being typed into.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "qt_pump.h"
#include "ui_test_util.h"
#include "vexa/ui/ui_app.h"

// Xlib last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using vexa::ui::test::BuiltWindow;

using vexa::test::PumpUntil;

class X11WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CUIApp::Init(0, nullptr)); }
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // Asking about a window that is already gone is an answer, not a fault.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }
  bool Viewable(unsigned long id) {
    XWindowAttributes a;
    return id && XGetWindowAttributes(display_, id, &a) && a.map_state == IsViewable;
  }
  std::string WindowType(unsigned long id) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
    if (XGetWindowProperty(display_, id, property, 0, 1, False, XA_ATOM, &type, &format, &count,
                           &after, &data) != Success ||
        data == nullptr) {
      return "";
    }
    const Atom first = count > 0 ? *reinterpret_cast<Atom*>(data) : 0;
    XFree(data);
    char* name = first ? XGetAtomName(display_, first) : nullptr;
    std::string text = name ? name : "";
    if (name) XFree(name);
    return text;
  }
  XWindowAttributes Attributes(unsigned long id) {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, id, &a);
    return a;
  }
  Display* display_ = nullptr;
};

TEST_F(X11WindowTest, ShowsAtItsSizeWithPixelsAndLeavesTheFocus) {
  // The application being typed into holds the focus.
  const Window root = DefaultRootWindow(display_);
  const Window editor = XCreateSimpleWindow(display_, root, 500, 500, 50, 50, 0, 0, 0);
  XMapWindow(display_, editor);
  XSync(display_, False);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(editor); }));
  XSetInputFocus(display_, editor, RevertToParent, CurrentTime);
  XSync(display_, False);

  BuiltWindow w(R"(<Container bkcolor="#ff0000"/>)", {120, 40});
  ASSERT_TRUE(w.Create(nullptr, "x11_candidate", 100, 120, 0, 0));
  w.SetType(UI_WINDOW_TYPE_IME);
  w.Show(true);
  const unsigned long id = w.GetNativeId();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(id); }));
  EXPECT_EQ(Attributes(id).width, 120);
  EXPECT_EQ(Attributes(id).height, 40);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display_, id, root, 0, 0, &x, &y, &child);
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, 120);

  // Red pixels arrive once the window has painted.
  auto colour_at_centre = [&](unsigned long rgb) {
    XImage* image = XGetImage(display_, id, 60, 20, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return (pixel & 0xffffff) == rgb;
  };
  EXPECT_TRUE(PumpUntil([&] { return colour_at_centre(0xff0000); }));
  // A change repaints by itself on the next turn of the loop.
  w.GetRoot()->SetBkColor(0xff00ff00u);
  EXPECT_TRUE(PumpUntil([&] { return colour_at_centre(0x00ff00); }));

  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  EXPECT_EQ(focus, editor) << "showing the window took the focus";
  // No window manager gets to focus it: unmanaged, asking for no input, of
  // a type unmanaged windows are never focused for.
  EXPECT_TRUE(Attributes(id).override_redirect);
  XWMHints* hints = XGetWMHints(display_, id);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE((hints->flags & InputHint) && !hints->input);
  XFree(hints);
  EXPECT_EQ(WindowType(id), "_NET_WM_WINDOW_TYPE_UTILITY");

  w.ReSize({200, 30});
  EXPECT_TRUE(
      PumpUntil([&] { return Attributes(id).width == 200 && Attributes(id).height == 30; }));
  w.OnScaleChange(1.5, 1.5, true);
  EXPECT_TRUE(
      PumpUntil([&] { return Attributes(id).width == 300 && Attributes(id).height == 45; }));
  EXPECT_GT(w.GetDPIObj()->GetDPI(), 0.0);
  EXPECT_EQ(w.GetScreenRect(), CUIRect(0, 0, 1920, 1080));

  w.Show(false);
  EXPECT_TRUE(PumpUntil([&] { return !Viewable(id); }));
  XGetInputFocus(display_, &focus, &revert);
  EXPECT_EQ(focus, editor);
  XDestroyWindow(display_, editor);
}

class ClosingWindow : public BuiltWindow {
 public:
  ClosingWindow()
      : BuiltWindow(R"(<Container bkcolor="#ffffff"><Button name="close" float="true"
                         pos="0,0,40,40" bkcolor="#000000"/></Container>)",
                    {80, 40}) {}
  void Notify(tagTNotifyUI& msg) override {
    if (msg.nType == DUI_MSGTYPE_CLICK) {
      ++clicks;
      Close();  // inside the native window's own event handler
    }
  }
  int clicks = 0;
};

TEST_F(X11WindowTest, AClickThatClosesTheWindowIsSafe) {
  ClosingWindow w;
  ASSERT_TRUE(w.Create(nullptr, "x11_closing", 300, 300, 0, 0));
  w.Show(true);
  const unsigned long id = w.GetNativeId();
  ASSERT_TRUE(PumpUntil([&] { return Viewable(id); }));
  XTestFakeMotionEvent(display_, -1, 310, 310, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XFlush(display_);
  EXPECT_TRUE(PumpUntil([&] { return w.clicks == 1; }));
  EXPECT_FALSE(w.IsCreated());
  EXPECT_TRUE(PumpUntil([&] { return !Viewable(id); }));
  // The window shows again with a fresh native window.
  ASSERT_TRUE(w.Create(nullptr, "x11_closing", 300, 300, 0, 0));
  w.Show(true);
  EXPECT_TRUE(PumpUntil([&] { return Viewable(w.GetNativeId()); }));
}

}  // namespace
