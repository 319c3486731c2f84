// Placement and size of the IME windows on a real X display, in one row of
// the scale table per run: ctest runs this binary with QT_SCALE_FACTOR 1 and
// 2, and unset, on a desktop of 96 and of 192 DPI (Xft.dpi, VEXA_TEST_XFT_DPI
// says which), and with QT_SCREEN_SCALE_FACTORS giving the screen 2; every run
// covers DPI awareness off and on. The front-ends place with the scale the
// windows get. A window moved to
// (x, y) lies at (x, y) in desktop pixels, the coordinates the front-ends
// send, inside the screen; it shows at the skin's size times the desktop's
// scale, applied once: Qt's own scale for every window, else CUIDpi's when
// the window set is DPI-aware.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <cstdlib>
#include <string>

#include "vexa/utility/files.h"
#include "window_pc_composition.h"
#include "window_status.h"
#include "window_symbol.h"

// Last: it brings in Xlib, whose macros clash with other headers.
#include "screen_fixture.h"

namespace {

using vexa::ime_ui::test::Env;
using vexa::ime_ui::test::FakeCallback;
using vexa::ime_ui::test::FakeNotify;
using vexa::test::PumpUntil;

class ScaleTest : public vexa::ime_ui::test::ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    callback_.states[eInputState::language] = 1;
    callback_.states[eInputState::tooltip_wnd_show] = 1;
  }
  void Open(bool aware) {
    callback_.dpi_awareness = aware;
    ime_ = std::make_unique<CWindowIme>(vexa::ime_ui::test::WriteUiIni("scale_ui.ini"));
    ime_->Init(&callback_, &notify_);
    ASSERT_NE(ime_->CreateImeWindow(nullptr), 0);
  }
  // The scale the table expects for this run.
  static double Expected(bool aware) {
    const bool qt_scaled = QtScaled();
    const bool dense = Env("VEXA_TEST_XFT_DPI", "96") == "192";
    return qt_scaled || (dense && aware) ? 2.0 : 1.0;
  }
  // Qt scales by 2: asked to, or, with none of Qt's scale variables set, on
  // a desktop of 192 DPI (the window system follows Xft.dpi as it would
  // follow QT_SCALE_FACTOR).
  static bool QtScaled() {
    // Qt's per-screen scale: the runs give Xvfb's one screen (its monitor
    // named after its output) 2, by place or by name.
    if (std::getenv("QT_SCREEN_SCALE_FACTORS") != nullptr) {
      const std::string screens = Env("QT_SCREEN_SCALE_FACTORS", "");
      return screens == "2" || screens == "screen=2";
    }
    if (std::getenv("QT_SCALE_FACTOR") == nullptr) {
      return Env("VEXA_TEST_XFT_DPI", "96") == "192";
    }
    return Env("QT_SCALE_FACTOR", "1") == "2";
  }
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Geometry OnScreen(unsigned long id) {
    Geometry g;
    XWindowAttributes a{};
    XGetWindowAttributes(display_, id, &a);
    Window child;
    XTranslateCoordinates(display_, id, DefaultRootWindow(display_), 0, 0, &g.x, &g.y, &child);
    g.width = a.width;
    g.height = a.height;
    return g;
  }
  // Waits until the window is mapped at its place, then checks its size.
  void ExpectPlaced(CUIWindow* window, int x, int y, double scale) {
    const unsigned long id = window->GetNativeId();
    const tagSIZE logical = window->GetSize();
    const int w = static_cast<int>(logical.cx * scale), h = static_cast<int>(logical.cy * scale);
    ASSERT_TRUE(PumpUntil([&] {
      const Geometry g = OnScreen(id);
      // Qt 5 places windows in whole pixels of its own: under Qt's scale
      // of 2 an odd desktop coordinate is one pixel off.
      const int slack = QtScaled() ? 1 : 0;
      return Viewable(id) && std::abs(g.x - x) <= slack && std::abs(g.y - y) <= slack &&
             std::abs(g.width - w) <= 1 && std::abs(g.height - h) <= 1;
    })) << window->GetWindowName()
        << " at " << OnScreen(id).x << "," << OnScreen(id).y << " size " << OnScreen(id).width
        << "x" << OnScreen(id).height << ", expected " << x << "," << y << " size " << w << "x"
        << h;
  }
  void ExpectInsideScreen(CUIWindow* window) {
    const unsigned long id = window->GetNativeId();
    EXPECT_TRUE(PumpUntil([&] {
      const Geometry g = OnScreen(id);
      return Viewable(id) && g.x >= 0 && g.y >= 0 && g.x + g.width <= 1920 &&
             g.y + g.height <= 1080;
    })) << window->GetWindowName();
  }
  FakeCallback callback_;
  FakeNotify notify_;
  std::unique_ptr<CWindowIme> ime_;
};

TEST_F(ScaleTest, TheDesktopReportsTheDpiOfThisRun) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const double dpr = screen->devicePixelRatio();
  const double desktop = std::max(screen->logicalDotsPerInch() / 96.0, dpr);
  const double dense = Env("VEXA_TEST_XFT_DPI", "96") == "192" ? 2.0 : 1.0;
  EXPECT_DOUBLE_EQ(dpr, ScaleTest::QtScaled() ? 2.0 : 1.0);
  EXPECT_DOUBLE_EQ(desktop, std::max(dense, dpr));
  // One scale: the front-ends, in this environment, place the windows with
  // the scale Qt gives them.
  EXPECT_DOUBLE_EQ(vexa::helper::acquire_system_scale_factor(), dpr);
}

TEST_F(ScaleTest, WindowsLieWhereMovedAtTheirScale) {
  for (bool aware : {false, true}) {
    SCOPED_TRACE(aware ? "DPI-aware" : "not DPI-aware");
    Open(aware);
    const double scale = Expected(aware);

    CWindowStatus* status = ime_->GetStatusWnd();
    ime_->Move("status", 1009, 539);
    ime_->Show("status", true);
    ExpectPlaced(status, 1009, 539, scale);

    CWindowPcComposition* cands = ime_->GetPcCompWnd();
    ime_->Move("composition", 300, 200);
    cands->Show(true);
    ExpectPlaced(cands, 300, 200, scale);
    // Near the screen's corner the window is kept on the screen.
    ime_->Move("composition", 1900, 1070);
    ExpectInsideScreen(cands);

    // With no other window of ours in the way, the picker is centred.
    cands->Show(false);
    ime_->Show("status", false);
    CWindowSymbol* picker = ime_->GetSymbolWnd();
    ime_->Show("status_symbol", true);
    ExpectInsideScreen(picker);
    const Geometry g = OnScreen(picker->GetNativeId());
    EXPECT_NEAR(g.x + g.width / 2, 960, 1) << "centred on the screen";
    EXPECT_NEAR(g.y + g.height / 2, 540, 1);
    ime_.reset();
  }
}

}  // namespace
