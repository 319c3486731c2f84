// The T9 keyboard window: redraw, clicks, symbols pages and key focus.
#include "window_t9.h"

#include "page_controls.h"
#include "vexa/trace/trace.h"
#include "window_ime.h"
#include "window_pc_composition.h"
#include "window_scene.h"
#include "window_status.h"

namespace {

using vexa::ime_ui::AsContainer;
CUIOption* AsOption(CUIControl* c) {
  return c ? static_cast<CUIOption*>(c->GetInterface("Option")) : nullptr;
}

}  // namespace

DUI_BEGIN_MESSAGE_MAP(CWindowT9, WindowHandlerBase)
DUI_ON_MSGTYPE(DUI_MSGTYPE_CLICK, OnClick)
DUI_ON_MSGTYPE(DUI_MSGTYPE_TABSELECT, OnTabSelected)
DUI_ON_MSGTYPE(NOTIFY_IME_COMMIT_TEXT, OnCommitPoint)
DUI_END_MESSAGE_MAP()

CWindowT9::CWindowT9(CWindowIme* owner)
    : WindowHandlerBase(owner ? owner->GetImeNotify() : nullptr, owner), m_pIme(owner) {}

CWindowT9::~CWindowT9() {
  m_vecFocusGrid.clear();
  // The window set must not keep a bar that goes with this window.
  if (m_pIme && m_pCompWnd) m_pIme->RemoveWindowMap("t9keyboard_comp", m_pCompWnd.get());
  m_pCompWnd.reset();
}

void CWindowT9::FindControls() {
  m_pTabKeyboard = FindCtl<CUITabLayout>("tab_keyboard", "TabLayout");
  m_pSymbolsOptions = FindCtl<CUITileLayout>("opt_symbols_page", "TileLayout");
  m_pTabSymbols = FindCtl<CUITabLayout>("tab_symbols_page", "TabLayout");
  m_pSymPageUp = FindCtl<CUIButton>("btn_sym_pageup", "Button");
  m_pSymPageDown = FindCtl<CUIButton>("btn_sym_pagedown", "Button");
  m_pSymsLeft = FindCtl<CUIButton>("syms_left", "Button");
  m_pSymsRight = FindCtl<CUIButton>("syms_right", "Button");
  m_pPinyin = FindCtl<CUIHorizontalLayout>("pinyin", "HorizontalLayout");
  m_pCandsList = FindCtl<CUIHorizontalLayout>("candslist", "HorizontalLayout");
  m_pCandsLeft = FindCtl<CUIButton>("cands_left", "Button");
  m_pCandsRight = FindCtl<CUIButton>("cands_right", "Button");
}

// Ties areas of the callback's focus coordinates to controls. The entries copy the pointers, so
// this must run after FindControls(). The areas do not overlap, so the order of the entries does
// not matter. The pairing of 2 with 6 belongs to no entry, and UpdateFocusSymbol() then leaves
// nothing focused.
void CWindowT9::BuildFocusGrid() {
  m_vecFocusGrid = {
      {m_pTabSymbols, 0, 1, 0, 5},     {m_pSymPageUp, 0, 0, 6, 6}, {m_pSymPageDown, 1, 1, 6, 6},
      {m_pSymbolsOptions, 2, 2, 1, 4}, {m_pSymsLeft, 2, 2, 0, 0},  {m_pSymsRight, 2, 2, 5, 5},
  };
}

// Makes one option per symbols page, in page order, so that option, tab index and page stay in
// step. Old options are removed first, or a second call would double them.
void CWindowT9::CreateSymbolOptions() {
  if (!m_pTabSymbols || !m_pSymbolsOptions) return;
  m_pSymbolsOptions->RemoveAll();
  for (int i = 0; i < m_pTabSymbols->GetCount(); ++i) {
    CUIControl* page = m_pTabSymbols->GetItemAt(i);
    // Scrolling inside a page has to reach the page-up and page-down buttons, which depend on its
    // position.
    if (CUIContainer* box = AsContainer(page)) {
      box->OnScroll += MakeDelegate(this, &CWindowT9::OnScrollSymbolsPage);
    }
    auto* option = new CUIOption();
    m_pSymbolsOptions->Add(option);
    option->SetStyle("sym_option");
    option->SetFixedWidth(84);
    // Labels count from 1: a first page named abc reads "1.abc".
    option->SetText(stdex::string_format("%d.%s", i + 1, page->GetName().c_str()).c_str());
    option->BindTabIndex(i);
    option->SetAttribute("bindtablayoutname", "tab_symbols_page");
    if (i == 0) option->Selected(true, true);
  }
}

