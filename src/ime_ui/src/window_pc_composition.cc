/*
 * Shows the composition, its candidates and the 9key page's pinyins in a window sized to its
 * content. UpdateUi takes a result, hides the window when there is nothing to show, and otherwise
 * fills the controls, measures the root, then resizes and shows the window. Candidate items are
 * reused from one result to the next; an item's index records its place in the result, with -1 for
 * an unused item, and paging inside the window relies on it. The page buttons either ask the soft
 * keyboard for another page or move the visible run of items with UpdatePage.
 */
#include "window_pc_composition.h"

#include <algorithm>

#include "vexa/trace/trace.h"
#include "window_ime.h"

namespace {

CUIOption* AsOption(CUIControl* c) {
  return c ? static_cast<CUIOption*>(c->GetInterface("Option")) : nullptr;
}

// Labels exist for runs of 1 to 9 candidates.
constexpr int kMaxLabelledPage = 9;

}  // namespace

// Digits fill the first nine places and letters the next nine, so adding 9 to a digit's place
// gives the letter for the same candidate: place 2 is 3 and place 11 is c.
const char* const CWindowPcComposition::s_index[18] = {"1", "2", "3", "4", "5", "6", "7", "8", "9",
                                                       "a", "b", "c", "d", "e", "f", "g", "h", "i"};

DUI_BEGIN_MESSAGE_MAP(CWindowPcComposition, WindowHandlerBase)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_pageup", OnPageUp)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_pagedown", OnPageDown)
DUI_ON_MSGTYPE(DUI_MSGTYPE_CLICK, OnClick)
DUI_ON_MSGTYPE(DUI_MSGTYPE_MOUSEENTER, OnMouseEnter)
DUI_ON_MSGTYPE(DUI_MSGTYPE_SELECTCHANGED, OnSelectChanged)
DUI_END_MESSAGE_MAP()

CWindowPcComposition::CWindowPcComposition(CWindowIme* ime)
    : WindowHandlerBase(ime ? ime->GetImeNotify() : nullptr, ime), m_pIme(ime) {}

void CWindowPcComposition::InitWindow() {
  m_pComposition = FindCtl<CUILabel>("compositionl", "Label");
  m_pHint = FindCtl<CUILabel>("composition_hint", "Label");
  m_pCands = FindCtl<CUIHorizontalLayout>("hor_cands", "HorizontalLayout");
  m_pPageUp = FindCtl<CUIButton>("btn_pageup", "Button");
  m_pPageDown = FindCtl<CUIButton>("btn_pagedown", "Button");
  m_pPinyin = FindCtl<CUIHorizontalLayout>("pinyin", "HorizontalLayout");
  m_nHotIndex = -1;
  m_pCandFont = GetResourceMgr().GetFont("18");
  m_pCompFont = GetResourceMgr().GetFont("14");
  if (m_pCandFont) m_nCandFontSize = m_pCandFont->size;
  if (m_pCompFont) m_nCompFontSize = m_pCompFont->size;
}

void CWindowPcComposition::ApplyFontSizes(int cands, int comps) {
  // A size that is no size (an unset setting) keeps the skin's font.
  if (cands <= 0) cands = m_nCandFontSize;
  if (comps <= 0) comps = m_nCompFontSize;
  // A font is resized just on a real change of size, since this runs on each UpdateUi that shows
  // the window.
  if (cands != m_nCandFontSize && m_pCandFont) {
    m_pCandFont->ReSize(cands, GetResourceMgr().GetScale());
    m_nCandFontSize = cands;
  }
  if (comps != m_nCompFontSize && m_pCompFont) {
    m_pCompFont->ReSize(comps, GetResourceMgr().GetScale());
    m_nCompFontSize = comps;
  }
}

