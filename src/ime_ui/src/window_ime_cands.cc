// Candidates and paging of the soft keyboard. The engine hands out one page
// at a time; the views lay the candidates of several engine pages one after
// another. Every item remembers its engine page (tag) and its index in that
// page's result (index).
#include <algorithm>
#include <string>

#include "vexa/trace/trace.h"
#include "window_ime.h"
#include "window_pc_composition.h"
#include "window_t9.h"

namespace {

// Gives null both for a null control and for one without the Option interface, so callers can pass
// the result of GetItemAt straight in and test once.
CUIOption* AsOption(CUIControl* c) {
  return c ? static_cast<CUIOption*>(c->GetInterface("Option")) : nullptr;
}

void ResetScroll(CUIContainer* view) {
  // Both axes go to zero, so the same call serves the horizontal bar and the vertical grid.
  if (view) view->SetScrollPos(tagSIZE{0, 0});
}

// Scrolls view so that its first item of page stands at its start.
void ScrollToPage(CUIContainer* view, int page) {
  for (int i = 0; i < view->GetCount(); ++i) {
    CUIControl* item = view->GetItemAt(i);
    // Tags hold the engine page, so the first match is the page's first item. With no match the
    // loop runs out and the scroll position stays as it was.
    if (static_cast<int>(item->GetTag()) != page) continue;
    const tagSIZE pos = view->GetScrollPos();
    const CUIRect& view_rc = view->GetPos();
    const CUIRect& item_rc = item->GetPos();
    // Item rectangles are taken at the current scroll position, so the present offset is added
    // back. With the view at left 40, scrolled by 100, and an item at left 340, the new offset is
    // 100 + 340 - 40 = 400.
    view->SetScrollPos(
        tagSIZE{pos.cx + item_rc.left - view_rc.left, pos.cy + item_rc.top - view_rc.top});
    return;
  }
}

// The candidate options have no group: one selection per view is kept here.
// keep (or none, when null) ends up the only selected option of the view.
void SelectOnly(CUIContainer* view, CUIControl* keep) {
  for (int i = 0; i < view->GetCount(); ++i) {
    // Children that are not options are skipped. A keep that is not an option of this view matches
    // nothing, so the view ends up without a selection.
    CUIOption* o = AsOption(view->GetItemAt(i));
    if (o) o->Selected(o == keep, false);
  }
}

}  // namespace

// Finds the candidate bar of the selected keyboard page and caches it in m_pCandBar. When there is
// no selected page, or the page has no horizontal "cand" layout, the bar found last is returned,
// so the result can belong to another page or be null.
CUIContainer* CWindowIme::GetCandLayout() {
  CUIControl* page = m_pTabKeyboards ? m_pTabKeyboards->GetCurSelItem() : nullptr;
  if (!page) {
    VEXA_ERROR("[WindowIme] GetCandLayout: GetCurSelItem returned NULL ");
    return m_pCandBar;
  }
  CUIControl* found = page->FindSubControl("cand");
  auto* bar = found ? static_cast<CUIContainer*>(found->GetInterface("HorizontalLayout")) : nullptr;
  if (bar) {
    m_pCandBar = bar;
    // This runs on every lookup, so the handler is attached only while OnScroll is empty.
    // Otherwise one scroll would call OnScrollCandPage several times and fetch several pages.
    if (!bar->OnScroll) bar->OnScroll += MakeDelegate(this, &CWindowIme::OnScrollCandPage);
  }
  return m_pCandBar;
}

// Recognises the more-candidates page by its content, a tile layout named "morecand" inside the
// selected page, and not by the page's own name.
bool CWindowIme::InMoreCandPage() {
  if (!m_pTabKeyboards || !m_pMoreCand) return false;
  CUIControl* page = m_pTabKeyboards->GetCurSelItem();
  if (!page) {
    VEXA_ERROR("[WindowIme] InMoreCandPage: GetCurSelItem returned NULL ");
    return false;
  }
  CUIControl* grid = page->GetInterface("Container") ? page->FindSubControl("morecand") : nullptr;
  return grid && grid->GetInterface("TileLayout");
}