// An earlier bar leaves the window map before the assignment destroys it, or the map would keep a
// dangling pointer. The new bar is entered only after Create().
void CWindowT9::CreateCompWnd() {
  auto comp = std::make_unique<CWindowComposition>(m_pIme, true);
  comp->SetCustomName("window_compositiont9.xml", "t9keyboard_comp");
  if (m_pIme && m_pCompWnd) m_pIme->RemoveWindowMap("t9keyboard_comp", m_pCompWnd.get());
  m_pCompWnd = std::move(comp);
  m_pCompWnd->Create();
  m_pCompWnd->SetFollowWnd(this);
  if (m_pIme) m_pIme->AddWindowMap("t9keyboard_comp", m_pCompWnd.get());
}

// FindControls() must come first: the focus grid, the handlers, the page buttons and the options
// all use the pointers it sets.
void CWindowT9::InitWindow() {
  FindControls();
  // A control focused in an earlier layout may be gone, so the pointer is dropped without being
  // touched, unlike in ForgetFocus().
  m_pFocused = nullptr;
  m_nFocusX = m_nFocusY = -1;
  BuildFocusGrid();
  if (m_pTabSymbols) {
    m_pTabSymbols->OnVisibleChange += MakeDelegate(this, &CWindowT9::OnTabSymbolsPageVisbile);
  }
  if (m_pCandsList) m_pCandsList->OnScroll += MakeDelegate(this, &CWindowT9::OnScrollCandPage);
  UpdatePageBtn(nullptr);
  CreateSymbolOptions();
  CreateCompWnd();
}

// ---- Redraw

bool CWindowT9::HasContent() const {
  // Visible symbols count as content by themselves, so the keyboard can show with nothing typed.
  return m_bContent || (m_pTabSymbols && m_pTabSymbols->IsVisible());
}

void CWindowT9::UpdateUi(const tagResult& result) {
  if (!m_bCreated || !GetRoot()) return;
  m_bContent = !result.composition.empty() || !result.candidates.empty() || !result.pinyins.empty();
  // Show(true) passes on the wish, not the outcome: it shows or hides the window by HasContent().
  // A keyboard that was asked to hide stays hidden, since m_bWanted is false.
  if (m_bWanted && IsShow() != HasContent()) Show(true);
  if (m_pCompWnd) {
    if (result.composition.empty()) {
      m_pCompWnd->Show(false);
    } else {
      m_pCompWnd->SetText(result.composition);
      m_pCompWnd->Show(true);
    }
  }
  UpdatePinyin(result);
  UpdateFocusSymbol();
  if (m_pCandsList && m_pIme) {
    bool changed = false;
    m_pIme->UpdateCandLayout(m_pCandsList, "cand_item", changed, result);
    if (result.candidates.empty()) {
      for (int i = 0; i < m_pCandsList->GetCount(); ++i) {
        m_pCandsList->GetItemAt(i)->SetVisible(false);
      }
    }
    // The keypad's focus is never cut at the row's end.
    for (int i = 0; i < m_pCandsList->GetCount(); ++i) {
      CUIOption* option = AsOption(m_pCandsList->GetItemAt(i));
      if (option && option->IsVisibleSelf() && option->IsSelected()) {
        ScrollIntoView(m_pCandsList, option);
        break;
      }
    }
  }
  NotifyUpdateUI();
}

