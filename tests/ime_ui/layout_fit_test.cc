// Every window and page of the default skin as the window set shows it, on
// a real X display (ctest runs this at Qt scale 1 and 2): each text fits its
// control in the control's font, and each shown control lies inside its
// parent and its window.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "window_mode_switch.h"
#include "window_pc_composition.h"
#include "window_pop.h"
#include "window_status.h"
#include "window_symbol.h"
#include "window_t9.h"

// Last: it brings in Xlib, whose macros clash with other headers.
#include "screen_fixture.h"

namespace {

using vexa::ime_ui::test::FakeCallback;
using vexa::ime_ui::test::FakeNotify;
using vexa::test::PumpUntil;

// Shared edges count as inside, so a control that exactly fills its parent is no fault.
bool Inside(const CUIRect& inner, const CUIRect& outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

std::string Describe(const CUIRect& rc) {
  return "(" + std::to_string(rc.left) + "," + std::to_string(rc.top) + "," +
         std::to_string(rc.right) + "," + std::to_string(rc.bottom) + ")";
}

// The comparisons are strict, so rectangles that merely touch do not overlap: a child whose left
// is 100 in a parent whose right is 100 counts as scrolled off.
bool Overlaps(const CUIRect& a, const CUIRect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// The rows that scroll sideways through more candidates than they show:
// their items may stand across the row's ends (the scroll's cue), but the
// selected one lies wholly inside.
bool ScrollRow(const CUIControl* control) {
  // The match is by control name, so a scrolling row under another name is held to the strict rule
  // for its items.
  const std::string& name = control->GetName();
  return name == "cand" || name == "candslist" || name == "pinyin";
}

// The faults of control and its shown descendants, as "path: fault" lines.
// Children wholly outside their parent are scrolled off (another page).
void Walk(CUIControl* control, const CUIRect& window, const CUIRect& parent, bool in_scroll_row,
          const std::string& path, std::vector<std::string>& faults) {
  // Returning here skips the whole subtree, so the control's own flag is enough: children of a
  // hidden control are never reached.
  if (!control->IsVisibleSelf()) return;
  const CUIRect rc = control->GetPos();
  const std::string name =
      path + "/" + (control->GetName().empty() ? control->GetClass() : control->GetName());
  if (rc.GetWidth() <= 0 || rc.GetHeight() <= 0) return;  // takes no room: nothing to see
  // For a laid-out child, parent is the area within the container's inset, so an item that lies
  // wholly in the inset margin is skipped as well.
  if (!Overlaps(rc, parent)) return;
  auto* option = static_cast<CUIOption*>(control->GetInterface("Option"));
  // The allowance covers the row's direct items. Below an item the flag is worked out again from
  // the item's own name, so its children are normally checked against the item and the window.
  const bool may_cross = in_scroll_row && !(option && option->IsSelected());
  if (!may_cross && !Inside(rc, window)) {
    faults.push_back(name + ": " + Describe(rc) + " outside the window");
  }
  if (!may_cross && !Inside(rc, parent)) {
    faults.push_back(name + ": " + Describe(rc) + " outside its parent");
  }
  // GetInterface doubles as the type test: a null result means the control is no label and has no
  // text to measure.
  if (auto* label = static_cast<CUILabel*>(control->GetInterface("Label"))) {
    if (!label->GetText().empty()) {
      CUIRect box = rc;
      // The text has to fit what the padding leaves. In a control 100 wide with 4 of padding on
      // either side, a text 95 wide is a fault although the control itself is wider.
      box.Deflate(label->GetTextPadding());
      const tagSIZE text = label->GetTextSize();
      if (text.cx > box.GetWidth() || text.cy > box.GetHeight()) {
        faults.push_back(name + ": \"" + label->GetText() + "\" needs " + std::to_string(text.cx) +
                         "x" + std::to_string(text.cy) + ", has " + std::to_string(box.GetWidth()) +
                         "x" + std::to_string(box.GetHeight()));
      }
    }
  }
  if (auto* container = static_cast<CUIContainer*>(control->GetInterface("Container"))) {
    // Laid-out children keep to the inset; floating ones to the whole area.
    CUIRect client = rc;
    client.Deflate(container->GetInset());
    for (int i = 0; i < container->GetCount(); ++i) {
      CUIControl* child = container->GetItemAt(i);
      // The window rectangle is handed down unchanged while the parent rectangle is replaced at
      // each level, so one control can be reported for both.
      Walk(child, window, child->IsFloat() ? rc : client, ScrollRow(control), name, faults);
    }
  }
}

class LayoutFitTest : public vexa::ime_ui::test::ScreenTest {
 protected:
  // The callback's tables and states are filled before Init and CreateImeWindow, so the window set
  // is built from complete data.
  void SetUp() override {
    ScreenTest::SetUp();
    vexa::ime_ui::test::ShowEveryStatusButton(callback_);
    callback_.states[eInputState::tooltip_wnd_show] = 1;
    callback_.pages = {{"kb_zh_cn_pc_pinyin_26key", {"拼音", "26keyZhong", "pinyin"}},
                       {"kb_zh_cn_touch_pinyin_9key", {"九键", "9key", "t9"}},
                       {"kb_zh_cn_handinput", {"手写", "handinputHalf", "hand"}}};
    callback_.modes = {"kb_zh_cn_pc_pinyin_26key", "kb_zh_cn_touch_pinyin_9key",
                       "kb_zh_cn_handinput"};
    callback_.result.composition = "ni'li";
    callback_.result.pinyins = {"ni", "mi", "yi", "li"};
    callback_.result.candidates = {"你里", "你理", "泥里", "你", "泥", "逆", "尼", "拟", "腻"};
    // As many as there are candidates, so all nine belong to one page and index 8 is the last.
    callback_.result.page_size = 9;
    ime_ = std::make_unique<CWindowIme>(vexa::ime_ui::test::WriteUiIni("layout_fit_ui.ini"));
    ime_->Init(&callback_, &notify_);
    ASSERT_NE(ime_->CreateImeWindow(nullptr), 0);
  }
  void TearDown() override {
    ime_.reset();
    ScreenTest::TearDown();
  }
  // Shows window (laid out and painted) and returns its faults.
  std::vector<std::string> Faults(CUIWindow* window) {
    std::vector<std::string> faults;
    // A case that could not open its window yields a fault instead of a null dereference, and the
    // cases after it still run.
    if (!window) return {"no window"};
    // The X server maps a window asynchronously, so events are pumped until it is viewable. A
    // timeout is recorded, but the walk goes on and can still report faults.
    EXPECT_TRUE(PumpUntil([&] { return Viewable(window->GetNativeId()); }))
        << window->GetWindowName();
    window->Paint();
    const tagSIZE size = window->GetSize();
    // The rectangle starts at (0, 0), not at the window's place on the screen, because control
    // positions are compared within the window. For the root it serves as both window and parent.
    const CUIRect all{0, 0, size.cx, size.cy};
    Walk(window->GetRoot(), all, all, false, window->GetWindowName(), faults);
    return faults;
  }
  FakeCallback callback_;
  FakeNotify notify_;
  // Declared after the callback and the notifier whose addresses Init receives: members are
  // destroyed in reverse order, so the window set goes first.
  std::unique_ptr<CWindowIme> ime_;
};

std::string Lines(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += "\n  " + line;
  return all;
}

// The cases run in order on one window set and build on each other. The T9 composition bar and T9
// symbols cases do not show the T9 keyboard themselves but rely on the case before them, and the
// soft keyboard keeps its new size after the resize case.
TEST_F(LayoutFitTest, EveryTextFitsAndEveryControlLiesInsideItsWindow) {
  // Owned outside the cases because the pop-up must outlive the function that opens it: Faults
  // walks it afterwards. It is destroyed at the end of the test body, before TearDown resets the
  // window set it points to.
  std::unique_ptr<CWindowModeSwitch> modes;
  struct Case {
    const char* what;
    std::function<CUIWindow*()> open;
  };
  auto keyboard_page = [&](const char* page) {
    // The returned function runs later, from the loop, so it copies the page pointer. A reference
    // to the parameter would dangle by then.
    return [this, page]() -> CUIWindow* {
      ime_->Move("softkeyboard", 100, 300);
      ime_->Show("softkeyboard", true);
      EXPECT_EQ(ime_->SetPage("softkeyboard", page), 1) << page;
      ime_->UpdateUI(true, nullptr);
      return ime_->FindWindowByName("softkeyboard");
    };
  };
  const Case cases[] = {
      {"status bar",
       [&] {
         ime_->Move("status", 40, 40);
         ime_->Show("status", true);
         ime_->GetStatusWnd()->SetLanguageList({{"中文", "zh_cn"}, {"English", "en_us"}}, 0);
         return ime_->GetStatusWnd();
       }},
      {"status tip",
       [&] {
         ime_->GetStatusWnd()->GetTipWindow()->ShowTip("输入方式", 300, 300);
         return ime_->GetStatusWnd()->GetTipWindow();
       }},
      {"desktop candidates",
       [&] {
         ime_->Move("composition", 200, 600);
         ime_->GetPcCompWnd()->UpdateUi(callback_.result);
         ime_->GetPcCompWnd()->Show(true);
         return ime_->GetPcCompWnd();
       }},
      {"soft keyboard 26 keys", keyboard_page("26keyZhong")},
      {"soft keyboard English", keyboard_page("26keyEnglish")},
      {"soft keyboard 9 keys", keyboard_page("9key")},
      {"soft keyboard digits", keyboard_page("shuzi")},
      {"soft keyboard symbols", keyboard_page("page_symbols")},
      {"soft keyboard more candidates", keyboard_page("page_morecand")},
      {"soft keyboard handwriting", keyboard_page("handinputHalf")},
      {"soft keyboard modes", keyboard_page("keyboardSwitch")},
      {"soft keyboard resized to 1080x432",
       [&] {
         // The second pair of parentheses runs the opener at once, so the page is up before the
         // window is resized.
         keyboard_page("26keyZhong")();
         ime_->ResizeWindow("softkeyboard", 1080, 432);
         CUIWindow* keyboard = ime_->FindWindowByName("softkeyboard");
         // Painted here because the checks below read positions at the new size, and Faults paints
         // only after this function has returned.
         keyboard->Paint();
         // The keys spread over the new size: no blank strip right or below.
         const CUIRect enter = ime_->FindControl("py_enter")->GetPos();
         const tagSIZE size = keyboard->GetSize();
         // A margin of 16 is allowed: in a window 1080 by 432 the enter key must reach at least
         // 1064 across and 416 down.
         EXPECT_GE(enter.right, size.cx - 16) << Describe(enter) << " in " << size.cx;
         EXPECT_GE(enter.bottom, size.cy - 16) << Describe(enter) << " in " << size.cy;
         return keyboard;
       }},
      {"handwriting settings",
       [&] {
         ime_->OpenHandinputSet();
         return ime_->GetHandSetPop();
       }},
      {"T9 keyboard",
       [&] {
         callback_.page = "9key";
         // The keypad's focus on the last candidate of the row.
         callback_.states[eInputState::candidate_focus] = 8;
         ime_->Move("t9keyboard", 40, 500);
         ime_->Show("t9keyboard", true);
         ime_->UpdateUI(true, nullptr);
         return ime_->GetT9Wnd();
       }},
      {"T9 composition bar", [&] { return ime_->GetT9Wnd()->GetCompWnd(); }},
      {"T9 symbols",
       [&] {
         EXPECT_EQ(ime_->SetPage("t9keyboard", "t9_symbols"), 1);
         return ime_->GetT9Wnd();
       }},
      {"symbol picker",
       [&] {
         ime_->Show("status_symbol", true);
         return ime_->GetSymbolWnd();
       }},
      {"mode pop-up",
       [&]() -> CUIWindow* {
         modes = std::make_unique<CWindowModeSwitch>(ime_.get(), nullptr, nullptr);
         if (!modes->Create()) return nullptr;
         modes->UpdateUI();
         modes->MoveWindow(40, 100);
         modes->Show(true);
         return modes.get();
       }},
  };
  // The trace names the case for the expectations inside open and Faults too. A failed expectation
  // does not end the loop, so one run lists the faults of all the windows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> faults = Faults(c.open());
    EXPECT_TRUE(faults.empty()) << c.what << ":" << Lines(faults);
  }
}

}  // namespace