// Appends to view what result adds to the candidates already laid out, and returns the number of
// items then in use. It reads m_nCandRealCnts and m_nCandCount but does not write them: DoPageDown
// calls it for two views in turn, and both must start from the same old counts. changed is only
// ever set to true here, so the caller has to initialise it.
int CWindowIme::UpdateCandLayout(CUIContainer* view, const std::string& item_style, bool& changed,
                                 const tagResult& result) {
  // R is the number of items in use before this result, L the size of the previous result. P below
  // is the page size that the result reports.
  const int R = m_nCandRealCnts, L = m_nCandCount;
  if (!m_pCallback || !view) return R;
  const int n = static_cast<int>(result.candidates.size());
  const int P = result.page_size;
  // Nothing to append: the result is empty, or it is exactly one page size shorter than the last
  // one, as with L = 10, P = 5, n = 5. changed stays untouched, which DoPageDown takes as the end
  // of the candidates.
  if (n == 0 || L - P == n) {
    if (R == 0) {
      // With no items in use, whatever the view still shows is left from an earlier input and gets
      // hidden.
      for (int i = 0; i < view->GetCount(); ++i) view->GetItemAt(i)->SetVisible(false);
    }
    return R;
  }
  // A result may repeat candidates that are already laid out; start is the index of its first new
  // one. With L = 8, P = 5 and n = 8, start is 3: candidates 0 to 2 are repeats and 3 to 7 are
  // new. Without a previous result n stands in for L.
  const int start = (L > 0 ? L : n) - P;
  int m = 0, target = R;
  // No usable overlap: the whole result is new and goes behind the items in use.
  if (start <= 0 || start > R) {
    m = n;
    target = R + n;
  } else if (start < n) {
    m = n - start;
    target = R + m;
  }
  const std::string group = std::to_string(reinterpret_cast<uintptr_t>(view));
  // Items are a pool that only grows. Those hidden after a longer list are used again, and new
  // ones are created only when the view has fewer than target.
  while (view->GetCount() < target) {
    auto* item = new CUIOption();
    view->Add(item);
    item->SetStyle(item_style.c_str());
    item->SetGroup(group.c_str());
  }
  for (int k = 0; k < m; ++k) {
    CUIControl* item = view->GetItemAt(R + k);
    // The new candidates are the last m of the result, so n - m + k walks from the first new one
    // to the end. For n = 8 and m = 5 that is 3 to 7, written to items R to R + 4.
    item->SetText(result.candidates[static_cast<size_t>(n - m + k)].c_str());
    item->SetVisible(true);
    item->SetTag(static_cast<uintptr_t>(m_nCurPage));
    item->SetIndex(n - m + k);
  }
  // The repeated candidates keep their text but now belong to the current page too, so they get
  // its tag and their index in this result. The walk goes backwards from item R - 1: for n = 8 and
  // m = 5, items R - 1, R - 2 and R - 3 get the indices 2, 1 and 0.
  for (int k = m; k < n; ++k) {
    CUIControl* item = view->GetItemAt(R + m - 1 - k);
    if (!item) continue;
    item->SetTag(static_cast<uintptr_t>(m_nCurPage));
    item->SetIndex(n - 1 - k);
  }
  for (int i = target; i < view->GetCount(); ++i) view->GetItemAt(i)->SetVisible(false);
  view->Invalidate();
  // The focus counts from the start of the current page, which is the first
  // of the result's n candidates among the target items in use.
  const int focus = m_pCallback->get_state(eInputState::candidate_focus);
  // With R = 8, n = 8 and m = 5, target is 13, so the result covers items 5 to 12 and a focus of 2
  // falls on item 7.
  const int absolute = target - n + focus;
  if (focus >= 0 && absolute < target) {
    SelectOnly(view, view->GetItemAt(absolute));
  } else if (focus == -1) {
    SelectOnly(view, nullptr);
  }
  // The first page of a new list must not open at the scroll offset of the old one. Later pages
  // are appended and keep the offset.
  if (R == 0) ResetScroll(view);
  changed = true;
  return target;
}

// Rewrites the tag and index of items already laid out so that they match the engine's current
// page. position is the page's first item when from_start is set, otherwise its last: position 14
// with 5 candidates gives items 14 down to 10 the indices 4 down to 0. Texts are not touched.
int CWindowIme::UpdateCandLayoutIndex(CUIContainer* view, int position, bool from_start) {
  if (!m_pCallback || !view) return 0;
  tagResult result;
  m_pCallback->get_results(result);
  const int n = static_cast<int>(result.candidates.size());
  for (int i = 0; i < n; ++i) {
    const int pos = from_start ? position + i : position - i;
    // A view can hold fewer items than the page needs. Such a position is logged and skipped, and
    // the returned count is still the full size of the result.
    if (pos < 0 || pos >= view->GetCount()) {
      VEXA_ERROR(
          "index: [%d], pCand->m_items.GetSize(): [%d], i: [%d], currentSize: [%d], fromStart: "
          "[%s], nIndex: [%d] ",
          pos, view->GetCount(), i, n, from_start ? "true" : "false", position);
      continue;
    }
    CUIControl* item = view->GetItemAt(pos);
    item->SetTag(static_cast<uintptr_t>(m_nCurPage));
    item->SetIndex(from_start ? i : n - 1 - i);
  }
  return n;
}

