// The status bar, the T9 keyboard and the symbol picker of the default skin
// on a real X display: each shows as a native window with the pixels the
// framework rendered. The frames are written as PNG files into the test's
// scratch folder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <chrono>
#include <functional>
#include <thread>

#include "window_mode_switch.h"
#include "window_pc_composition.h"
#include "window_status.h"
#include "window_symbol.h"
#include "window_t9.h"

// Last: it brings in Xlib, whose macros clash with other headers.
#include <X11/extensions/XTest.h>

#include "screen_fixture.h"

namespace {

using vexa::ime_ui::test::FakeCallback;
using vexa::ime_ui::test::FakeNotify;
using vexa::ime_ui::test::ScratchDir;

using vexa::ime_ui::test::Frame;
using vexa::test::PumpUntil;

// Pixels of a control's area that satisfy pred.
int Count(const QImage& image, const CUIRect& rc, const std::function<bool(QRgb)>& pred) {
  // The area is clipped to the image first, since pixel() may only be asked for points inside it.
  // The right and bottom edges are excluded, so an area from (10, 0) to (30, 5) checks 100 pixels;
  // one outside the image, or a null image, gives 0.
  int n = 0;
  for (long x = std::max(0L, rc.left); x < std::min<long>(rc.right, image.width()); ++x) {
    for (long y = std::max(0L, rc.top); y < std::min<long>(rc.bottom, image.height()); ++y) {
      n += pred(image.pixel(static_cast<int>(x), static_cast<int>(y)));
    }
  }
  return n;
}
// The alpha test is needed because a fully transparent pixel of value 0 also has grey 0 and would
// pass as dark.
bool Ink(QRgb p) { return qGray(p) < 128 && qAlpha(p) > 200; }
bool Blue(QRgb p) { return qBlue(p) > 200 && qRed(p) < 120; }

class WindowsScreenshotTest : public vexa::ime_ui::test::ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    vexa::ime_ui::test::ShowEveryStatusButton(callback_);
    ime_ = std::make_unique<CWindowIme>(vexa::ime_ui::test::WriteUiIni("windows_shot_ui.ini"));
    ime_->Init(&callback_, &notify_);
    ASSERT_NE(ime_->CreateImeWindow(nullptr), 0);
  }
  void TearDown() override {
    // The windows go while callback_ and notify_, whose addresses Init received, still exist, and
    // before the base fixture is taken down.
    ime_.reset();
    ScreenTest::TearDown();
  }
  // The X server shows what the framework rendered, at the control's centre.
  void ExpectOnScreen(CUIWindow* window, const QImage& frame, CUIControl* control) {
    // Positions of controls, pixels of the frame and pixels of the native window share one
    // coordinate system, so the same x and y serve all three. The server draws with a delay, hence
    // the polling. The mask drops the frame's alpha byte, which the screen value does not carry.
    const CUIRect rc = control->GetPos();
    const int x = static_cast<int>((rc.left + rc.right) / 2);
    const int y = static_cast<int>((rc.top + rc.bottom) / 2);
    EXPECT_TRUE(PumpUntil([&] {
      return ScreenPixel(window->GetNativeId(), x, y) == (frame.pixel(x, y) & 0xffffffu);
    })) << control->GetName();
  }
  // The desktop candidate window with three candidates at (x, y).
  CWindowPcComposition* ShowCandidates(int x, int y) {
    callback_.result.candidates = {"你好", "拟好", "你"};
    callback_.result.composition = "nihao";
    CWindowPcComposition* cands = ime_->GetPcCompWnd();
    ime_->Move("composition", x, y);
    cands->UpdateUi(callback_.result);
    cands->Show(true);
    return cands;
  }
  // The control's area of a frame, in the control's own coordinates.
  static CUIRect Local(const CUIRect& rc) { return CUIRect(0, 0, rc.GetWidth(), rc.GetHeight()); }
  // The copy has its origin at the control's top left corner, so areas inside it are measured with
  // Local, not GetPos. A control from (40, 4) to (70, 34) becomes a 30 by 30 image.
  static QImage Crop(const QImage& frame, const CUIRect& rc) {
    return frame.copy(QRect(static_cast<int>(rc.left), static_cast<int>(rc.top),
                            static_cast<int>(rc.GetWidth()), static_cast<int>(rc.GetHeight())));
  }
  struct Hover {
    QImage before, hovered;
  };
  // Moves the pointer onto button of window (shown under name), then off the
  // window: the button's look changes while hovered and comes back after.
  Hover HoverAndLeave(CUIWindow* window, const char* name, CUIButton* button) {
    const CUIRect rc = button->GetPos();
    window->Paint();
    Hover h;
    h.before = Crop(Frame(*ime_, name, std::string(name) + "_before_hover.png"), rc);
    // XTest moves the pointer in desktop coordinates, while GetPos is relative to the window.
    const tagPOINT centre =
        window->ClientToDesktop(tagPOINT{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2});
    XTestFakeMotionEvent(display_, -1, static_cast<int>(centre.x), static_cast<int>(centre.y),
                         CurrentTime);
    // Xlib buffers requests; without the flush the motion could stay in the client while the loop
    // below waits for it.
    XFlush(display_);
    // The hot flag changes only once the window has handled the pointer event, so painting before
    // this wait could still give the old look.
    EXPECT_TRUE(PumpUntil([&] { return (button->GetButtonState() & UISTATE_HOT) != 0; })) << name;
    window->Paint();
    h.hovered = Crop(Frame(*ime_, name, std::string(name) + "_hover.png"), rc);
    EXPECT_NE(h.hovered, h.before) << name << ": the hover look";
    // The callers place their windows at (400, 300), so (5, 5) is outside them.
    XTestFakeMotionEvent(display_, -1, 5, 5, CurrentTime);
    XFlush(display_);
    EXPECT_TRUE(PumpUntil([&] { return (button->GetButtonState() & UISTATE_HOT) == 0; })) << name;
    window->Paint();
    // Equality is pixel for pixel: any trace of the hover look left on the button fails.
    EXPECT_EQ(Crop(Frame(*ime_, name, std::string(name) + "_left.png"), rc), h.before)
        << name << ": no hover look once the pointer left the window";
    return h;
  }
  FakeCallback callback_;
  FakeNotify notify_;
  std::unique_ptr<CWindowIme> ime_;
};

