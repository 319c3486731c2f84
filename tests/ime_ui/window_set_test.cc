// The soft keyboard's window set on the default skin, headless: creation,
// skins, the window base's reports and the window operations by name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "ime_test_util.h"
#include "vexa/ime_ui/ime_ui.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_resource.h"
#include "vexa/ui/ui_timer.h"
#include "window_ime.h"
#include "window_pc_composition.h"
#include "zip_writer.h"

namespace {

using vexa::ime_ui::test::FakeCallback;
using vexa::ime_ui::test::FakeNotify;
using vexa::ime_ui::test::ScratchDir;

class WindowSetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(vexa::ime_ui::test::StartUi());
    ini_ = new std::string(vexa::ime_ui::test::WriteUiIni("window_set_ui.ini"));
  }
  void SetUp() override {
    vexa::ui::SetTimerClock(&clock_);
    ime_ = std::make_unique<CWindowIme>(*ini_);
    ime_->Init(&callback_, &notify_);
  }
  void TearDown() override {
    ime_.reset();
    vexa::ui::SetTimerClock(nullptr);
  }
  void Create() { ASSERT_NE(ime_->CreateImeWindow(nullptr), 0); }

  static std::string* ini_;
  vexa::ui::ManualTimerClock clock_;
  FakeCallback callback_;
  FakeNotify notify_;
  std::unique_ptr<CWindowIme> ime_;
};
std::string* WindowSetTest::ini_ = nullptr;

TEST_F(WindowSetTest, CreatesEveryWindowOfTheSetAndReportsEach) {
  Create();
  for (const char* name : {"softkeyboard", "softkeyboard_comp", "status", "composition",
                           "status_symbol", "t9keyboard", "windownumber"}) {
    EXPECT_NE(ime_->FindWindowByName(name), nullptr) << name;
    EXPECT_EQ(notify_.Count(std::string("Create:") + name), 1) << name;
  }
  EXPECT_STREQ(ime_->GetCurrentPage("softkeyboard"), "26keyZhong");
  // Creating again replaces every window.
  Create();
  EXPECT_EQ(notify_.Count("Create:status"), 2);
}

TEST_F(WindowSetTest, ShowingTwiceReportsOnceAndHidingAHiddenWindowNothing) {
  Create();
  ime_->Show("status", true);
  ime_->Show("status", true);
  EXPECT_EQ(notify_.Count("Show:status:1"), 1);
  EXPECT_EQ(ime_->FindWindowByName("status")->GetType(), UI_WINDOW_TYPE_IME);
  ime_->Show("windownumber", false);
  EXPECT_EQ(notify_.Count("Show:windownumber"), 0);
  ime_->Show("status", false);
  EXPECT_EQ(notify_.Count("Show:status:0"), 1);
}

// Memory: a shown window keeps one buffer of its own (the toolkit keeps the
// pixels it shows), a hidden one none; it is painted whole when shown again.
TEST_F(WindowSetTest, AShownWindowHoldsOneBufferAndAHiddenOneNone) {
  Create();
  CUIWindow* keyboard = ime_->FindWindowByName("softkeyboard");
  ASSERT_NE(keyboard, nullptr);
  for (int round = 0; round < 2; ++round) {
    ime_->Show("softkeyboard", true);
    const tagSIZE device = keyboard->GetDeviceSize();
    EXPECT_EQ(keyboard->GetCanvasBytes(), static_cast<size_t>(device.cx * device.cy * 4)) << round;
    ime_->Show("softkeyboard", false);
    EXPECT_EQ(keyboard->GetCanvasBytes(), 0u) << round;
  }
  ime_->Show("softkeyboard", true);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0, size = 0;
  ASSERT_EQ(keyboard->GetRenderData(pixels, w, h, size), 0);
  size_t opaque = 0;
  for (int i = 0; i < size; i += 4) opaque += pixels[i + 3] == 0xff;
  EXPECT_GT(opaque, static_cast<size_t>(w * h / 2)) << "painted whole after the buffer was freed";
}

