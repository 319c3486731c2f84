// Typing "nihao" on a hardware keyboard through the real key flow and the
// pinyin engine module: the desktop composition window shows the
// composition and labelled Chinese candidates on a real X display. The
// frame is written as composition.png into the test's scratch folder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "ime_test_util.h"
#include "keyflow_callback.h"
#include "qt_pump.h"
#include "vexa/engine/engine_client.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_resource.h"
#include "vexa/utility/key.h"
#include "window_ime.h"
#include "window_pc_composition.h"

namespace {

namespace fs = std::filesystem;
using vexa::ime_ui::test::FakeNotify;
using vexa::ime_ui::test::KeyflowCallback;
using vexa::ime_ui::test::ScratchDir;

using vexa::test::PumpUntil;

// The real key flow over the pinyin engine module, from a private
// application folder.
class TypingScreenshot : public ::testing::Test {
 protected:
  // The order matters: the settings and the dictionary are copied into the application folder
  // first, because the engine is then opened with an ise.ini path inside that folder. The key flow
  // comes after the engine, as it is created on the engine pointer. VEXA_APP_DIR has to be set in
  // the environment.
  void SetUp() override {
    const fs::path app = std::getenv("VEXA_APP_DIR");
    fs::create_directories(app / "share/dict/pinyin");
    // Every test of the fixture runs this copy, possibly into the same folder, so existing files
    // are overwritten; a plain copy would throw on the second run.
    fs::copy(fs::path(VEXA_SOURCE_DATA) / "etc", app / "etc",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy_file(VEXA_PINYIN_DICT,
                  app / "share/dict/pinyin" / fs::path(VEXA_PINYIN_DICT).filename(),
                  fs::copy_options::overwrite_existing);
    const std::string ise = (app / "etc/modules/im/fcitx5/vexa/ise.ini").string();
    engine_ = acquire_engine(&type_, ise.c_str(), "alice#im.module=fcitx5|im.name=vexa");
    ASSERT_NE(engine_, nullptr);
    std::vector<std::string> names;
    // The call fills names, and the key flow is then built from that whole list of stages.
    vexa::keyflow::IKeyFlow::AcquireAllStageNames(names);
    flow_.reset(vexa::keyflow::IKeyFlow::CreateKeyflowByNames(names, engine_));
    ASSERT_EQ(flow_->SetMode("kb_zh_cn_pc_pinyin_26key", "zh_cn",
                             vexa::keyflow::IKeyFlow::t_mode_from::stage),
              0);
    // Type sends its keys back to back with no pause, so the throttle on repeated keys is turned
    // off before any typing.
    flow_->SetContextBooleanValue(vexa::keyflow::t_context_id::config_repeat_key_throttle_enable,
                                  false, true);
    ASSERT_TRUE(vexa::ime_ui::test::StartUi());
  }
  // The key flow goes first because it was created on engine_. GoogleTest also calls TearDown
  // after a fatal failure in SetUp, so engine_ may still be null here.
  void TearDown() override {
    flow_.reset();
    if (engine_) destroy_engine(type_, engine_);
  }
  // Sends one key down and one key up per character. Characters must be plain ASCII, as each is
  // ORed with the key-state flag as an integer: 'N' goes out as 0x4E plus the flag. Letters are
  // given in upper case, and the composition still comes out in lower case.
  static void Type(CWindowIme& ime, const std::string& keys) {
    for (char c : keys) {
      const int vk = c | vexa::helper::kKeyStateValid;
      ime.KeyDown(vk, 0);
      ime.KeyUp(vk, 0);
    }
  }
  // acquire_engine receives the address of this pointer, and TearDown hands the same variable to
  // destroy_engine, so it has to live as long as the engine.
  const char* type_ = "ini";
  is::engine::IEngine* engine_ = nullptr;
  std::unique_ptr<vexa::keyflow::IKeyFlow> flow_;
};

TEST_F(TypingScreenshot, CompositionWindowWhileTypingNihao) {
  KeyflowCallback callback(flow_.get());
  FakeNotify notify;
  {
    // The inner block destroys the window set before callback and notify, whose addresses Init
    // receives, and before TearDown releases the key flow.
    CWindowIme ime(vexa::ime_ui::test::WriteUiIni("typing_ui.ini"));
    ime.Init(&callback, &notify);
    ASSERT_NE(ime.CreateImeWindow(nullptr), 0);
    // The desktop composition window stays hidden while the soft keyboard shows, so the keyboard
    // is hidden first.
    ime.Show("softkeyboard", false);
    ime.Show("composition", true);
    ime.Move("composition", 200, 200);
    Type(ime, "NIHAO");
    CWindowPcComposition* win = ime.GetPcCompWnd();
    ASSERT_TRUE(win->IsShow());
    // The engine splits the five letters into the syllables ni and hao and puts an apostrophe
    // between them.
    EXPECT_EQ(win->FindControl("compositionl")->GetText(), "ni'hao");
    ASSERT_GT(win->GetCandRow()->GetCount(), 0);
    EXPECT_EQ(win->GetCandRow()->GetItemAt(0)->GetText(), "1.你好");
    // The native window appears only as events are processed, so the test pumps until there is an
    // id instead of checking once.
    ASSERT_TRUE(PumpUntil([&] { return win->GetNativeId() != 0; }));

    unsigned char* pixels = nullptr;
    int w = 0, h = 0, size = 0;
    ASSERT_NE(ime.GetRenderData("composition", pixels, w, h, size), 0);
    // A QImage built on a foreign buffer does not own it. The copy gives frame its own pixels,
    // which are still read below after further calls on the window. Each row is w * 4 bytes, four
    // per pixel.
    const QImage frame = QImage(pixels, w, h, w * 4, QImage::Format_ARGB32_Premultiplied).copy();
    frame.save(QString::fromStdString(ScratchDir() + "/composition.png"), "PNG");
    // The first candidate's glyphs leave dark pixels inside its item.
    win->UpdateLayout();
    const CUIRect rc = win->GetCandRow()->GetItemAt(0)->GetPos();
    int ink = 0;
    for (long x = rc.left; x < rc.right; ++x) {
      // Each comparison adds 0 or 1, so ink is a pixel count: a black pixel (grey 0) adds 1 and a
      // white one (grey 255) adds nothing. The right and bottom edges are exclusive.
      for (long y = rc.top; y < rc.bottom; ++y) ink += qGray(frame.pixel(x, y)) < 180;
    }
    EXPECT_GT(ink, 40) << "the candidate shows Chinese characters";
    EXPECT_GT(w, rc.right) << "the window covers its candidates";
    EXPECT_GT(notify.Count("Size:composition"), 0);
  }
}

// The soft keyboard's more-candidates page for "nihao": it fetches engine
// pages to fill its grid, and then highlights exactly one candidate, the one
// space commits (你好).
TEST_F(TypingScreenshot, TheGridHighlightsTheCandidateSpaceCommits) {
  KeyflowCallback callback(flow_.get());
  FakeNotify notify;
  {
    CWindowIme ime(vexa::ime_ui::test::WriteUiIni("typing_ui.ini"));
    ime.Init(&callback, &notify);
    ASSERT_NE(ime.CreateImeWindow(nullptr), 0);
    ime.Move("softkeyboard", 100, 300);
    ime.Show("softkeyboard", true);
    Type(ime, "NIHAO");
    // The page is opened after typing, so it has to fill itself from a composition that already
    // exists.
    ASSERT_TRUE(ime.DoSetPage("page_morecand"));
    CUIContainer* grid = ime.GetMoreCandGrid();
    ASSERT_NE(grid, nullptr);
    ASSERT_GT(ime.m_nMaxPage, 0) << "the grid holds more than one engine page";
    std::vector<std::string> highlighted;
    for (int i = 0; i < grid->GetCount(); ++i) {
      // The null check passes over grid items without the Option interface. Hidden cells are
      // passed over too, so a selection left on one is not counted.
      auto* item = static_cast<CUIOption*>(grid->GetItemAt(i)->GetInterface("Option"));
      if (item && item->IsVisibleSelf() && item->IsSelected()) {
        highlighted.push_back(item->GetText());
      }
    }
    // Comparing the whole list fails on no highlight, on a second highlight and on the wrong
    // candidate alike. The grid text has no "1." label, unlike the desktop window.
    EXPECT_EQ(highlighted, std::vector<std::string>{"你好"});
    ASSERT_TRUE(PumpUntil([&] { return ime.GetNativeId() != 0; }));
    unsigned char* pixels = nullptr;
    int w = 0, h = 0, size = 0;
    ime.Paint();
    ASSERT_NE(ime.GetRenderData("softkeyboard", pixels, w, h, size), 0);
    QImage(pixels, w, h, w * 4, QImage::Format_ARGB32_Premultiplied)
        .copy()
        .save(QString::fromStdString(ScratchDir() + "/morecand.png"), "PNG");
    // Space takes the highlighted one.
    notify.Clear();
    // The notifications were cleared just above, so the count of 1 belongs to this key alone.
    Type(ime, " ");
    EXPECT_EQ(notify.Count("Commit:你好"), 1);
  }
}

}  // namespace