TEST_F(WindowsScreenshotTest, StatusBar) {
  CWindowStatus* status = ime_->GetStatusWnd();
  ime_->Move("status", 40, 200);
  ime_->Show("status", true);
  status->SetLanguageList({{"中文", "zh_cn"}, {"English", "en_us"}}, 0);
  // Show only asks for the window; the server maps it later, and its pixels can be compared with
  // the screen only after that.
  ASSERT_TRUE(PumpUntil([&] { return Viewable(status->GetNativeId()); }));
  status->Paint();
  const QImage bar = Frame(*ime_, "status", "status_bar.png");
  ASSERT_FALSE(bar.isNull());
  EXPECT_EQ(bar.width(), status->GetRoot()->EstimateSize(tagSIZE{0, 0}).cx)
      << "the bar is as wide as its shown buttons";
  CUIControl* cn = status->FindControl("btn_cn");
  CUIControl* language = status->FindControl("btn_language");
  ASSERT_TRUE(cn->IsVisible());
  ASSERT_TRUE(language->IsVisible());
  // More than 10 pixels proves that something was drawn in that colour, without depending on the
  // exact shape of the glyphs.
  EXPECT_GT(Count(bar, cn->GetPos(), Blue), 10) << "the Chinese mark";
  EXPECT_GT(Count(bar, language->GetPos(), Ink), 10) << "the language's name";
  EXPECT_GT(Count(bar, status->FindControl("btn_mode")->GetPos(), Ink), 10) << "the mode icon";
  ExpectOnScreen(status, bar, cn);
}