// A skin image is decoded once per process, however many windows and
// sessions draw it and however often they show.
TEST_F(WindowSetTest, SkinImagesAreDecodedOnceAndShared) {
  const std::string image = "img/virtualkeyboard/key_normal.png";
  const uint64_t before = CResourceMgr::GetImageDecodeCount(image);
  Create();
  for (int round = 0; round < 2; ++round) {
    ime_->Show("softkeyboard", true);
    ime_->Show("softkeyboard", false);
  }
  CWindowIme other(*ini_);
  other.Init(&callback_, &notify_);
  ASSERT_NE(other.CreateImeWindow(nullptr), 0);
  other.Show("softkeyboard", true);
  other.Show("t9keyboard", true);
  const uint64_t after = CResourceMgr::GetImageDecodeCount(image);
  EXPECT_GE(after, 1u);
  EXPECT_LE(after - before, 1u);
}

TEST_F(WindowSetTest, FirstShowWithoutDpiAwarenessKeepsTheLayoutSize) {
  Create();
  ime_->Show("softkeyboard", true);
  EXPECT_EQ(notify_.Count("Size:softkeyboard"), 0);
  int w = 0, h = 0;
  ime_->GetSize("softkeyboard", w, h);
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 280);
  // A window without its own adaptation is only marked adapted.
  const int sizes = notify_.Count("Size:t9keyboard");
  ime_->Show("t9keyboard", true);
  EXPECT_TRUE(ime_->FindWindowByName("t9keyboard")->IsAdapted());
  EXPECT_EQ(notify_.Count("Size:t9keyboard"), sizes);
}

TEST_F(WindowSetTest, ResizeScalesTheLayoutAndReportsDevicePixels) {
  Create();
  callback_.dpi_awareness = true;
  ime_->GetDPIObj()->SetScale(1.5);
  ime_->ResizeWindow("softkeyboard", 960, 280);
  EXPECT_EQ(notify_.Count("Size:softkeyboard:1440x420"), 1);
  int w = 0, h = 0;
  ime_->GetSize("softkeyboard", w, h);
  EXPECT_EQ(w, 1440);
  EXPECT_EQ(h, 420);
  // The layout keeps its logical size: it is scaled once, not twice.
  EXPECT_EQ(ime_->CUIWindow::GetSize(), (tagSIZE{960, 280}));
  EXPECT_DOUBLE_EQ(ime_->GetScaleX(), 1.5);
  unsigned char* pixels = nullptr;
  int pw = 0, ph = 0, size = 0;
  ASSERT_NE(ime_->GetRenderData("softkeyboard", pixels, pw, ph, size), 0);
  EXPECT_EQ(pw, 1440);
  EXPECT_EQ(ph, 420);
  // The composition bar follows the keyboard's scale.
  EXPECT_DOUBLE_EQ(ime_->FindWindowByName("softkeyboard_comp")->GetScaleX(), 1.5);
}