void CWindowPcComposition::UpdateUi(const tagResult& result) {
  if (!IsCreated() || !GetRoot()) {
    VEXA_TRACE("UpdateUi - window not created or no root, returning");
    return;
  }
  CUICallback* cb = m_pIme ? m_pIme->GetCallback() : nullptr;
  bool predictions = true, labels = true;
  int cands = m_nCandFontSize, comps = m_nCompFontSize;
  if (cb) {
    predictions = cb->get_state(eInputState::pc_composition_show_predict) != 0;
    labels = cb->get_state(eInputState::click_only_select_candidate) == 0;
    cands = cb->get_state(eInputState::pc_cands_size);
    comps = cb->get_state(eInputState::pc_comps_size);
  }
  // Candidates without a composition count as predictions. With an empty composition and five
  // candidates the window hides when predictions are off and shows when they are on.
  if (result.composition.empty() && (result.candidates.empty() || !predictions)) {
    Show(false);
    ClearHotSate();
    return;
  }
  ApplyFontSizes(cands, comps);
  m_bMoreInWindow = true;
  // A page size the labels cannot serve is clamped to them.
  m_nPageSize = std::clamp(result.page_size, 1, kMaxLabelledPage);
  if (cb) SetWindowTransparent(cb->get_config_float(eInputConfigType::window_alpha));
  // Fitted to the screen and sized to its content before it shows: its first
  // frame has its final size.
  if (!m_bAdapted) AdapteToScrean(GetInitSize());
  UpdatePinyin(result);
  if (m_pComposition) m_pComposition->SetText((result.prefix + result.composition).c_str());
  if (m_pHint) {
    m_pHint->SetVisible(!result.hint.empty());
    if (!result.hint.empty()) m_pHint->SetText(result.hint.c_str());
  }
  FillCandidates(result, labels);
  if (m_pPageUp) m_pPageUp->SetEnabled(result.has_prev_page);
  if (m_pPageDown) m_pPageDown->SetEnabled(CanPageDown(result));
  // Measured after the texts and visibility are set, since the estimate has to cover the new
  // content.
  const tagSIZE estimate = GetRoot()->EstimateSize(tagSIZE{10, 10});
  VEXA_TRACE("Estimated window size: %ldx%ld", estimate.cx, estimate.cy);
  GetRoot()->NeedUpdate();
  VEXA_TRACE("Calling ReSize with size %ldx%ld", estimate.cx, estimate.cy);
  ReSize(estimate);
  Show(true);
  VEXA_TRACE("ReSize completed, calling NotifyUpdateUI");
  NotifyUpdateUI();
}

void CWindowPcComposition::FillCandidates(const tagResult& result, bool labels) {
  if (!m_pCands) return;
  CUICallback* cb = m_pIme ? m_pIme->GetCallback() : nullptr;
  const int alphabet = cb ? cb->get_state(eInputState::alphabet_select_candidate) : 0;
  const int focus = cb ? cb->get_state(eInputState::candidate_focus) : -1;
  const int n = static_cast<int>(result.candidates.size());
  for (int j = 0; j < n; ++j) {
    CUIOption* item = j < m_pCands->GetCount() ? AsOption(m_pCands->GetItemAt(j)) : nullptr;
    if (!item) {
      item = new CUIOption();
      m_pCands->Add(item);
      item->SetStyle("pc_cand_item");
    }
    item->SetVisible(j < m_nPageSize);
    const std::string& text = result.candidates[static_cast<size_t>(j)];
    // The label restarts on each page: with a page size of 5, candidate 7 gets place 2, shown as
    // 3, or place 11, shown as c, with letters on. UpdateUi clamps the page size to at least 1,
    // which keeps the modulus from dividing by zero.
    const int label = j % m_nPageSize + (alphabet != 0 ? 9 : 0);
    item->SetText(labels ? (std::string(s_index[label]) + "." + text).c_str() : text.c_str());
    item->Selected(j == focus, false);
    item->SetIndex(j);
    item->SetTag(static_cast<uintptr_t>(m_pIme ? m_pIme->m_nCurPage : 0));
    // The last candidate decides: with a page size of 5, 12 candidates end at j = 11 and leave
    // true, while 5 end at j = 4 and leave false.
    m_bMoreInWindow = m_nPageSize <= j;
  }
  for (int j = n; j < m_pCands->GetCount(); ++j) {
    m_pCands->GetItemAt(j)->SetVisible(false);
    // The -1 marks the item as unused, so UpdatePage does not bring it back when paging down.
    m_pCands->GetItemAt(j)->SetIndex(-1);
  }
}