TEST_F(WindowsScreenshotTest, HoverShowsTheIconAndEndsWhenThePointerLeaves) {
  CWindowStatus* status = ime_->GetStatusWnd();
  ime_->Move("status", 400, 300);
  ime_->Show("status", true);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(status->GetNativeId()); }));
  auto* cn = static_cast<CUIButton*>(status->FindControl("btn_cn")->GetInterface("Button"));
  ASSERT_NE(cn, nullptr);
  const Hover hover = HoverAndLeave(status, "status", cn);
  // The hovered image is already cropped to the button, so the count must use Local; the position
  // in the window would shift the area off the image.
  EXPECT_GT(Count(hover.hovered, Local(cn->GetPos()), Blue), 10)
      << "the Chinese mark stays under the pointer";
}

// A candidate of the desktop window under the pointer shows the hover look.
TEST_F(WindowsScreenshotTest, DesktopCandidateUnderThePointer) {
  CWindowPcComposition* cands = ShowCandidates(400, 300);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(cands->GetNativeId()); }));
  auto* row = static_cast<CUIContainer*>(cands->FindControl("hor_cands"));
  ASSERT_NE(row, nullptr);
  ASSERT_GE(row->GetCount(), 2);
  auto* second = static_cast<CUIButton*>(row->GetItemAt(1)->GetInterface("Button"));
  ASSERT_NE(second, nullptr);
  HoverAndLeave(cands, "composition", second);
}

// The symbols page opens on its first page: its page-up key looks disabled,
// page-down does not.
TEST_F(WindowsScreenshotTest, SoftKeyboardPageUpLooksDisabledOnTheFirstPage) {
  ime_->Move("softkeyboard", 20, 300);
  ime_->Show("softkeyboard", true);
  ASSERT_EQ(ime_->SetPage("softkeyboard", "page_symbols"), 1);
  WindowHandlerBase* keyboard = ime_->FindWindowByName("softkeyboard");
  ASSERT_TRUE(PumpUntil([&] { return Viewable(keyboard->GetNativeId()); }));
  CUIControl* up = ime_->FindControl("btn_sym_pageup");
  CUIControl* down = ime_->FindControl("btn_sym_pagedown");
  // The logical states are settled first, so a wrong colour below points at the drawing and not at
  // the state.
  ASSERT_FALSE(up->IsEnabled());
  ASSERT_TRUE(down->IsEnabled());
  keyboard->Paint();
  const QImage frame = Frame(*ime_, "softkeyboard", "symbols_first_page.png");
  // The centre could hit a letter, so the sample is taken six pixels in from the left edge. Alpha
  // is masked off to compare with plain 0xRRGGBB values.
  auto face = [&](CUIControl* key) {  // left of the text, mid-height
    const CUIRect rc = key->GetPos();
    return frame.pixel(static_cast<int>(rc.left + 6), static_cast<int>((rc.top + rc.bottom) / 2)) &
           0xffffffu;
  };
  EXPECT_EQ(face(up), 0xe1e6ecu) << "the pale face of a disabled key";
  EXPECT_EQ(face(down), 0xc9d1dbu) << "a function key's face";
  // Stricter than Ink: text of grey 110 counts as ink but not as dark, so a greyed label passes
  // the check for 0 below.
  const auto dark = [](QRgb p) { return qGray(p) < 100 && qAlpha(p) > 200; };
  EXPECT_EQ(Count(frame, up->GetPos(), dark), 0) << "no dark text on a disabled key";
  EXPECT_GT(Count(frame, down->GetPos(), dark), 10) << "dark text on an enabled key";
}