// With no size asked for, the keyboard is its layout at the desktop's scale
// (the scale every other window gets). A size asked for (ResizeWindow) is the
// size shown, in pixels, or in the desktop's units when DPI-aware (as the
// front-end works out a [FixedSoftKeyboard] size), the layout scaled to it.
TEST_F(WindowSetTest, TheKeyboardTakesTheDesktopsScaleOrTheSizeAskedFor) {
  const struct {
    const char* what;
    double scale;  // the density the window set applies (DPI-aware only)
    bool aware;
    tagSIZE box;   // asked for; none when 0 x 0
    tagSIZE size;  // of the keyboard, device pixels
  } cases[] = {
      {"scale 1", 1.0, false, {0, 0}, {960, 280}},
      {"density 2, not DPI-aware: not applied", 2.0, false, {0, 0}, {960, 280}},
      {"scale 2, DPI-aware", 2.0, true, {0, 0}, {1920, 560}},
      {"asked for, scale 1", 1.0, false, {1080, 432}, {1080, 432}},
      {"asked for, density 2, not DPI-aware: pixels", 2.0, false, {1000, 400}, {1000, 400}},
      {"asked for, scale 2, DPI-aware: desktop units", 2.0, true, {540, 216}, {1080, 432}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ime_ = std::make_unique<CWindowIme>(*ini_);
    ime_->Init(&callback_, &notify_);
    Create();
    callback_.dpi_awareness = c.aware;
    ime_->GetDPIObj()->SetScale(c.scale);
    if (c.box.cx > 0) {
      ime_->ResizeWindow("softkeyboard", static_cast<int>(c.box.cx), static_cast<int>(c.box.cy));
    }
    ime_->Show("softkeyboard", true);
    int w = 0, h = 0;
    ime_->GetSize("softkeyboard", w, h);
    EXPECT_EQ(w, c.size.cx);
    EXPECT_EQ(h, c.size.cy);
    ime_->Show("softkeyboard", false);
  }
}

TEST_F(WindowSetTest, TouchCoordinatesAreDevicePixels) {
  Create();
  callback_.dpi_awareness = true;
  ime_->GetDPIObj()->SetScale(2.0);
  ime_->ResizeWindow("softkeyboard", 960, 280);  // scale 2
  ime_->Show("softkeyboard", true);
  CUIControl* key = ime_->FindControl("py_q");
  ASSERT_NE(key, nullptr);
  ime_->FindWindowByName("softkeyboard")->UpdateLayout();
  const CUIRect rc = key->GetPos();
  const int x = static_cast<int>((rc.left + rc.right)), y = static_cast<int>((rc.top + rc.bottom));
  EXPECT_TRUE(ime_->TouchDown("softkeyboard", x, y));
  EXPECT_TRUE(key->IsPressed());
  EXPECT_TRUE(ime_->TouchUp("softkeyboard", x, y));
}

TEST_F(WindowSetTest, GetSizeRequests) {
  Create();
  callback_.dpi_awareness = true;
  ime_->GetDPIObj()->SetScale(1.5);
  ime_->ResizeWindow("softkeyboard", 960, 280);
  const struct {
    const char* request;
    int w, h;
  } cases[] = {
      {"softkeyboard", 1440, 420},  {"softkeyboard@original", 960, 280},
      {"softkeyboard@other", 0, 0}, {"softkeyboard@original@x", 0, 0},
      {"softkeyboard@", 0, 0},      {"nosuchwindow", 0, 0},
  };
  for (const auto& c : cases) {
    int w = -1, h = -1;
    ime_->GetSize(c.request, w, h);
    EXPECT_EQ(w, c.w) << c.request;
    EXPECT_EQ(h, c.h) << c.request;
  }
  int w = 7, h = 8;
  ime_->GetSize("", w, h);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 8);
}

TEST_F(WindowSetTest, DesktopCompositionStaysHiddenWhileTheKeyboardShows) {
  Create();
  callback_.result.composition = "ni";
  callback_.result.candidates = {"你", "泥"};
  ime_->Show("softkeyboard", true);
  ime_->Show("composition", true);
  ime_->UpdateUI(true, nullptr);
  EXPECT_FALSE(ime_->IsWindowShow("composition"));
  ime_->Show("softkeyboard", false);
  EXPECT_FALSE(ime_->IsWindowShow("softkeyboard_comp"));
  ime_->UpdateUI(true, nullptr);
  EXPECT_TRUE(ime_->IsWindowShow("composition"));
  ime_->Show("softkeyboard", true);
  EXPECT_FALSE(ime_->IsWindowShow("composition"));
}

TEST_F(WindowSetTest, NamesNotInTheMapChangeNothing) {
  Create();
  unsigned char* pixels = reinterpret_cast<unsigned char*>(this);
  int w = 1, h = 2, size = 3, x = 4, y = 5;
  for (const char* name : {"nosuch", "status_switch", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(ime_->GetRenderData(name, pixels, w, h, size), 0);
    EXPECT_FALSE(ime_->TouchDown(name, 1, 1));
    EXPECT_FALSE(ime_->IsWindowShow(name));
    EXPECT_EQ(ime_->GetRenderName(name), nullptr);
    EXPECT_EQ(ime_->GetCurrentPage(name), nullptr);
    EXPECT_EQ(ime_->SetPage(name, "shuzi"), 0);
    ime_->GetPosition(name, x, y);
    ime_->Move(name, 9, 9);
    ime_->ResizeWindow(name, 9, 9);
    ime_->SetCustomKeySelect(name, "x", true);
  }
  EXPECT_EQ(pixels, reinterpret_cast<unsigned char*>(this));
  EXPECT_EQ(w + h + size + x + y, 15);
}

TEST_F(WindowSetTest, OperationsThatOnlySomeWindowsTake) {
  Create();
  const tagSIZE t9 = ime_->FindWindowByName("t9keyboard")->CUIWindow::GetSize();
  ime_->ResizeWindow("t9keyboard", 100, 100);
  EXPECT_EQ(ime_->FindWindowByName("t9keyboard")->CUIWindow::GetSize(), t9);
  EXPECT_DOUBLE_EQ(ime_->FindWindowByName("t9keyboard")->GetScaleX(), 1.0);
  EXPECT_EQ(ime_->SetPage("status", "shuzi"), 0);
  EXPECT_EQ(ime_->SetPage("softkeyboard", ""), 0);
  EXPECT_EQ(ime_->SetPage("softkeyboard", nullptr), 0);
  // A control on another keyboard page is not found.
  callback_.calls.clear();
  ime_->SetCustomKeySelect("softkeyboard", "btn_sym_lock", true);
  auto* lock = static_cast<CUIOption*>(ime_->FindControl("btn_sym_lock")->GetInterface("Option"));
  EXPECT_FALSE(lock->IsSelected());
  ime_->SetCustomKeySelect("softkeyboard", "opt_multi_shift", true);
  auto* shift =
      static_cast<CUIOption*>(ime_->FindControl("opt_multi_shift")->GetInterface("Option"));
  EXPECT_TRUE(shift->IsSelected());
  EXPECT_TRUE(callback_.calls.empty()) << "selected without notification";
  ime_->Move("softkeyboard", 100, 500);
  int x = 0, y = 0;
  ime_->GetPosition("softkeyboard_comp", x, y);
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, 500 - 32);
}