// Fills the children the row already has and hides the rest: with 8 children and 3 pinyins,
// children 0 to 2 show. Pinyins beyond the child count are not shown, as no children are added
// here.
void CWindowT9::UpdatePinyin(const tagResult& result) {
  CUICallback* cb = m_pIme ? m_pIme->GetCallback() : nullptr;
  if (!m_pPinyin || !cb) return;
  bool english = false;
  const bool wanted = cb->get_current_page(english) == "9key";
  // The row's visibility affects the size the keyboard asks for, so the window is resized, but
  // only when the visibility flips.
  if (m_pPinyin->IsVisibleSelf() != wanted) {
    m_pPinyin->SetVisible(wanted);
    ResizeAndMoveWnd();
    NotifyUpdateUI();
  }
  const int c = m_pPinyin->GetCount();
  const int n = static_cast<int>(result.pinyins.size());
  for (int i = 0; i < c; ++i) {
    CUIControl* child = m_pPinyin->GetItemAt(i);
    if (i < n) child->SetText(result.pinyins[static_cast<size_t>(i)].c_str());
    child->SetVisible(i < n);
  }
  // The row goes back to its start first; ScrollIntoView() then moves it only as far as the
  // focused pinyin needs.
  m_pPinyin->SetScrollPos(tagSIZE{0, 0});
  const int focus = cb->get_state(eInputState::pinyin_focus);
  // An index inside the row selects that pinyin and -1 clears the selection; another value leaves
  // the selection alone.
  if (focus >= 0 && focus < c) {
    if (CUIOption* option = AsOption(m_pPinyin->GetItemAt(focus))) {
      option->Selected(true, false);
      ScrollIntoView(m_pPinyin, option);
    }
  } else if (focus == -1) {
    for (int i = 0; i < c; ++i) {
      CUIOption* option = AsOption(m_pPinyin->GetItemAt(i));
      if (option && option->IsSelected()) {
        option->Selected(false, false);
        break;
      }
    }
  }
}

// Scrolls `row` sideways by the least amount that brings `item` inside the row's inset edges. A
// row with an empty area has nothing to measure against.
void CWindowT9::ScrollIntoView(CUIContainer* row, CUIControl* item) {
  const CUIRect bar = row->GetPos();
  if (bar.IsEmpty()) return;
  // Texts and visibility may just have changed, so the layout is brought up to date first;
  // otherwise the item's position could belong to the previous content.
  row->SetPos(bar, true);
  UpdateLayout();
  const CUIRect rc = item->GetPos();
  const long left = bar.left + row->GetInset().left, right = bar.right - row->GetInset().right;
  long dx = 0;
  if (rc.right > right) {
    // With the right edge at 400, an item ending at 430 gives dx = 30; with the left edge at 10,
    // one starting at -20 gives dx = -30.
    dx = rc.right - right;
  } else if (rc.left < left) {
    dx = rc.left - left;
  }
  if (dx != 0) {
    const tagSIZE pos = row->GetScrollPos();
    // A scroll of the view, not of the user: no paging of the engine.
    row->SetScrollPos(tagSIZE{pos.cx + dx, pos.cy}, false);
  }
}

// Gives the window the size its tab layout asks for while the lower edge stays in place, by moving
// the top by the change in height. A shrink from 300 to 200 at a scale of 1.5 moves it down by 100
// * 1.5 = 150; sizes here are unscaled and positions are not, hence the factor.
void CWindowT9::ResizeAndMoveWnd() {
  if (!m_pTabKeyboard) return;
  const tagSIZE old = GetSize();
  const tagPOINT at = GetWindowPos();
  const tagSIZE wanted = m_pTabKeyboard->EstimateSize(tagSIZE{0, 0});
  if (wanted.cx <= 0 || wanted.cy <= 0) return;
  // The composition bar moves along, so it stays just above.
  const bool default_place = m_bDefaultPlace;
  MoveWindow(static_cast<int>(at.x),
             static_cast<int>(at.y + std::lround((old.cy - wanted.cy) * GetDeviceScaleY())));
  // MoveWindow() with real coordinates clears m_bDefaultPlace. Without this line a mere resize
  // would stop the window from following its default place.
  m_bDefaultPlace = default_place;
  ReSize(wanted);
}