// Brings the other visible views to the engine's current page. except is normally the view the
// user is scrolling, which must not jump under the finger; null scrolls them all. Without sync
// nothing happens.
void CWindowIme::UpdateCandLayoutInVisible(CUIContainer* except, bool sync) {
  if (!sync) return;
  for (CUIContainer* view :
       {GetCandLayout(), static_cast<CUIContainer*>(m_pMoreCand), GetT9CandBar()}) {
    if (!view || view == except || !view->IsVisible()) continue;
    ScrollToPage(view, m_nCurPage);
  }
}

// Fetches the page after the last one laid out and appends it to the bar and the grid. True means
// that new candidates were added; on false the item counts are unchanged.
bool CWindowIme::DoPageDown() {
  if (!m_bCanPageDown) {
    VEXA_TRACE("DoPageDown m_bCanPageDown: %d ", m_bCanPageDown);
    return false;
  }
  if (!m_pCallback) return false;
  // Paging up or ResetPageToStart can leave the engine behind the pages already laid out. New
  // items go at the end, so the engine first catches up: with current page 0 and last page 3 it
  // steps three times, and the call below asks for page 4.
  while (m_nCurPage != m_nMaxPage) {
    (void)m_pCallback->page_down();
    ++m_nCurPage;
  }
  if (!m_pCallback->page_down()) {
    VEXA_TRACE("DoPageDown m_pCallback call page_down error ");
    return false;
  }
  // Raised before the layout, because UpdateCandLayout tags the new items with m_nCurPage.
  ++m_nCurPage;
  tagResult result;
  m_pCallback->get_results(result);
  bool changed = false;
  UpdateCandLayout(GetCandLayout(), "cand_item", changed, result);
  // The engine turned the page but delivered nothing new. Further fetching is switched off, and
  // both the counter and the engine step back so that they still name the same page.
  if (!changed) {
    m_bCanPageDown = false;
    --m_nCurPage;
    (void)m_pCallback->page_up();
    VEXA_TRACE("DoPageDown m_pCallback UpdateCandLayout failed realsCnts = %d ", m_nCandRealCnts);
    return false;
  }
  const int real = UpdateCandLayout(m_pMoreCand, "morecand_item", changed, result);
  m_nMaxPage = std::max(m_nMaxPage, m_nCurPage);
  if (m_pT9Wnd && m_pT9Wnd->IsWanted()) m_pT9Wnd->UpdateUi(result);
  if (m_pPcCompWnd && m_pPcCompWnd->IsShow()) m_pPcCompWnd->UpdateUi(result);
  // Stored only after both layouts, which compute their positions from the old values.
  m_nCandRealCnts = real;
  m_nCandCount = static_cast<int>(result.candidates.size());
  return true;
}