TEST_F(WindowSetTest, ReloadSkinWithTheCurrentNameDoesNothing) {
  ime_->ReloadSkin("default", false);
  EXPECT_EQ(callback_.clears, 0);
  // Before the set exists only the name is recorded (and the input cleared).
  ime_->ReloadSkin("other", false);
  EXPECT_EQ(callback_.clears, 1);
  EXPECT_EQ(ime_->GetSkinName(), "other");
  ime_->ReloadSkin(nullptr, false);
  EXPECT_EQ(callback_.clears, 1);
}

TEST_F(WindowSetTest, AsyncRedrawOwedAcrossASkinReload) {
  callback_.states[eInputState::key_click_system_async] = 1;
  callback_.states[eInputState::key_click_system_async_timeout] = 50;
  Create();
  ime_->Show("softkeyboard", true);
  void* key = reinterpret_cast<void*>(static_cast<intptr_t>('H'));
  tagResult pushed;
  pushed.composition = "hao";
  ime_->RunOnUIThread(async_key_down, key);
  callback_.push_last_result(pushed);
  ime_->RunOnUIThread(async_key_result, key);
  EXPECT_TRUE(callback_.pushed.empty()) << "the posted result was taken";
  EXPECT_EQ(static_cast<CUILabel*>(ime_->FindControl("composition"))->GetText(), "hao");
  // A reload builds a new root; a redraw the old one still owed happens then.
  ime_->RunOnUIThread(async_key_down, key);
  callback_.push_last_result(pushed);
  ime_->ReloadSkin("./default", false);  // the same folder by another name
  EXPECT_NE(ime_->FindControl("composition"), nullptr);
  EXPECT_TRUE(callback_.pushed.empty());
  EXPECT_FALSE(ime_->IsAsyncTimerRunning());
}

// A skin in three forms below one folder, tried in order: folder, package,
// zip archive.
TEST_F(WindowSetTest, SkinPathResolution) {
  const std::string skins = ScratchDir() + "/skins_resolution/";
  ::mkdir(skins.c_str(), 0700);
  ::mkdir((skins + "blue").c_str(), 0700);
  std::ofstream(skins + "blue/global.xml") << "<Global/>";
  ime_->ParseGlobal(skins, "blue", false);
  EXPECT_EQ(CResourceMgr::GetResourePath(), skins + "blue");
  EXPECT_FALSE(CResourceMgr::HasResourceMemory());
  // Zip only: the folder is not tried; the archive is missing too.
  ime_->ParseGlobal(skins, "blue", true);
  EXPECT_EQ(CResourceMgr::GetResourePath(), skins.substr(0, skins.size() - 1));
}

}  // namespace