// ---- Window operations

tagPOINT CWindowT9::DefaultPlace() const {
  // Centred 128 pixels above the bottom of its screen; where our other shown
  // windows lie there, the placement's tries for it (above the keyboard or
  // the bar, ...), with the room of its own composition bar.
  const CUIRect screen = GetScreenRect();
  const tagSIZE size = GetDeviceSize();
  const long centred = screen.left + (screen.GetWidth() - size.cx) / 2;
  // On a 1920 x 1080 screen at (0, 0), a 600 x 300 keyboard gets (1920 - 600) / 2 = 660 across and
  // 1080 - 128 - 300 = 652 down.
  const long bottom = screen.bottom - kBottomMargin - size.cy;
  if (!m_pIme) return tagPOINT{centred, bottom};
  vexa::window_layout::Scene scene = ShownScene(*m_pIme, *this, this);
  vexa::window_layout::Window t9;
  t9.role = vexa::window_layout::Role::kT9;
  t9.box = {centred, bottom, size.cx, size.cy};
  t9.bar = m_pCompWnd ? m_pCompWnd->GetDeviceSize().cy : 0;
  // Where no free place exists it lies on the soft keyboard as the mode
  // pop-up does: on the fewest keys, never the space bar or Enter.
  if (m_pIme->IsShow()) KeyboardKeys(*m_pIme, t9.keys, t9.never);
  // back() below reads the placement of the window pushed last, so this one has to stay last.
  scene.windows.push_back(t9);
  const vexa::window_layout::Placed placed = vexa::window_layout::Place(scene).back();
  return tagPOINT{placed.box.x, placed.box.y};
}

// Coordinates other than -1, -1 pin the window: Show() and FollowDefaultPlace() then leave it
// where it is.
void CWindowT9::MoveWindow(int x, int y) {
  // No place given (the front-end's -1, -1 without a fixed rectangle): the
  // default place.
  m_bDefaultPlace = x == -1 && y == -1;
  if (m_bDefaultPlace) {
    const tagPOINT at = DefaultPlace();
    x = static_cast<int>(at.x), y = static_cast<int>(at.y);
  }
  MoveBelowBar(*this, m_pCompWnd.get(), x, y);
}

// A hidden keyboard needs no move here, as Show() places it when it appears.
void CWindowT9::FollowDefaultPlace() {
  if (m_bDefaultPlace && IsShow()) MoveWindow(-1, -1);
}

// Keeps the wish apart from the outcome: m_bWanted records `show`, while the window appears only
// if there is content too. UpdateUi() and DoSetPage() call this again when content comes or goes.
// A missing bar, window set or callback is logged and skips just the transparency setting.
void CWindowT9::Show(bool show) {
  if (!m_pCompWnd) {
    VEXA_ERROR("[WindowT9] Show: m_pCompWnd is NULL ");
  } else if (!m_pIme) {
    VEXA_ERROR("[WindowT9] Show: m_pWndIme is NULL ");
  } else if (!m_pIme->GetCallback()) {
    VEXA_ERROR("[WindowT9] Show: m_pWndIme->GetCallback() returned NULL ");
  } else {
    m_pCompWnd->SetWindowTransparent(
        m_pIme->GetCallback()->get_config_float(eInputConfigType::window_alpha));
  }
  m_bWanted = show;
  const bool visible = show && HasContent();
  // The other windows may have moved or grown since it was placed.
  if (visible && m_bDefaultPlace) MoveWindow(-1, -1);
  // Shown only after the move above, so it does not appear at its old place first.
  WindowHandlerBase::Show(visible);
  // The bar is a window of its own and has to be hidden as well. Showing it is left to UpdateUi(),
  // which knows whether there is a composition.
  if (!visible && m_pCompWnd) m_pCompWnd->Show(false);
}