// Moves the engine one page forward when item lies on a later page than the engine's, then
// renumbers that page's items and brings the other views along. Without an item the step is made
// regardless. view is the one the movement came from; when null, a visible one is chosen, the grid
// first.
void CWindowIme::CheckDoPageDown(CUIContainer* view, CUIControl* item) {
  if (!m_pCallback) return;
  if (item && static_cast<int>(item->GetTag()) <= m_nCurPage) return;
  if (!m_pCallback->page_down()) return;
  CUIContainer* follow = view;
  if (!follow) {
    if (m_pMoreCand && m_pMoreCand->IsVisible()) {
      follow = m_pMoreCand;
    } else if (GetCandLayout() && GetCandLayout()->IsVisible()) {
      follow = GetCandLayout();
    } else {
      follow = GetT9CandBar();
    }
  }
  ++m_nCurPage;
  m_nMaxPage = std::max(m_nMaxPage, m_nCurPage);
  if (m_pPcCompWnd && m_pPcCompWnd->IsShow()) {
    tagResult result;
    m_pCallback->get_results(result);
    m_pPcCompWnd->UpdateUi(result);
  }
  if (!follow) return;
  int i = item ? follow->GetItemIndex(item) : -1;
  if (!item) {
    // Without an item, the last one shown marks the end of what is laid out. IsVisibleSelf skips
    // the hidden pool items behind it.
    for (int k = follow->GetCount() - 1; k >= 0; --k) {
      if (follow->GetItemAt(k)->IsVisibleSelf()) {
        i = k;
        break;
      }
    }
  }
  if (i < 0) return;
  int j = i + 1;
  // Walks to the end of the page just entered. If item is at 10 and items 10 to 14 carry the new
  // page's tag, j stops at 15 and last is 14.
  while (j < follow->GetCount() && static_cast<int>(follow->GetItemAt(j)->GetTag()) == m_nCurPage) {
    ++j;
  }
  const int last = j - 1;
  // The same position serves every view, as each lays the candidates out in the same order.
  // Counting backwards from the page's last item lets the indices also reach repeated candidates
  // in front of it.
  m_nCandCount = UpdateCandLayoutIndex(GetCandLayout(), last, false);
  UpdateCandLayoutIndex(m_pMoreCand, last, false);
  if (CUIContainer* t9 = GetT9CandBar()) UpdateCandLayoutIndex(t9, last, false);
  UpdateCandLayoutInVisible(view, true);
  SelectFocusedCand();
}

// The way back: one engine page up when item lies before the engine's page. m_nMaxPage stays, so
// DoPageDown still knows how many pages are laid out.
void CWindowIme::CheckDoPageUp(CUIContainer* view, CUIControl* item) {
  if (!m_pCallback) return;
  if (item && static_cast<int>(item->GetTag()) >= m_nCurPage) return;
  if (!m_pCallback->page_up()) return;
  --m_nCurPage;
  if (m_pPcCompWnd && m_pPcCompWnd->IsShow()) {
    tagResult result;
    m_pCallback->get_results(result);
    m_pPcCompWnd->UpdateUi(result);
  }
  CUIContainer* bar = GetCandLayout();
  if ((m_pMoreCand && m_pMoreCand->IsVisible()) || (bar && bar->IsVisible()) || GetT9CandBar()) {
    UpdateCandLayoutInVisible(view, true);
  }
  SelectFocusedCand();
}

// Takes the engine back to its first page without removing laid out items. m_nMaxPage and the item
// counts are kept, which is what lets DoPageDown catch up later. On page 0 it returns at once,
// leaving scroll positions and selection as they are.
void CWindowIme::ResetPageToStart() {
  if (m_nCurPage <= 0 || !m_pCallback) return;
  for (int i = 0; i < m_nCurPage; ++i) (void)m_pCallback->page_up();
  m_nCurPage = 0;
  ResetScroll(GetCandLayout());
  ResetScroll(m_pMoreCand);
  ResetScroll(GetT9CandBar());
  if (m_pPcCompWnd && m_pPcCompWnd->IsShow()) {
    tagResult result;
    m_pCallback->get_results(result);
    m_pPcCompWnd->UpdateUi(result);
  }
  // Comes after m_nCurPage is zero, since the focused item is searched by that page's tag.
  SelectFocusedCand();
}

bool CWindowIme::OnScrollCandPage(void* event) {
  auto* e = static_cast<tagTEventUI*>(event);
  if (!e || !m_pCallback || !e->pSender) return false;
  auto* bar = static_cast<CUIContainer*>(e->pSender->GetInterface("Container"));
  // Fetches only on a forward scroll that has reached the bar's right end. The bar itself is then
  // left out of the alignment, so it stays where the user scrolled it.
  if (bar && static_cast<LPARAM>(e->wParam) > 0 && !bar->CanPageRight()) {
    DoPageDown();
    UpdateCandLayoutInVisible(bar, true);
  }
  return true;
}

bool CWindowIme::OnScrollMoreCandPage(void* event) {
  auto* e = static_cast<tagTEventUI*>(event);
  if (!e || !m_pCallback || !e->pSender || !m_pMoreCand) return false;
  // A negative lParam is the way up: there is then something below, and the up button depends on
  // what is left above. Zero counts as the way down.
  if (e->lParam < 0) {
    if (m_pMoreCandPageDown) m_pMoreCandPageDown->SetEnabled(true);
    if (m_pMoreCandPageUp) m_pMoreCandPageUp->SetEnabled(m_pMoreCand->CanPageUp());
  } else {
    bool more = m_pMoreCand->CanLineDown();
    if (!more) {
      // A page is fetched only when not even one more line can be scrolled. more then tells
      // whether candidates came, which keeps the down button enabled.
      more = DoPageDown();
      UpdateCandLayoutInVisible(m_pMoreCand, true);
    }
    if (m_pMoreCandPageUp) m_pMoreCandPageUp->SetEnabled(true);
    if (m_pMoreCandPageDown) m_pMoreCandPageDown->SetEnabled(m_pMoreCand->CanPageDown() || more);
  }
  return true;
}