// No compositing manager runs on the test display: the rounded corners show
// the desktop behind the window, not black.
TEST_F(WindowsScreenshotTest, CornersShowTheDesktopWithoutACompositor) {
  const Window root = DefaultRootWindow(display_);
  const unsigned long desktop = 0x3366aa;
  // The wallpaper covers x 100 to 699 and y 100 to 399. With the candidates at (200, 200), their
  // window may be at most 500 by 200 pixels or a corner would fall beside it. The server fills it
  // with the background colour itself, so no drawing is needed.
  const Window wallpaper = XCreateSimpleWindow(display_, root, 100, 100, 600, 300, 0, 0, desktop);
  XMapWindow(display_, wallpaper);
  XSync(display_, False);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(wallpaper); }));
  CWindowPcComposition* cands = ShowCandidates(200, 200);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(cands->GetNativeId()); }));
  // The variables right and bottom name the last pixels inside the window, hence the -1: a 300 by
  // 60 window ends at (499, 259).
  const tagSIZE size = cands->GetDeviceSize();
  const int right = static_cast<int>(200 + size.cx - 1),
            bottom = static_cast<int>(200 + size.cy - 1);
  // Inside, the window's own white, once it is drawn (the corners show the
  // desktop before that too).
  const int middle = static_cast<int>(200 + size.cx / 2);
  // The middle column keeps clear of the rounded corners, and row 202 lies two pixels below the
  // top edge.
  EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(root, middle, 202) == 0xffffffu; }))
      << "inside shows " << std::hex << ScreenPixel(root, middle, 202);
  for (auto [x, y] : {std::pair{200, 200}, {right, 200}, {200, bottom}, {right, bottom}}) {
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(root, x, y) == desktop; }))
        << "corner " << x << "," << y << " shows " << std::hex << ScreenPixel(root, x, y);
  }
  XDestroyWindow(display_, wallpaper);
}

TEST_F(WindowsScreenshotTest, T9KeyboardCandidatesAndSymbolFocus) {
  // The state is filled in before the window is shown and updated. Focus 0 is the first pinyin,
  // the item whose blue is counted below.
  callback_.page = "9key";
  callback_.result.pinyins = {"ni", "mi", "yi"};
  callback_.result.candidates = {"你", "泥", "逆", "尼"};
  callback_.result.composition = "ni";
  callback_.states[eInputState::pinyin_focus] = 0;
  CWindowT9* t9 = ime_->GetT9Wnd();
  ime_->Move("t9keyboard", 40, 500);
  ime_->Show("t9keyboard", true);
  ime_->UpdateUI(true, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(t9->GetNativeId()); }));
  t9->Paint();
  const QImage keys = Frame(*ime_, "t9keyboard", "t9keyboard.png");
  ASSERT_FALSE(keys.isNull());
  CUIContainer* cands = t9->GetCandList();
  ASSERT_GE(cands->GetCount(), 4);
  EXPECT_GT(Count(keys, cands->GetItemAt(0)->GetPos(), Ink), 10) << "a candidate's text";
  CUIControl* pinyin = static_cast<CUIContainer*>(t9->FindControl("pinyin"))->GetItemAt(0);
  EXPECT_GT(Count(keys, pinyin->GetPos(), Blue), 50) << "the focused pinyin is selected";
  ExpectOnScreen(t9, keys, cands->GetItemAt(0));
  EXPECT_TRUE(t9->GetCompWnd()->IsShow()) << "the composition bar above it";

  // The symbols page with a focused cell: the focus frame is drawn on it.
  ASSERT_EQ(ime_->SetPage("t9keyboard", "t9_symbols"), 1);
  callback_.states[eInputState::t9_symbols_focus_x] = 1;
  callback_.states[eInputState::t9_symbols_focus_y] = 3;
  // Changing callback_ tells the window nothing, so the root is invalidated to make Paint draw the
  // page again.
  t9->GetRoot()->Invalidate();
  t9->Paint();  // places the focus after painting
  t9->Paint();  // and shows it
  const QImage symbols = Frame(*ime_, "t9keyboard", "t9keyboard_symbols.png");
  CUIControl* focused = t9->GetFocusedControl();
  ASSERT_NE(focused, nullptr);
  auto* page = static_cast<CUIContainer*>(focused->GetParent());
  // The focus is not on the first cell, so the first visible sibling serves as an unfocused one.
  CUIControl* other = page->GetVisbledItemAt(0);
  EXPECT_GT(Count(symbols, focused->GetPos(), Blue), 50) << "the focus frame";
  EXPECT_EQ(Count(symbols, other->GetPos(), Blue), 0) << "no frame on other cells";
  EXPECT_GT(Count(symbols, other->GetPos(), Ink), 10) << "a symbol";
}