// An empty name or a missing tab control counts as done and gives true; a name that no page bears
// gives false and changes nothing.
bool CWindowT9::DoSetPage(const std::string& page) {
  if (page.empty() || !m_pTabKeyboard) return true;
  for (int i = 0; i < m_pTabKeyboard->GetCount(); ++i) {
    if (m_pTabKeyboard->GetItemAt(i)->GetName() == page) {
      const bool selected = m_pTabKeyboard->SelectItem(i, true);
      if (m_bWanted && IsShow() != HasContent()) Show(true);  // the symbols show or went
      return selected;
    }
  }
  return false;
}

void CWindowT9::OnAfterPaint(CUIRender* render, const CUIRect& area) {
  WindowHandlerBase::OnAfterPaint(render, area);
  // Checked after each paint, so a focused control that went out of view is noticed. An unchanged
  // cell still in view returns early, which keeps this cheap.
  UpdateFocusSymbol();
}

// ---- Clicks

void CWindowT9::OnClick(tagTNotifyUI& msg) {
  CUIControl* sender = msg.pSender;
  if (!sender) return;
  const std::string& name = sender->GetName();
  if (name == "btn_sym_pageup" || name == "btn_sym_pagedown") {
    TurnSymbolsPage(name == "btn_sym_pageup");
  } else if (name == "syms_left" || name == "syms_right") {
    if (m_pSymbolsOptions) {
      if (name == "syms_left") {
        m_pSymbolsOptions->PageUp();
      } else {
        m_pSymbolsOptions->PageDown();
      }
    }
    UpdateSymbolsBtn();
  } else if (m_pPinyin && sender->GetParent() == m_pPinyin) {
    const int index = m_pPinyin->GetItemIndex(sender);
    CUICallback* cb = m_pIme ? m_pIme->GetCallback() : nullptr;
    if (index >= 0 && !sender->IsPressedSlider() && cb) {
      cb->select_py(index);
      // The choice goes to the callback, so the window set is asked to update rather than this row
      // being changed by hand.
      m_pIme->UpdateUI(true, nullptr);
    }
  } else if (AsOption(sender) && sender->GetUserData() == "canditem") {
    if (m_pIme) m_pIme->DoCandClick(msg);
  }
}

void CWindowT9::OnCommitPoint(tagTNotifyUI& msg) {
  if (m_pIme) m_pIme->OnCommitPoint(msg);
}

bool CWindowT9::OnScrollCandPage(void* event) {
  return m_pIme ? m_pIme->OnScrollCandPage(event) : true;
}

void CWindowT9::OnTabSelected(tagTNotifyUI& msg) {
  if (!msg.pSender) return;
  if (msg.pSender == m_pTabKeyboard) {
    // Pages may ask for different sizes, so the window is fitted to the one just selected.
    ResizeAndMoveWnd();
    // The framework tells only the page that was shown: the symbols inside
    // it learn it here.
    if (m_pTabSymbols && m_pTabSymbols->IsVisible()) OnTabSymbolsPageVisbile(nullptr);
  } else if (msg.pSender == m_pTabSymbols) {
    UpdateFocusSymbol();
  }
}

// ---- Symbols pages

CUIContainer* CWindowT9::SelectedSymbolsPage() const {
  return vexa::ime_ui::SelectedPage(m_pTabSymbols);
}

void CWindowT9::UpdatePageBtn(CUIContainer* page) {
  // Null stands for the selected page, for callers that have no scrolled page to name.
  if (!page) page = SelectedSymbolsPage();
  vexa::ime_ui::SetPagingButtons(page, m_pSymPageUp, m_pSymPageDown);
}

void CWindowT9::TurnSymbolsPage(bool up) { vexa::ime_ui::TurnPage(SelectedSymbolsPage(), up); }

bool CWindowT9::OnScrollSymbolsPage(void* event) {
  auto* e = static_cast<tagTEventUI*>(event);
  if (e && e->pSender) UpdatePageBtn(AsContainer(e->pSender));
  return true;
}