void CWindowIme::UpdateMoreCandPageBtn(CUIContainer* page) {
  if (!page || page->GetName() != "page_morecand") return;
  auto button = [page](const char* name) {
    CUIControl* c = page->FindSubControl(name);
    return c ? static_cast<CUIButton*>(c->GetInterface("Button")) : nullptr;
  };
  m_pMoreCandPageUp = button("btn_more_cand_pageup");
  m_pMoreCandPageDown = button("btn_more_cand_pagedown");
  if (m_pMoreCandPageUp) m_pMoreCandPageUp->SetEnabled(false);
  const int capacity = m_pMoreCand ? m_pMoreCand->GetColumns() * m_pMoreCand->GetRows() : 0;
  // Fetches until there is more than the grid can show, or no more comes. With a capacity of 24
  // and 10 new candidates per page the count goes 10, 20, 30 and stops, and the down button is
  // enabled because 24 < 30.
  while (capacity >= m_nCandRealCnts && DoPageDown()) {
  }
  VEXA_TRACE("UpdateMoreCandPageBtn m_nCandRealCnts: %d, pagesize = %d ", m_nCandRealCnts,
             capacity);
  if (m_pMoreCandPageDown) m_pMoreCandPageDown->SetEnabled(capacity < m_nCandRealCnts);
  // The pages fetched to fill the grid are laid out; the engine goes back to
  // the first, whose focused candidate is the one a commit takes, and the
  // only one highlighted.
  ResetPageToStart();
}

void CWindowIme::SelectFocusedCand() {
  if (!m_pCallback) return;
  // The focus counts from the first item of the engine's current page.
  const int focus = m_pCallback->get_state(eInputState::candidate_focus);
  for (CUIContainer* view :
       {GetCandLayout(), static_cast<CUIContainer*>(m_pMoreCand), GetT9CandBar()}) {
    if (!view) continue;
    if (focus < 0) {
      if (focus == -1) SelectOnly(view, nullptr);
      continue;
    }
    int first = 0;
    // If no item carries the current page's tag, first ends at the item count and the checks below
    // leave the view's selection unchanged.
    while (first < view->GetCount() &&
           static_cast<int>(view->GetItemAt(first)->GetTag()) != m_nCurPage) {
      ++first;
    }
    CUIControl* item = view->GetItemAt(first + focus);
    // The focus may point past the page's items or at a hidden pool item with an old tag; neither
    // may become the selection.
    if (item && item->IsVisibleSelf() && static_cast<int>(item->GetTag()) == m_nCurPage) {
      SelectOnly(view, item);
    }
  }
}

// index counts within the engine's current page. The commit and the display work from the same
// result, read after the pick.
void CWindowIme::SelectCand(int index) {
  if (!m_pCallback) return;
  (void)m_pCallback->select_cand(index);
  tagResult result;
  m_pCallback->get_results(result);
  UpdateCommit(result);
  UpdateUI(true, &result);
}

// Notes, when the click is done, which item of the view is selected: the
// clicked option flips its selection afterwards and gets it back then
// (RestoreCandSelection). Clicks that reach this window set from another
// window are that window's to put right.
class CWindowIme::NoteClickedCand {
 public:
  NoteClickedCand(CWindowIme& ime, CUIControl* item, CUIContainer* view)
      : ime_(ime), item_(item), view_(view) {}
  ~NoteClickedCand() {
    // Runs on every way out of DoCandClick once the object exists, so it records the selection
    // after UpdateUI has rebuilt it and not the one at the time of the click.
    if (!AsOption(item_) || item_->GetOwnWindow() != &ime_) return;
    const int sel = ime_.GetCandCurSelId(view_);
    ime_.m_pClickedCand = item_;
    ime_.m_pClickedCandView = view_;
    ime_.m_pClickedCandKeep = sel >= 0 ? view_->GetItemAt(sel) : nullptr;
  }
  NoteClickedCand(const NoteClickedCand&) = delete;
  NoteClickedCand& operator=(const NoteClickedCand&) = delete;

