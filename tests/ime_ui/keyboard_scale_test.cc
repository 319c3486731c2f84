// The soft keyboard at the desktop's scale on a real X screen, one row of a
// table per run: ctest runs this binary on screens of 1920x1080, 1280x800 and
// 3840x2160, each with QT_SCALE_FACTOR 1 and 2 (VEXA_TEST_SCREEN names the
// screen). Whatever box the front-end asks for (the one its placement
// computes: the screen's shorter side, two fifths as high), the keyboard's
// labels are drawn at the same scale as the candidate window's, the
// desktop's, and the keyboard lies inside the screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "window_pc_composition.h"

// Last: it brings in Xlib, whose macros clash with other headers.
#include "screen_fixture.h"

namespace {

using vexa::ime_ui::test::Env;
using vexa::ime_ui::test::FakeCallback;
using vexa::ime_ui::test::FakeNotify;
using vexa::ime_ui::test::Frame;
using vexa::test::PumpUntil;

class KeyboardScaleTest : public vexa::ime_ui::test::ScreenTest {};

TEST_F(KeyboardScaleTest, LabelsAtTheCandidateWindowsScaleInsideTheScreen) {
  const std::string screen = Env("VEXA_TEST_SCREEN", "");
  const size_t x_at = screen.find('x');
  ASSERT_NE(x_at, std::string::npos) << "VEXA_TEST_SCREEN says which screen this run has";
  const int sw = std::atoi(screen.c_str()), sh = std::atoi(screen.c_str() + x_at + 1);
  ASSERT_EQ(DisplayWidth(display_, DefaultScreen(display_)), sw);
  ASSERT_EQ(DisplayHeight(display_, DefaultScreen(display_)), sh);
  const double scale = Env("QT_SCALE_FACTOR", "1") == "2" ? 2.0 : 1.0;
  SCOPED_TRACE(screen + " at scale " + std::to_string(scale));

  FakeCallback callback;
  FakeNotify notify;
  callback.states[eInputState::language] = 1;
  callback.result.composition = "nihao";
  callback.result.page_size = 5;
  callback.result.candidates = {"你好", "拟好", "你", "尼", "泥"};
  auto ime = std::make_unique<CWindowIme>(vexa::ime_ui::test::WriteUiIni("scale_ui.ini"));
  ime->Init(&callback, &notify);
  ASSERT_NE(ime->CreateImeWindow(nullptr), 0);

  // The candidate window first (it shows while the keyboard does not).
  CWindowPcComposition* cands = ime->GetPcCompWnd();
  ime->Move("composition", 100, 100);
  ime->Show("composition", true);
  ime->UpdateUI(true, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(cands->GetNativeId()); }));
  EXPECT_DOUBLE_EQ(cands->GetDeviceScaleY(), scale);
  Frame(*ime, "composition", "candidates.png");

  // The keyboard, sized by the front-end's box, at the bottom of the screen.
  const int side = std::min(sw, sh);
  ime->ResizeWindow("softkeyboard", side, 2 * side / 5);
  ime->Show("softkeyboard", true);
  ime->UpdateUI(true, nullptr);
  int w = 0, h = 0;
  ime->GetSize("softkeyboard", w, h);
  ime->Move("softkeyboard", (sw - w) / 2, sh - h);
  const unsigned long id = ime->GetNativeId();
  ASSERT_TRUE(PumpUntil([&] { return Viewable(id); }));
  EXPECT_DOUBLE_EQ(ime->GetDeviceScaleY(), cands->GetDeviceScaleY())
      << "the keyboard's labels are as high as the candidate window's";
  CUIContainer* bar = ime->GetCandLayout();
  ASSERT_NE(bar, nullptr);
  ime->UpdateLayout();
  ASSERT_GT(bar->GetCount(), 0);
  const CUIRect label = bar->GetItemAt(0)->GetPos();
  EXPECT_EQ(bar->GetItemAt(0)->GetText(), "你好");
  EXPECT_NEAR(label.GetHeight() * ime->GetDeviceScaleY(), label.GetHeight() * scale, 0.01);
  // Inside the screen, as wide as the layout at that scale allows.
  EXPECT_LE(w, sw);
  EXPECT_LE(h, sh);
  const tagSIZE layout = ime->GetInitSize();
  EXPECT_EQ(w, std::min<long>(std::lround(layout.cx * scale), sw));
  EXPECT_EQ(h, std::lround(layout.cy * scale));
  XWindowAttributes a{};
  XGetWindowAttributes(display_, id, &a);
  EXPECT_NEAR(a.width, w, 1);
  EXPECT_NEAR(a.height, h, 1);
  Frame(*ime, "softkeyboard", "softkeyboard.png");
  ime.reset();
}

}  // namespace