// No items are added here, so pinyins beyond the bar's item count are not shown; spare items are
// hidden.
void CWindowPcComposition::UpdatePinyin(const tagResult& result) {
  if (!m_pPinyin) return;
  CUICallback* cb = m_pIme ? m_pIme->GetCallback() : nullptr;
  bool english = false;
  const std::string page = cb ? cb->get_current_page(english) : "";
  m_pPinyin->SetVisible(page == "9key");
  if (page != "9key") return;
  const int items = m_pPinyin->GetCount();
  const int n = static_cast<int>(result.pinyins.size());
  for (int i = 0; i < items; ++i) {
    CUIControl* item = m_pPinyin->GetItemAt(i);
    if (i < n) item->SetText(result.pinyins[static_cast<size_t>(i)].c_str());
    item->SetVisible(i < n);
  }
  // Back to the start before the focused item's position is read, because the scroll distance
  // below is counted from there.
  m_pPinyin->SetScrollPos(tagSIZE{0, 0});
  const int f = cb ? cb->get_state(eInputState::pinyin_focus) : -1;
  if (f >= 0 && f < items) {
    CUIOption* item = AsOption(m_pPinyin->GetItemAt(f));
    if (!item) return;
    item->Selected(true, false);
    const CUIRect bar = m_pPinyin->GetPos();
    if (bar.IsEmpty()) return;
    m_pPinyin->SetPos(bar, true);
    const CUIRect rc = item->GetPos();
    const long right = bar.right - m_pPinyin->GetInset().right;
    // With the bar's usable right edge at 390 and the item ending at 450, the bar scrolls by 60
    // and the item ends at that edge.
    if (rc.right > right) {
      m_pPinyin->SetScrollPos(tagSIZE{rc.right - right, 0});
    } else if (rc.left < bar.left) {
      m_pPinyin->SetScrollPos(tagSIZE{rc.left - bar.left, 0});
    }
  } else if (f == -1) {
    for (int i = 0; i < items; ++i) {
      CUIOption* o = AsOption(m_pPinyin->GetItemAt(i));
      if (o && o->IsSelected()) {
        o->Selected(false, false);
        break;
      }
    }
  }
}

void CWindowPcComposition::UpdatePage(bool down) {
  if (!m_pCands) return;
  const int count = m_pCands->GetCount();
  // Hides the visible run and shows as many of the following items. With 12 candidates and 5 per
  // page, items 0 to 4 give way to 5 to 9, and item 10 leaves m_bMoreInWindow true; the next call
  // shows 10 and 11, runs off the end and leaves it false.
  if (down) {
    int n = 0;
    for (int i = 0; i < count; ++i) {
      CUIControl* item = m_pCands->GetItemAt(i);
      if (item->IsVisibleSelf()) {
        item->SetVisible(false);
        ++n;
      } else if (item->GetIndex() > 0 && n > 0) {
        item->SetVisible(true);
        if (--n == 0) {
          CUIControl* next = i + 1 < count ? m_pCands->GetItemAt(i + 1) : nullptr;
          m_bMoreInWindow = next && next->GetIndex() > 0;
          return;
        }
      }
      m_bMoreInWindow = false;
    }
    return;
  }
  int first = -1;
  for (int i = 0; i < count && first < 0; ++i) {
    if (m_pCands->GetItemAt(i)->IsVisibleSelf()) first = i;
  }
  if (first < 0) {
    for (int i = 0; i < std::min(count, m_nPageSize); ++i)
      m_pCands->GetItemAt(i)->SetVisible(false);
    return;
  }
  // With 12 items, 5 per page and a run starting at 10, this hides 10 and 11, and the loop after
  // it shows 5 to 9.
  for (int i = first; i < std::min(count, first + m_nPageSize); ++i) {
    m_pCands->GetItemAt(i)->SetVisible(false);
  }
  for (int i = first - 1; i >= std::max(0, first - m_nPageSize); --i) {
    m_pCands->GetItemAt(i)->SetVisible(true);
  }
}

void CWindowPcComposition::OnPageUp(tagTNotifyUI& msg) {
  (void)msg;
  if (!m_pIme) return;
  CUIControl* first = m_pCands ? m_pCands->GetItemAt(0) : nullptr;
  // While the first candidate is visible the window has nothing earlier of its own, so the soft
  // keyboard is asked; otherwise the run moves back inside the window.
  if (!first || first->IsVisibleSelf()) {
    m_pIme->CheckDoPageUp(nullptr, nullptr);
  } else {
    UpdatePage(false);
  }
  if (m_pPageDown) m_pPageDown->SetEnabled(true);
}

