// A fixture for the window tests on a real X display: the control plug-in
// loaded once, an X connection per test, and the pixels on screen.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <string>

#include "ime_test_util.h"
#include "qt_pump.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_resource.h"
#include "window_ime.h"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vexa::ime_ui::test {

using vexa::test::PumpUntil;

// The window's frame as the framework rendered it, saved as PNG into the
// test's scratch folder.
inline QImage Frame(CWindowIme& ime, const char* name, const std::string& file) {
  unsigned char* pixels = nullptr;
  int w = 0, h = 0, size = 0;
  if (ime.GetRenderData(name, pixels, w, h, size) == 0) return QImage();
  QImage image = QImage(pixels, w, h, w * 4, QImage::Format_ARGB32_Premultiplied).copy();
  image.save(QString::fromStdString(ScratchDir() + "/" + file), "PNG");
  return image;
}

// The status bar in Chinese with every optional button shown.
inline void ShowEveryStatusButton(FakeCallback& callback) {
  for (eInputState state :
       {eInputState::language, eInputState::fan_jian_btn_show, eInputState::symbol_btn_show,
        eInputState::virtualkeyboard_btn_show, eInputState::punctuation_switch_enabled,
        eInputState::tradition_switch_enabled, eInputState::language_switchable}) {
    callback.states[state] = 1;
  }
}

class ScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(StartUi()); }
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }
  bool Viewable(unsigned long id) {
    XWindowAttributes a;
    return id && XGetWindowAttributes(display_, id, &a) && a.map_state == IsViewable;
  }
  // The native window's pixel at (x, y), 0xRRGGBB.
  unsigned long ScreenPixel(unsigned long id, int x, int y) {
    XImage* image = XGetImage(display_, id, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xffffffffu;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
  }
  Display* display_ = nullptr;
};

}  // namespace vexa::ime_ui::test
