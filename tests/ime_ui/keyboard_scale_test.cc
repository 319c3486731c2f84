// The soft keyboard at the desktop's scale on a real X screen, one row of a
// table per run: ctest runs this binary on screens of 1920x1080, 1280x800 and
// 3840x2160, each with QT_SCALE_FACTOR 1 and 2 (VEXA_TEST_SCREEN names the
// screen). With no size asked for, the keyboard's labels are drawn at the
// same scale as the candidate window's, the desktop's, and the keyboard lies
// inside the screen; a size asked for (ResizeWindow) is the size shown. A
// label sized by its text is never squeezed, however the keyboard is scaled.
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

// Every candidate of the keyboard's bar is as wide as its text drawn upright
// at the keyboard's vertical scale (the scale its glyphs are drawn at).
void ExpectUprightChips(CWindowIme& ime) {
  CUIContainer* bar = ime.GetCandLayout();
  ASSERT_NE(bar, nullptr);
  ime.UpdateLayout();
  const double sx = ime.GetDeviceScaleX(), sy = ime.GetDeviceScaleY();
  int shown = 0;
  for (int i = 0; i < bar->GetCount(); ++i) {
    auto* chip = static_cast<CUILabel*>(bar->GetItemAt(i)->GetInterface("Label"));
    if (!chip || !chip->IsVisibleSelf()) continue;
    ++shown;
    const CUIRect padding = chip->GetTextPadding();
    const long inner = chip->GetPos().GetWidth() - padding.left - padding.right;
    EXPECT_GE(inner * sx + 1, chip->GetTextSize().cx * sy)
        << chip->GetText() << " squeezed at " << sx << " x " << sy;
  }
  EXPECT_GT(shown, 0);
}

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

  // The keyboard, at the bottom of the screen.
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
  ExpectUprightChips(*ime);

  // Sizes asked for, in pixels: the window is that size (inside the
  // screen), its layout scaled to it.
  for (const auto& [aw, ah] : {std::pair{1000, 400}, {600, 240}, {1200, 300}}) {
    SCOPED_TRACE(std::to_string(aw) + "x" + std::to_string(ah));
    ime->ResizeWindow("softkeyboard", aw, ah);
    ime->GetSize("softkeyboard", w, h);
    EXPECT_EQ(w, std::min(aw, sw));
    EXPECT_EQ(h, std::min(ah, sh));
    ASSERT_TRUE(PumpUntil([&] {
      XWindowAttributes now{};
      XGetWindowAttributes(display_, id, &now);
      return std::abs(now.width - w) <= 1 && std::abs(now.height - h) <= 1;
    }));
    ExpectUprightChips(*ime);
  }
  Frame(*ime, "softkeyboard", "softkeyboard_asked.png");
  ime.reset();
}

}  // namespace