TEST_F(WindowsScreenshotTest, SymbolPickerWithSearchResults) {
  CWindowSymbol* picker = ime_->GetSymbolWnd();
  ime_->Show("status_symbol", true);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(picker->GetNativeId()); }));
  picker->FindControl("et_search")->SetText("箭头");
  picker->SendNotify(picker->FindControl("btn_search"), DUI_MSGTYPE_CLICK);
  picker->SendNotify(picker->FindControl("hl_parent")->GetItemAt(0), DUI_MSGTYPE_CLICK);
  auto* results = static_cast<CUIContainer*>(picker->FindControl("page_search_result"));
  ASSERT_GE(results->GetCount(), 1);
  // Results are nested: the page holds rows and a row holds symbols. The found symbol is read
  // again after its click, so picking it must leave the result page in place.
  CUIControl* first = static_cast<CUIContainer*>(results->GetItemAt(0))->GetItemAt(0);
  picker->SendNotify(first, DUI_MSGTYPE_CLICK);
  picker->Paint();
  const QImage frame = Frame(*ime_, "status_symbol", "symbol_picker.png");
  ASSERT_FALSE(frame.isNull());
  // A search by rfind with start 0 can match only at the beginning, so this is a prefix test and
  // the number found stays open.
  EXPECT_EQ(picker->FindControl("lb_search_result")->GetText().rfind("共找到", 0), 0u);
  EXPECT_GT(Count(frame, first->GetPos(), Ink), 10) << "a found arrow";
  CUIControl* recent = picker->FindControl("hl_parent")->GetItemAt(0);
  EXPECT_EQ(recent->GetText(), first->GetText());
  EXPECT_GT(Count(frame, recent->GetPos(), Ink), 10) << "the picked arrow in the recent row";
  EXPECT_GT(Count(frame, picker->FindControl("et_search")->GetPos(), Ink), 10) << "the search text";
  ExpectOnScreen(picker, frame, first);
}

// The status bar's mode pop-up closes on a press anywhere outside our
// windows (here the bare desktop, which takes no focus and resets nothing);
// a press in the pop-up leaves it open.
TEST_F(WindowsScreenshotTest, TheModePopUpClosesOnAPressOnTheDesktop) {
  CWindowStatus* status = ime_->GetStatusWnd();
  ime_->Move("status", 600, 600);
  ime_->Show("status", true);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(status->GetNativeId()); }));
  // The handler is called directly with a hand-made message, so the pop-up opens without the
  // pointer having touched the bar.
  tagTNotifyUI msg;
  msg.pSender = status->FindControl("btn_mode");
  status->OnModeClick(msg);
  CWindowModeSwitch* pop = status->GetModeSwitch();
  ASSERT_TRUE(pop->IsShow());
  ASSERT_TRUE(PumpUntil([&] { return Viewable(pop->GetNativeId()); }));
  // A faked button event happens wherever the pointer is, so the motion has to come first.
  auto click = [&](int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  };
  // Inside the pop-up, on its frame: it stays.
  static int presses_in_pop = 0;
  // These are static because the watcher is a lambda without captures: it cannot see pop, so the
  // window comes through watched and the counter through the void pointer.
  static CUIWindow* watched = nullptr;
  watched = pop;
  WindowHandlerBase::WatchPresses(&presses_in_pop, [](void* n, CUIWindow* w, const tagPOINT&) {
    if (w == watched) ++*static_cast<int*>(n);
  });
  const tagPOINT inside = pop->ClientToDesktop(tagPOINT{2, 2});
  click(static_cast<int>(inside.x), static_cast<int>(inside.y));
  // Waiting until the press has arrived matters: the pop-up is open beforehand, so a check made
  // too early would prove nothing.
  ASSERT_TRUE(PumpUntil([&] { return presses_in_pop > 0; }));
  WindowHandlerBase::UnwatchPresses(&presses_in_pop);
  EXPECT_TRUE(pop->IsShow());
  click(5, 5);
  EXPECT_TRUE(PumpUntil([&] { return !pop->IsShow(); })) << "closed by the press outside";
  // Not polled: the button must already be deselected when the pop-up reports itself hidden.
  EXPECT_FALSE(static_cast<CUIOption*>(status->FindControl("btn_mode"))->IsSelected());
}

}  // namespace