 private:
  CWindowIme& ime_;
  CUIControl* item_;
  CUIContainer* view_;
};

bool CWindowIme::DoCandClick(const tagTNotifyUI& msg) {
  if (!m_pCallback || !msg.pSender) return false;
  CUIControl* item = msg.pSender;
  auto* view = item->GetParent()
                   ? static_cast<CUIContainer*>(item->GetParent()->GetInterface("Container"))
                   : nullptr;
  // The framework selects a clicked option after its click notification;
  // the clicked item is the selection this click makes.
  if (view && AsOption(item)) SelectOnly(view, item);
  const int sel = GetCandCurSelId(view);
  // Without a selected item in a visible view there is nothing to pick; the click still counts as
  // handled.
  if (sel == -1) return true;
  NoteClickedCand clicked(*this, item, view);
  if (item->IsPressedSlider()) {
    if (item->GetUserData() == "canditem") {
      // A slider press only moves the focus and picks nothing. The view position is turned into an
      // index in the last result: with 13 items in use, 8 of them from that result, position 7
      // becomes 7 - 5 = 2.
      m_pCallback->set_state(eInputState::candidate_focus,
                             sel - std::max(m_nCandRealCnts - m_nCandCount, 0));
      if (m_pPcCompWnd && m_pPcCompWnd->IsShow()) {
        tagResult result;
        m_pCallback->get_results(result);
        m_pPcCompWnd->UpdateUi(result);
        m_pPcCompWnd->NotifyUpdateUI();
      }
    }
    return true;
  }
  // select_cand takes an index within the engine's current page, so the engine must first stand on
  // the item's page. For tag 3 and current page 1 it steps down twice; for a negative d only the
  // second loop runs.
  const int d = static_cast<int>(item->GetTag()) - m_nCurPage;
  for (int i = 0; i < d; ++i) (void)m_pCallback->page_down();
  for (int i = 0; i < -d; ++i) (void)m_pCallback->page_up();
  (void)m_pCallback->select_cand(item->GetIndex());
  tagResult result;
  m_pCallback->get_results(result);
  UpdateCommit(result);
  // A pick in the grid that commits ends its page.
  if (m_pImeCallback && !result.commit.empty() && item->GetUserData() == "more_canditem") {
    DoGoBack();
  }
  UpdateUI(true, &result);
  return true;
}

bool CWindowIme::RestoreCandSelection(const tagTNotifyUI& msg) {
  if (!m_pClickedCand || msg.pSender != m_pClickedCand) return false;
  CUIContainer* view = m_pClickedCandView;
  CUIControl* keep = m_pClickedCandKeep;
  // Cleared before the selection is put back, so each noted click is restored once. Notifications
  // from other senders leave the note in place.
  m_pClickedCand = nullptr;
  m_pClickedCandView = nullptr;
  m_pClickedCandKeep = nullptr;
  if (view) SelectOnly(view, keep);
  return true;
}

bool CWindowIme::DonPinyinClick(const tagTNotifyUI& msg) {
  if (!m_pCallback || !m_pPinyinList) return false;
  const int idx = m_pPinyinList->GetItemIndex(msg.pSender);
  // A sender outside the list and a slider press are consumed without picking a syllable.
  if (idx == -1 || msg.pSender->IsPressedSlider()) return true;
  (void)m_pCallback->select_py(idx);
  UpdateUI(true, nullptr);
  return true;
}

// Returns the position among all children, hidden ones included, so it can be passed to GetItemAt.
// A view that is not visible has no current selection.
int CWindowIme::GetCandCurSelId(const CUIContainer* view) const {
  if (!view || !view->IsVisible()) return -1;
  for (int i = 0; i < view->GetCount(); ++i) {
    CUIOption* o = AsOption(view->GetItemAt(i));
    if (o && o->IsSelected()) return i;
  }
  return -1;
}

int CWindowIme::GetCandSelId(CUIOption* option) {
  if (!option || !GetRoot()) return -1;
  int position = 0, found = -1;
  GetRoot()->FindControlIf([&](CUIControl* c) {
    CUIOption* o = AsOption(c);
    // The search predicate doubles as a counter: it returns false to go on and counts the options
    // of the same group met before the wanted one. The result is therefore a position within the
    // group, not within a parent.
    if (!o || o->GetGroup() != option->GetGroup()) return false;
    if (o == option) {
      found = position;
      return true;
    }
    ++position;
    return false;
  });
  return found;
}
