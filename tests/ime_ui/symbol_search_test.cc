// Typing into the symbol picker's search box on a real X display, with the
// pointer and keys of XTest: a click gives the picker the keyboard focus, the
// results follow the text, and Escape or hiding the picker gives the focus
// back to the application window that had it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "symbol_skin.h"
#include "window_symbol.h"

// Last: they bring in Xlib, whose macros clash with other headers.
#include "screen_fixture.h"
// After the fixture's Xlib.
#include <X11/extensions/XTest.h>

namespace vexa::ime_ui::test {
namespace {

class SymbolSearchTest : public ScreenTest {
 protected:
  static void SetUpTestSuite() {
    ScreenTest::SetUpTestSuite();
    ini_ = new std::string(MakeSymbolSkin("symbol_search_skins"));
  }
  void SetUp() override {
    ScreenTest::SetUp();
    // The application being typed into: it holds the focus and reports the
    // keys it gets.
    const Window root = DefaultRootWindow(display_);
    app_ = XCreateSimpleWindow(display_, root, 0, 0, 40, 40, 0, 0, 0);
    XSelectInput(display_, app_, KeyPressMask);
    XMapWindow(display_, app_);
    XSync(display_, False);
    ASSERT_TRUE(PumpUntil([&] { return Viewable(app_); }));
    XSetInputFocus(display_, app_, RevertToParent, CurrentTime);
    XSync(display_, False);
    ime_ = std::make_unique<CWindowIme>(*ini_);
    ime_->Init(&callback_, &notify_);
    ASSERT_NE(ime_->CreateImeWindow(nullptr), 0);
    picker_ = ime_->GetSymbolWnd();
    ASSERT_NE(picker_, nullptr);
    edit_ = static_cast<CUIEdit*>(picker_->FindControl("et_search")->GetInterface("Edit"));
    ASSERT_NE(edit_, nullptr);
  }
  void TearDown() override {
    ime_.reset();
    if (app_) XDestroyWindow(display_, app_);
    ScreenTest::TearDown();
  }
  Window Focus() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus;
  }
  void Click(CUIControl* control) {
    picker_->UpdateLayout();
    const CUIRect rc = control->GetPos();
    const tagPOINT at =
        picker_->ClientToDesktop(tagPOINT{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2});
    XTestFakeMotionEvent(display_, -1, static_cast<int>(at.x), static_cast<int>(at.y), CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }
  void Key(const char* keysym) {
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym));
    ASSERT_NE(code, 0) << keysym;
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XFlush(display_);
  }
  // Options in each row of the search results.
  std::vector<int> Rows() {
    std::vector<int> out;
    auto* page = static_cast<CUIContainer*>(picker_->FindControl("page_search_result"));
    for (int i = 0; i < page->GetCount(); ++i) {
      out.push_back(static_cast<CUIContainer*>(page->GetItemAt(i))->GetCount());
    }
    return out;
  }
  std::string Label() { return picker_->FindControl("lb_search_result")->GetText(); }
  // Whether the application window got a key press since the last call.
  bool AppGotKey() {
    XEvent e;
    bool got = false;
    while (XCheckWindowEvent(display_, app_, KeyPressMask, &e)) got = true;
    return got;
  }

  static std::string* ini_;
  FakeCallback callback_;
  FakeNotify notify_;
  std::unique_ptr<CWindowIme> ime_;
  CWindowSymbol* picker_ = nullptr;
  CUIEdit* edit_ = nullptr;
  Window app_ = 0;
};
std::string* SymbolSearchTest::ini_ = nullptr;

TEST_F(SymbolSearchTest, TheSearchBoxTakesTypingAndGivesTheFocusBack) {
  ime_->Show("status_symbol", true);
  const Window picker = picker_->GetNativeId();
  ASSERT_TRUE(PumpUntil([&] { return Viewable(picker); }));
  EXPECT_EQ(Focus(), app_) << "showing the picker took the focus";

  Click(edit_);
  ASSERT_TRUE(PumpUntil([&] { return Focus() == picker && edit_->IsCaretShown(); }));
  for (const char* k : {"s", "t", "a", "r"}) Key(k);
  ASSERT_TRUE(PumpUntil([&] { return edit_->GetEditText() == "star"; }));
  EXPECT_EQ(Rows(), (std::vector<int>{16, 2}));  // "Star upper" too
  EXPECT_EQ(Label(), "共找到18个结果");
  EXPECT_EQ(picker_->GetSearchType(), CWindowSymbol::ST_RESULT);

  Key("BackSpace");
  ASSERT_TRUE(PumpUntil([&] { return edit_->GetEditText() == "sta"; }));
  EXPECT_EQ(Rows(), (std::vector<int>{16, 3}));  // "stamp" too
  EXPECT_EQ(Label(), "共找到19个结果");
  EXPECT_FALSE(AppGotKey());

  // Escape hands the focus back; the application gets the keys again.
  Key("Escape");
  ASSERT_TRUE(PumpUntil([&] { return Focus() == app_; }));
  EXPECT_TRUE(PumpUntil([&] { return !edit_->IsCaretShown(); }));
  EXPECT_TRUE(picker_->IsShow());
  Key("x");
  EXPECT_TRUE(PumpUntil([&] { return AppGotKey(); }));
  EXPECT_EQ(edit_->GetEditText(), "sta");

  // A click on another control of the picker gives the focus back too.
  Click(edit_);
  ASSERT_TRUE(PumpUntil([&] { return Focus() == picker; }));
  Click(picker_->FindControl("btn_back"));
  ASSERT_TRUE(PumpUntil([&] { return Focus() == app_; }));
  EXPECT_TRUE(PumpUntil([&] { return picker_->GetSearchType() == CWindowSymbol::ST_SYMBOLS; }));

  // Hiding the picker while it has the focus gives it back.
  Click(edit_);
  ASSERT_TRUE(PumpUntil([&] { return Focus() == picker; }));
  ime_->Show("status_symbol", false);
  EXPECT_TRUE(PumpUntil([&] { return Focus() == app_ && !Viewable(picker); }));
}

}  // namespace
}  // namespace vexa::ime_ui::test