namespace {

// The colour at the middle of a control of a window of the set, 0xRRGGBB.
uint32_t ColourOf(CWindowIme& ime, const char* window, const char* control) {
  WindowHandlerBase* w = ime.FindWindowByName(window);
  w->UpdateLayout();
  const CUIRect rc = w->FindControl(control)->GetPos();
  w->GetRoot()->InvalidateTree();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0, size = 0;
  if (w->CUIWindow::GetRenderData(pixels, width, height, size) != 0) return 0xdeadbeef;
  const long x = (rc.left + rc.right) / 2, y = rc.top + 8;
  uint32_t v;
  std::memcpy(&v, pixels + (static_cast<size_t>(y) * width + x) * 4, 4);
  return v & 0xffffff;
}

// Two sessions with two skins: each keeps its own resources, and the first
// teardown leaves the other's skin readable.
TEST_F(WindowSetTest, EachSessionKeepsItsOwnSkin) {
  // A package of the default skin whose key face is red.
  QImage red(64, 64, QImage::Format_ARGB32);
  red.fill(0xffff0000);
  const std::string face = ScratchDir() + "/red_key.png";
  ASSERT_TRUE(red.save(QString::fromStdString(face), "PNG"));
  auto entries = vexa::ui::test::FolderEntries(vexa::ime_ui::test::SkinParent() + "/default", "");
  for (auto& e : entries) {
    if (e.name == "img/virtualkeyboard/key_normal.png") e.data = vexa::ui::test::ReadAll(face);
  }
  const std::string package = ScratchDir() + "/red.ssf";
  ASSERT_TRUE(vexa::ui::test::WriteZip(package, entries));

  FakeCallback red_callback;
  FakeNotify red_notify;
  auto red_set = std::make_unique<CWindowIme>(*ini_);
  red_set->Init(&red_callback, &red_notify);
  ASSERT_NE(red_set->CreateImeWindow(package.c_str()), 0);
  Create();  // the fixture's session, on the default folder skin
  red_set->Show("softkeyboard", true);
  ime_->Show("softkeyboard", true);
  EXPECT_EQ(ColourOf(*red_set, "softkeyboard", "py_q"), 0xff0000u);
  EXPECT_EQ(ColourOf(*ime_, "softkeyboard", "py_q"), 0xffffffu);

  red_set.reset();
  GlobalManager::ClearResource();
  EXPECT_EQ(ColourOf(*ime_, "softkeyboard", "py_q"), 0xffffffu);
  std::string text;
  EXPECT_TRUE(ime_->ReadResourceTextFile("window_status.xml", text));
  ime_.reset();
  GlobalManager::ClearResource();
  EXPECT_FALSE(CResourceMgr::HasResourceMemory());
}

}  // namespace

namespace {

TEST(UiRecords, ADefaultResultHasBothPageFlagsAndPageSizeFive) {
  const tagResult r;
  EXPECT_TRUE(r.has_prev_page);
  EXPECT_TRUE(r.has_next_page);
  EXPECT_EQ(r.page_size, 5);
  EXPECT_TRUE(r.composition.empty() && r.commit.empty() && r.candidates.empty() &&
              r.pinyins.empty() && r.prefix.empty() && r.hint.empty());
  EXPECT_EQ(r.cursor, 0u);
}

TEST_F(WindowSetTest, TheCompositionBarKeepsItsSizeAndSitsAboveTheKeyboard) {
  Create();
  ime_->Move("softkeyboard", 40, 600);
  auto* bar = static_cast<CWindowComposition*>(ime_->FindWindowByName("softkeyboard_comp"));
  const tagSIZE before = bar->CUIWindow::GetSize();
  bar->SetText("a much longer composition than before");
  EXPECT_EQ(bar->CUIWindow::GetSize(), before) << "fit-to-text is off";
  EXPECT_EQ(bar->GetWindowPos(), (tagPOINT{40, 600 - before.cy}));
}

TEST_F(WindowSetTest, TheNumberPadAdaptsOnlyOnceCreated) {
  CWindowNumber pad(ime_.get());
  pad.AdapteToScrean(tagSIZE{100, 100});
  EXPECT_FALSE(pad.IsAdapted()) << "not created yet";
  Create();
  auto* number = ime_->FindWindowByName("windownumber");
  callback_.dpi_awareness = true;
  ime_->GetDPIObj()->SetScale(2.0);  // the keyboard's DPI serves every window
  ime_->ResizeWindow("windownumber", 320, 260);
  EXPECT_TRUE(number->IsAdapted());
  EXPECT_EQ(notify_.Count("Size:windownumber:640x520"), 1);
}

}  // namespace
