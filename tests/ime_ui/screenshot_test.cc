// The default skin on a real X display: the soft keyboard and the status
// bar show as native windows with the pixels the framework rendered. The
// frames are written as PNG files into the test's scratch folder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <chrono>
#include <functional>
#include <thread>

#include "window_mode_switch.h"
#include "window_pc_composition.h"

// Last: it brings in Xlib, whose macros clash with other headers.
#include "screen_fixture.h"

namespace {

using vexa::ime_ui::test::FakeCallback;
using vexa::ime_ui::test::FakeNotify;
using vexa::ime_ui::test::ScratchDir;

using vexa::ime_ui::test::Frame;
using vexa::test::PumpUntil;
using ScreenshotTest = vexa::ime_ui::test::ScreenTest;

TEST_F(ScreenshotTest, SoftKeyboardAndStatusBarOfTheDefaultSkin) {
  FakeCallback callback;
  callback.states[eInputState::language] = 1;  // the status bar shows Chinese
  FakeNotify notify;
  CWindowIme ime(vexa::ime_ui::test::WriteUiIni("screenshot_ui.ini"));
  ime.Init(&callback, &notify);
  ASSERT_NE(ime.CreateImeWindow(nullptr), 0);
  ime.Move("softkeyboard", 20, 300);
  ime.Move("status", 20, 200);
  ime.Show("softkeyboard", true);
  ime.Show("status", true);
  auto* keyboard = ime.FindWindowByName("softkeyboard");
  auto* status = ime.FindWindowByName("status");
  ASSERT_TRUE(PumpUntil(
      [&] { return Viewable(keyboard->GetNativeId()) && Viewable(status->GetNativeId()); }));

  const QImage kb = Frame(ime, "softkeyboard", "softkeyboard.png");
  ASSERT_EQ(kb.width(), 960);
  ASSERT_EQ(kb.height(), 280);
  // The keyboard's background, a white key face and the blue enter key.
  CUIControl* q = ime.FindControl("py_q");
  CUIControl* enter = ime.FindControl("py_enter");
  ASSERT_NE(q, nullptr);
  ASSERT_NE(enter, nullptr);
  const CUIRect qrc = q->GetPos(), erc = enter->GetPos();
  EXPECT_EQ(kb.pixel(3, 140) & 0xffffff, 0xe8ecf1u);
  EXPECT_EQ(kb.pixel(qrc.left + 6, qrc.top + 6) & 0xffffff, 0xffffffu);
  EXPECT_EQ(kb.pixel(erc.left + 6, erc.top + 10) & 0xffffff, 0x2f80edu);
  // Some dark pixels of the key's letter.
  int ink = 0;
  for (long x = qrc.left; x < qrc.right; ++x) {
    for (long y = qrc.top; y < qrc.bottom; ++y) ink += qGray(kb.pixel(x, y)) < 128;
  }
  EXPECT_GT(ink, 10) << "the key shows its letter";
  // What the X server shows is what the framework rendered.
  EXPECT_TRUE(PumpUntil([&] {
    return ScreenPixel(keyboard->GetNativeId(), qrc.left + 6, qrc.top + 6) == 0xffffff &&
           ScreenPixel(keyboard->GetNativeId(), erc.left + 6, erc.top + 10) == 0x2f80ed;
  }));

  const QImage bar = Frame(ime, "status", "status.png");
  ASSERT_FALSE(bar.isNull());
  ASSERT_NE(status->FindControl("btn_cn"), nullptr);
  int blue = 0;
  const CUIRect crc = status->FindControl("btn_cn")->GetPos();
  for (long x = crc.left; x < crc.right; ++x) {
    for (long y = crc.top; y < crc.bottom; ++y) {
      const QRgb p = bar.pixel(x, y);
      blue += qBlue(p) > 200 && qRed(p) < 120;
    }
  }
  EXPECT_GT(blue, 10) << "the status bar shows its Chinese mark";
  EXPECT_TRUE(PumpUntil([&] {
    const unsigned long p = ScreenPixel(status->GetNativeId(), 2, 20);
    return p == (bar.pixel(2, 20) & 0xffffffu);
  }));
}

// The status bar's mode pop-up: the current mode's button selected (blue
// text) among the others, each with its icon.
TEST_F(ScreenshotTest, ModeSwitchPopup) {
  FakeCallback callback;
  FakeNotify notify;
  callback.pages = {{"kb_zh_cn_pc_pinyin_26key", {"拼音", "26keyZhong", "pinyin"}},
                    {"kb_zh_cn_touch_pinyin_9key", {"九键", "9key", "t9"}},
                    {"kb_zh_cn_stroke", {"笔画", "bihua", "nosuch"}}};
  callback.modes = {"kb_zh_cn_pc_pinyin_26key", "kb_zh_cn_touch_pinyin_9key", "kb_zh_cn_stroke"};
  CWindowIme ime(vexa::ime_ui::test::WriteUiIni("screenshot_ui.ini"));
  ime.Init(&callback, &notify);
  ASSERT_NE(ime.CreateImeWindow(nullptr), 0);
  CWindowModeSwitch popup(&ime, nullptr, nullptr);
  ASSERT_TRUE(popup.Create());
  popup.UpdateUI();
  popup.MoveWindow(40, 100);
  popup.Show(true);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(popup.GetNativeId()); }));

  unsigned char* pixels = nullptr;
  int w = 0, h = 0, size = 0;
  ASSERT_EQ(popup.CUIWindow::GetRenderData(pixels, w, h, size), 0);
  const QImage shot = QImage(pixels, w, h, w * 4, QImage::Format_ARGB32_Premultiplied).copy();
  shot.save(QString::fromStdString(ScratchDir() + "/modeswitch.png"), "PNG");
  ASSERT_EQ(popup.GetContainer()->GetCount(), 4) << "three modes and English";
  auto count = [&](const char* mode, auto&& test) {
    const CUIRect rc = popup.GetContainer()->GetItemByName(mode)->GetPos();
    int n = 0;
    for (long x = rc.left; x < rc.right; ++x) {
      for (long y = rc.top; y < rc.bottom; ++y) n += test(shot.pixel(x, y));
    }
    return n;
  };
  auto blue = [](QRgb p) { return qBlue(p) > 200 && qRed(p) < 120; };
  auto dark = [](QRgb p) { return qGray(p) < 100; };
  // The selected button: blue name and blue icon; the others: dark names.
  EXPECT_GT(count("kb_zh_cn_pc_pinyin_26key", blue), 40);
  EXPECT_GT(count("kb_zh_cn_stroke", dark), 10) << "the name in ink";
  EXPECT_GT(count("kb_en_26key", dark), 10);
  EXPECT_TRUE(PumpUntil([&] {
    const CUIRect rc = popup.GetContainer()->GetItemByName("kb_en_26key")->GetPos();
    const int x = static_cast<int>(rc.left + 2), y = static_cast<int>(rc.top + 2);
    return ScreenPixel(popup.GetNativeId(), x, y) == (shot.pixel(x, y) & 0xffffffu);
  }));
}

}  // namespace