void CWindowPcComposition::OnPageDown(tagTNotifyUI& msg) {
  (void)msg;
  if (!m_pIme || !m_pIme->GetCallback()) return;
  // Three ways forward, tried in order: a page the soft keyboard already counts, a further page if
  // DoPageDown reports one, and last the candidates hidden in this window. In that last case
  // m_bMoreInWindow tells whether the button stays enabled.
  if (m_pIme->m_nCurPage < m_pIme->m_nMaxPage) {
    m_pIme->CheckDoPageDown(nullptr, nullptr);
  } else if (m_pIme->DoPageDown()) {
    m_pIme->UpdateCandLayoutInVisible(nullptr, true);
  } else {
    UpdatePage(true);
    if (m_pPageDown) m_pPageDown->SetEnabled(m_bMoreInWindow);
  }
  if (m_pPageUp) m_pPageUp->SetEnabled(true);
}

void CWindowPcComposition::OnClick(tagTNotifyUI& msg) {
  if (!msg.pSender || !m_pIme) return;
  CUIControl* parent = msg.pSender->GetParent();
  if (parent && parent == m_pPinyin) {
    const int index = m_pPinyin->GetItemIndex(msg.pSender);
    CUICallback* cb = m_pIme->GetCallback();
    if (index != -1 && !msg.pSender->IsPressedSlider() && cb) {
      (void)cb->select_py(index);
      m_pIme->UpdateUI(true, nullptr);
    }
  } else if (parent && parent == m_pCands) {
    m_pIme->DoCandClick(msg);
  }
}

// A clicked candidate flips its own selection after the click, which has
// already redrawn the candidates: it shows the focus again, so that one
// candidate at most looks selected.
void CWindowPcComposition::OnSelectChanged(tagTNotifyUI& msg) {
  if (!m_pCands || !msg.pSender || msg.pSender->GetParent() != m_pCands) return;
  CUIOption* item = AsOption(msg.pSender);
  CUICallback* cb = m_pIme ? m_pIme->GetCallback() : nullptr;
  const int focus = cb ? cb->get_state(eInputState::candidate_focus) : -1;
  // Unused items have index -1 and the focus is also -1 without a callback, so the index must be
  // at least 0 or such an item would look selected.
  if (item) item->Selected(item->GetIndex() >= 0 && item->GetIndex() == focus, false);
}

void CWindowPcComposition::OnMouseEnter(tagTNotifyUI& msg) {
  if (m_pCands && msg.pSender && msg.pSender->GetParent() == m_pCands) {
    m_nHotIndex = m_pCands->GetItemIndex(msg.pSender);
  }
}

// Takes the hover look off the last candidate the mouse entered, for when the window hides or
// resizes under the pointer; the item's other state bits stay.
void CWindowPcComposition::ClearHotSate() {
  if (m_nHotIndex == -1 || !m_pCands) return;
  if (CUIOption* item = AsOption(m_pCands->GetItemAt(m_nHotIndex))) {
    item->SetButtonState(item->GetButtonState() & ~UISTATE_HOT);
  }
  m_nHotIndex = -1;
}

void CWindowPcComposition::OnSize() {
  ClearHotSate();
  WindowHandlerBase::OnSize();
}

void CWindowPcComposition::AdapteToScrean(const tagSIZE& size) {
  // Set before the early return, so the adjustment counts as done even when no rescale was needed
  // and UpdateUi does not repeat it.
  m_bAdapted = true;
  const long target = m_pIme ? m_pIme->GetDpiAwarenessSize(size).cy : size.cy;
  tagSIZE current;
  GetWindowSize(current);
  if (current.cy == target || GetInitSize().cy <= 0) return;
  // An initial height of 100 and a target of 150 give 1.5, applied in both directions; a height of
  // zero has already returned above, as it cannot be divided by.
  const double scale = static_cast<double>(target) / GetInitSize().cy;
  OnScaleChange(scale, scale, true);
}
