// The T9 keyboard window on the default skin, headless: key focus over the
// symbols panel, the pinyin bar, the candidates and the composition bar.
#include <gtest/gtest.h>

#include "ime_fixture.h"
#include "window_t9.h"

namespace vexa::ime_ui::test {
namespace {

class T9Test : public ImeFixture {
 protected:
  void SetUp() override {
    ImeFixture::SetUp();
    t9_ = ime_->GetT9Wnd();
    ASSERT_NE(t9_, nullptr);
  }
  CUIControl* Ctl(const char* name) { return t9_->FindControl(name); }
  // The page the panel says belongs to the current mode.
  void KeyboardPage(const char* page) { static_cast<FakeCallback&>(callback_).page = page; }
  CUIContainer* Box(const char* name) {
    return static_cast<CUIContainer*>(Ctl(name)->GetInterface("Container"));
  }
  void ShowSymbols() {
    ASSERT_EQ(ime_->SetPage("t9keyboard", "t9_symbols"), 1);
    t9_->UpdateLayout();
  }
  void Focus(int x, int y) {
    callback_.states[eInputState::t9_symbols_focus_x] = x;
    callback_.states[eInputState::t9_symbols_focus_y] = y;
    t9_->UpdateFocusSymbol();
  }
  CUIControl* SymbolCell(int index) {
    auto* tab = static_cast<CUITabLayout*>(Ctl("tab_symbols_page")->GetInterface("TabLayout"));
    return static_cast<CUIContainer*>(tab->GetCurSelItem()->GetInterface("Container"))
        ->GetVisbledItemAt(index);
  }
  tagResult Result(int pinyins, int candidates, const std::string& composition = "") {
    tagResult r;
    for (int i = 0; i < pinyins; ++i) r.pinyins.push_back("py" + std::to_string(i));
    for (int i = 0; i < candidates; ++i) r.candidates.push_back("c" + std::to_string(i));
    r.composition = composition;
    return r;
  }
  CWindowT9* t9_ = nullptr;
};

TEST_F(T9Test, FocusCellsOfTheSymbolsPanel) {
  ShowSymbols();
  CUIContainer* options = Box("opt_symbols_page");
  struct Case {
    int x, y;
    CUIControl* expected;
  };
  const Case cases[] = {
      {1, 3, SymbolCell(9)},  // column-major: 1 * 6 + 3
      {0, 0, SymbolCell(0)},
      {1, 5, SymbolCell(11)},
      {2, 1, options->GetVisbledItemAt(0)},
      {2, 3, options->GetVisbledItemAt(2)},
      {2, 4, nullptr},  // a fourth option does not exist
      {0, 6, Ctl("btn_sym_pageup")},
      {1, 6, Ctl("btn_sym_pagedown")},
      {2, 0, Ctl("syms_left")},
      {2, 5, Ctl("syms_right")},
      {3, 0, nullptr},
      {0, 7, nullptr},
      {-1, 2, nullptr},
  };
  for (const Case& c : cases) {
    Focus(c.x, c.y);
    EXPECT_EQ(t9_->GetFocusedControl(), c.expected) << c.x << "," << c.y;
    if (c.expected) {
      EXPECT_TRUE(c.expected->IsFocused()) << c.x << "," << c.y;
      auto* button = static_cast<CUIButton*>(c.expected->GetInterface("Button"));
      ASSERT_NE(button, nullptr);
      EXPECT_TRUE(button->GetButtonState() & UISTATE_FOCUSED) << "the focused look";
    }
  }
}

TEST_F(T9Test, FocusMovesToEveryNewCellAndStaysOnAnUnchangedOne) {
  ShowSymbols();
  Focus(0, 0);
  ASSERT_EQ(t9_->GetFocusedControl(), SymbolCell(0));
  ASSERT_TRUE(SymbolCell(0)->IsAreaVisible());
  // The focused control is still in view: the new cell takes the focus all
  // the same.
  Focus(0, 1);
  EXPECT_EQ(t9_->GetFocusedControl(), SymbolCell(1));
  EXPECT_FALSE(SymbolCell(0)->IsFocused());
  Focus(1, 0);
  EXPECT_EQ(t9_->GetFocusedControl(), SymbolCell(6));
  // The same cell again keeps it.
  Focus(1, 0);
  EXPECT_EQ(t9_->GetFocusedControl(), SymbolCell(6));
  // No focus off the symbols page.
  ASSERT_EQ(ime_->SetPage("t9keyboard", "9key"), 1);
  Focus(0, 2);
  EXPECT_EQ(t9_->GetFocusedControl(), SymbolCell(6));
}

TEST_F(T9Test, APaintPlacesTheFocusOfANewCell) {
  ime_->Show("t9keyboard", true);
  ShowSymbols();
  callback_.states[eInputState::t9_symbols_focus_x] = 1;
  callback_.states[eInputState::t9_symbols_focus_y] = 2;
  t9_->GetRoot()->Invalidate();
  ASSERT_TRUE(t9_->Paint());
  EXPECT_EQ(t9_->GetFocusedControl(), SymbolCell(8));
}

TEST_F(T9Test, SelectFocusActivatesTheFocusedControl) {
  ShowSymbols();
  auto* tab = static_cast<CUITabLayout*>(Ctl("tab_symbols_page")->GetInterface("TabLayout"));
  ASSERT_EQ(tab->GetCurSel(), 0);
  Focus(2, 2);  // the option of the second symbols page
  ime_->SelectFocus();
  EXPECT_EQ(tab->GetCurSel(), 1);
  Focus(5, 5);  // nothing focused: nothing happens
  ime_->SelectFocus();
  EXPECT_EQ(tab->GetCurSel(), 1);
}

TEST_F(T9Test, SymbolsOptionsAreBuiltPerPage) {
  CUIContainer* options = Box("opt_symbols_page");
  ASSERT_EQ(options->GetCount(), Box("tab_symbols_page")->GetCount());
  for (int i = 0; i < options->GetCount(); ++i) {
    auto* option = static_cast<CUIOption*>(options->GetItemAt(i)->GetInterface("Option"));
    EXPECT_EQ(option->GetFixedWidth(), 84);
    EXPECT_EQ(option->IsSelected(), i == 0);
    EXPECT_EQ(option->GetText().rfind(std::to_string(i + 1) + ".", 0), 0u) << option->GetText();
  }
}

TEST_F(T9Test, SymbolsStartAtTheirFirstPageEachTimeTheyAreShown) {
  ShowSymbols();
  auto* tab = static_cast<CUITabLayout*>(Ctl("tab_symbols_page")->GetInterface("TabLayout"));
  static_cast<CUIButton*>(Box("opt_symbols_page")->GetItemAt(2))->Activate();
  ASSERT_EQ(tab->GetCurSel(), 2);
  ASSERT_EQ(ime_->SetPage("t9keyboard", "9key"), 1);
  ASSERT_EQ(ime_->SetPage("t9keyboard", "t9_symbols"), 1);
  EXPECT_EQ(tab->GetCurSel(), 0);
  EXPECT_TRUE(static_cast<CUIOption*>(Box("opt_symbols_page")->GetItemAt(0))->IsSelected());
}

TEST_F(T9Test, PinyinBarShowsAsManyChoicesAsItHasChildren) {
  KeyboardPage("9key");
  CUIContainer* bar = Box("pinyin");
  const int children = bar->GetCount();
  struct Case {
    int pinyins, focus;
    int visible, selected;  // -2: the selection stays as it was
  };
  const Case cases[] = {
      {children + 2, 1, children, 1}, {3, 2, 3, 2}, {3, -1, 3, -1}, {3, 1, 3, 1},
      {3, children, 3, -2},
  };
  int selected = -1;
  for (const Case& c : cases) {
    callback_.states[eInputState::pinyin_focus] = c.focus;
    t9_->UpdateUi(Result(c.pinyins, 0));
    int visible = 0, now = -1;
    for (int i = 0; i < children; ++i) {
      CUIControl* child = bar->GetItemAt(i);
      if (child->IsVisibleSelf()) {
        ++visible;
        EXPECT_EQ(child->GetText(), "py" + std::to_string(i));
      }
      if (static_cast<CUIOption*>(child->GetInterface("Option"))->IsSelected()) now = i;
    }
    EXPECT_EQ(visible, c.visible) << c.pinyins;
    EXPECT_EQ(now, c.selected == -2 ? selected : c.selected) << c.pinyins << "/" << c.focus;
    selected = now;
  }
}

TEST_F(T9Test, PinyinBarOffTheNineKeyPageShrinksTheWindowFromTheTop) {
  KeyboardPage("9key");
  t9_->UpdateUi(Result(2, 0));
  ime_->Move("t9keyboard", 100, 500);
  const tagSIZE tall = t9_->GetSize();
  ASSERT_TRUE(Ctl("pinyin")->IsVisibleSelf());
  KeyboardPage("26key");
  t9_->UpdateUi(Result(2, 0));
  EXPECT_FALSE(Ctl("pinyin")->IsVisibleSelf());
  const tagSIZE shrunk = t9_->GetSize();
  EXPECT_LT(shrunk.cy, tall.cy);
  EXPECT_EQ(t9_->GetWindowPos().y + shrunk.cy, 500 + tall.cy) << "the bottom edge stays";
  tagSIZE bar;
  t9_->GetCompWnd()->GetWindowSize(bar);
  EXPECT_EQ(t9_->GetCompWnd()->GetWindowPos().y + bar.cy, t9_->GetWindowPos().y)
      << "the composition bar stays just above";
}

TEST_F(T9Test, CandidatesAndClicksGoToTheSoftKeyboard) {
  KeyboardPage("9key");
  ime_->Show("t9keyboard", true);
  callback_.SetCandidates(3, 5);
  ime_->UpdateUI(true, nullptr);
  CUIContainer* cands = t9_->GetCandList();
  ASSERT_EQ(Items(cands), (std::vector<std::string>{"c0/0/0", "c1/0/1", "c2/0/2"}));
  callback_.calls.clear();
  t9_->SendNotify(cands->GetItemAt(1), DUI_MSGTYPE_CLICK);
  EXPECT_EQ(callback_.calls.back(), "select_cand:1");

  t9_->UpdateUi(Result(2, 0, "ni"));
  EXPECT_TRUE(Items(cands).empty()) << "no candidates: the row is empty";
  t9_->SendNotify(Box("pinyin")->GetItemAt(1), DUI_MSGTYPE_CLICK);
  EXPECT_EQ(callback_.calls.back(), "select_py:1");
}

TEST_F(T9Test, TheCandidateRowPagesWithTheSoftKeyboard) {
  ime_->Show("t9keyboard", true);
  callback_.SetCandidates(10, 5);
  callback_.look_ahead = 5;
  ime_->UpdateUI(true, nullptr);
  CUIContainer* cands = t9_->GetCandList();
  ASSERT_EQ(Items(cands).size(), 5u);
  // A page further down is laid out after the first; going back to the
  // start scrolls the row back too.
  ASSERT_TRUE(ime_->DoPageDown());
  const std::vector<std::string> items = Items(cands);
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[5], "c5/1/0");
  cands->SetScrollPos(tagSIZE{40, 0});
  ime_->ResetPageToStart();
  EXPECT_EQ(cands->GetScrollPos().cx, 0);
  // Hidden, the T9 row is left alone.
  ime_->Show("t9keyboard", false);
  ime_->UpdateUI(true, nullptr);
  ASSERT_TRUE(ime_->DoPageDown());
  EXPECT_EQ(Items(cands).size(), 10u);
}

// A row longer than the window draws and hits only the candidates it shows
// whole: the one at the right edge is left out, never cut mid-glyph.
TEST_F(T9Test, TheCandidateRowShowsWholeCandidatesOnly) {
  KeyboardPage("9key");
  ime_->Show("t9keyboard", true);
  callback_.SetCandidates(9, 9);
  for (std::string& c : callback_.all) c = "候选词语" + c;
  ime_->UpdateUI(true, nullptr);
  t9_->UpdateLayout();
  CUIContainer* cands = t9_->GetCandList();
  const CUIRect row = cands->GetClientRect();
  int shown = 0, left_out = 0;
  for (int i = 0; i < cands->GetCount(); ++i) {
    CUIControl* item = cands->GetItemAt(i);
    if (!item->IsVisibleSelf()) continue;
    const CUIRect& r = item->GetPos();
    const bool whole = r.left >= row.left && r.right <= row.right;
    EXPECT_EQ(cands->ShowsChild(item), whole) << i;
    (whole ? shown : left_out) += 1;
    if (r.left < row.right && r.right > row.right) {
      // The part inside the row is no candidate's.
      const tagPOINT inside{(r.left + row.right) / 2, (r.top + r.bottom) / 2};
      EXPECT_NE(t9_->FindControl(inside), item) << "the cut candidate is hit";
    }
  }
  EXPECT_GT(shown, 0);
  EXPECT_GT(left_out, 0) << "the test's row fits: lengthen its candidates";
  // Scrolled on, the next candidates show whole in their turn.
  cands->SetScrollPos(tagSIZE{row.GetWidth(), 0});
  t9_->UpdateLayout();
  int now_shown = 0;
  for (int i = 0; i < cands->GetCount(); ++i) {
    CUIControl* item = cands->GetItemAt(i);
    if (item->IsVisibleSelf() && cands->ShowsChild(item)) ++now_shown;
  }
  EXPECT_GT(now_shown, 0);
}

TEST_F(T9Test, TheWindowSetNeverKeepsAGoneCompositionBar) {
  // A skin reload builds a new bar; a new window set replaces the keyboard.
  ASSERT_TRUE(t9_->ReloadSkin(nullptr));
  EXPECT_EQ(ime_->FindWindowByName("t9keyboard_comp"), t9_->GetCompWnd());
  ASSERT_NE(ime_->CreateImeWindow(nullptr), 0);
  t9_ = ime_->GetT9Wnd();
  EXPECT_EQ(ime_->FindWindowByName("t9keyboard_comp"), t9_->GetCompWnd());
  ime_->Show("t9keyboard_comp", false);  // the live bar, never a freed one (ASan)
}

// At its default place (no place given) the T9 keyboard and its bar keep
// off the line being typed, and follow the caret as the panel is told it.
TEST_F(T9Test, TheDefaultPlaceKeepsOffTheCaretsLine) {
  ime_->Show("softkeyboard", false);
  ime_->Move("t9keyboard", -1, -1);
  ime_->Show("t9keyboard", true);
  t9_->UpdateUi(Result(2, 3, "ni"));
  ASSERT_TRUE(t9_->IsShow());
  ASSERT_TRUE(t9_->GetCompWnd()->IsShow());
  const tagPOINT first = t9_->GetWindowPos();
  auto block = [&] {
    const tagPOINT at = t9_->GetWindowPos();
    const tagSIZE size = t9_->GetDeviceSize();
    const long bar = t9_->GetCompWnd()->GetDeviceSize().cy;
    return vexa::window_layout::Box{at.x, at.y - bar, size.cx, size.cy + bar};
  };
  const CUIRect screen = t9_->GetScreenRect();
  const vexa::window_layout::Box before = block();
  // A caret on the window's middle, on its bar's top, on its bottom edge.
  for (const long y : {before.y + before.h / 2, before.y, before.Bottom() - 1}) {
    ime_->SetCaret(static_cast<int>(before.x + before.w / 2), static_cast<int>(y), 2, 20);
    const vexa::window_layout::Box line{screen.left, y, screen.GetWidth(), 20};
    const vexa::window_layout::Box now = block();
    EXPECT_FALSE(vexa::window_layout::Overlap(now, line))
        << "caret at " << y << ": " << now.x << "," << now.y << " " << now.w << "x" << now.h;
    EXPECT_TRUE(vexa::window_layout::Within(
        now, {screen.left, screen.top, screen.GetWidth(), screen.GetHeight()}));
  }
  // No text typed any more: back at its first place.
  ime_->SetCaret(0, 0, 0, 0);
  EXPECT_EQ(t9_->GetWindowPos().x, first.x);
  EXPECT_EQ(t9_->GetWindowPos().y, first.y);
}

TEST_F(T9Test, CompositionBarFollowsTheCompositionAndHidesWithTheWindow) {
  CWindowComposition* bar = t9_->GetCompWnd();
  ASSERT_EQ(ime_->FindWindowByName("t9keyboard_comp"), bar);
  ime_->Move("t9keyboard", 100, 500);
  ime_->Show("t9keyboard", true);
  EXPECT_FALSE(bar->IsShow()) << "no composition yet";
  t9_->UpdateUi(Result(0, 0, "ni"));
  ASSERT_TRUE(bar->IsShow());
  EXPECT_EQ(bar->FindControl("composition")->GetText(), "ni");
  tagSIZE size;
  bar->GetWindowSize(size);
  EXPECT_EQ(bar->GetWindowPos().y + size.cy, 500) << "just above the keyboard";
  ime_->Show("t9keyboard", false);
  EXPECT_FALSE(bar->IsShow());
  ime_->Show("t9keyboard", true);
  EXPECT_FALSE(bar->IsShow());
  t9_->UpdateUi(Result(0, 0, ""));
  EXPECT_FALSE(bar->IsShow());
}

}  // namespace
}  // namespace vexa::ime_ui::test