void CWindowT9::UpdateSymbolsBtn() {
  if (!m_pSymbolsOptions) return;
  if (m_pSymsLeft) m_pSymsLeft->SetEnabled(m_pSymbolsOptions->CanPageUp());
  if (m_pSymsRight) m_pSymsRight->SetEnabled(m_pSymbolsOptions->CanPageDown());
}

// Also called from OnTabSelected() with a null event, so `event` must not be relied on. The
// buttons are updated last because they depend on the page that the first option selects.
bool CWindowT9::OnTabSymbolsPageVisbile(void* event) {
  (void)event;
  // The symbols start at their first page each time they are shown.
  if (m_pSymbolsOptions && m_pTabSymbols && m_pTabSymbols->IsVisible()) {
    if (CUIOption* first = AsOption(m_pSymbolsOptions->GetItemAt(0))) first->Activate();
  }
  UpdatePageBtn(nullptr);
  UpdateSymbolsBtn();
  return true;
}

// ---- Key focus

void CWindowT9::ForgetFocus() {
  m_nFocusX = m_nFocusY = -1;
  // The focus is taken away only if the control still holds it, so a focus that moved elsewhere is
  // left alone. The comparison has to come before the pointer is cleared.
  if (m_pFocused && GetFocus() == m_pFocused) SetFocus(nullptr);
  m_pFocused = nullptr;
}

// Brings the callback's symbol coordinates to a control: finds the grid entry that holds x and y,
// then the item inside it, and focuses that. It acts only while the keyboard tab is at index 1.
void CWindowT9::UpdateFocusSymbol() {
  if (!m_pTabKeyboard || m_pTabKeyboard->GetCurSel() != 1 || !m_pIme) return;
  CUICallback* cb = m_pIme->GetCallback();
  if (!cb) return;
  const int x = cb->get_state(eInputState::t9_symbols_focus_x);
  const int y = cb->get_state(eInputState::t9_symbols_focus_y);
  // The focus moves whenever the cell changed; an unchanged cell keeps it
  // while the focused control is still in view.
  if (x == m_nFocusX && y == m_nFocusY && (!m_pFocused || m_pFocused->IsAreaVisible())) return;
  ForgetFocus();
  // Negative coordinates mean no focus, and the old one has just been dropped.
  if (x < 0 || y < 0) return;
  const PageFocusContainer* cell = nullptr;
  for (const PageFocusContainer& entry : m_vecFocusGrid) {
    if (entry.control && x >= entry.first_column && x <= entry.last_column &&
        y >= entry.first_row && y <= entry.last_row) {
      cell = &entry;
      break;
    }
  }
  if (!cell) return;
  CUIControl* target = cell->control;
  if (CUIContainer* box = AsContainer(target)) {
    // Items count down each column first: in an entry two rows high that starts at column 0 and
    // row 0, x = 3 and y = 1 give 3 * 2 + 1 = 7. In an entry one row high the index is just the
    // column offset.
    const int index =
        (x - cell->first_column) * (cell->last_row - cell->first_row + 1) + (y - cell->first_row);
    // The direct items of a tab layout are its pages, so the index is applied to the items of the
    // selected page instead.
    if (auto* tab = static_cast<CUITabLayout*>(target->GetInterface("TabLayout"))) {
      if (CUIContainer* page = AsContainer(tab->GetCurSelItem())) {
        box = page;
      } else {
        VEXA_ERROR("[WindowT9] TabLayout GetCurSelItem returned NULL ");
      }
    }
    target = box->GetVisbledItemAt(index);
    if (!target) return;
  }
  // Recorded only once a target is found. After an early return above the stored pair is still -1,
  // -1, so the next call with valid coordinates searches again.
  m_nFocusX = x;
  m_nFocusY = y;
  m_pFocused = target;
  target->SetFocus();
}

// Does nothing without a focused control or when that control is not a button.
void CWindowT9::SelectFocus() {
  auto* button = m_pFocused ? static_cast<CUIButton*>(m_pFocused->GetInterface("Button")) : nullptr;
  if (button) button->Activate();
}
