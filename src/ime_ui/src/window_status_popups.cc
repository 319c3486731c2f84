// The status bar's pop-ups: the mode-switch and language windows, their
// placement, the tooltips, the bar's size and the language list.
#include <cmath>

#include "popup_place.h"
#include "vexa/trace/trace.h"
#include "window_ime.h"
#include "window_mode_switch.h"
#include "window_pc_composition.h"
#include "window_scene.h"
#include "window_status.h"
#include "window_symbol.h"
#include "window_t9.h"

// ---- Pop-ups

void CWindowStatus::OnModeClick(tagTNotifyUI& msg) { ToggleModeSwitch(&msg.ptMouse); }

// Flips the pop-up, then brings position, button and the other pop-up into line with the result.
// Showing comes first because MoveModeWindow does nothing for a hidden window.
void CWindowStatus::ToggleModeSwitch(const tagPOINT* pointer) {
  if (!m_pModeSwitch) return;
  m_pModeSwitch->Show(!m_pModeSwitch->IsShow());
  MoveModeWindow();
  if (m_pBtnMode) {
    m_pBtnMode->Selected(m_pModeSwitch->IsShow(), false);
    // A close that did not come from the pointer over the button (a pick
    // in the pop-up) leaves the button looking hovered otherwise.
    if (pointer && !m_pBtnMode->GetPos().PtInRect(*pointer)) {
      m_pBtnMode->SetButtonState(m_pBtnMode->GetButtonState() & ~UISTATE_HOT);
      m_pBtnMode->Invalidate();
    }
  }
  // This can call ToggleLanguage, which calls CloseOtherPop in turn. The chain ends there: the
  // language window has just been hidden, and CloseOtherPop returns at once when the window to
  // keep is not shown.
  CloseOtherPop(m_pModeSwitch.get());
}

void CWindowStatus::OnLanguageClick(tagTNotifyUI&) { ToggleLanguage(); }

// Follows the same steps as ToggleModeSwitch, without the hover correction. Both the button's
// click and a pick in the list arrive here, so a pick closes the open list.
void CWindowStatus::ToggleLanguage() {
  if (!m_pLanguage) return;
  m_pLanguage->Show(!m_pLanguage->IsShow());
  MoveLanguageWindow();
  if (m_pBtnLanguage) m_pBtnLanguage->Selected(m_pLanguage->IsShow(), false);
  CloseOtherPop(m_pLanguage.get());
}

// Picking the language that is already selected changes nothing, so this hides the list outright
// instead of toggling it.
void CWindowStatus::OnLanguageReClick() {
  if (!m_pLanguage) return;
  m_pLanguage->Show(false);
  if (m_pBtnLanguage) m_pBtnLanguage->Selected(false, false);
}

void CWindowStatus::CloseOtherPop(const WindowHandlerBase* keep) {
  if (!keep) {
    // No pointer comes with this close: the hover look is left alone.
    if (m_pModeSwitch && m_pModeSwitch->IsShow()) ToggleModeSwitch(nullptr);
    if (m_pLanguage && m_pLanguage->IsShow()) ToggleLanguage();
    if (m_pTip) m_pTip->HideTip();
    return;
  }
  // A pop-up that has just closed has no claim on the others. This test is also what stops the two
  // toggle methods from calling each other without end.
  if (!keep->IsShow()) return;
  if (m_pModeSwitch && m_pModeSwitch->IsShow() && keep != m_pModeSwitch.get()) {
    ToggleModeSwitch(nullptr);
  }
  if (m_pLanguage && m_pLanguage->IsShow() && keep != m_pLanguage.get()) ToggleLanguage();
}

void CWindowStatus::OnPressAnywhere(const CUIWindow* window, const tagPOINT& pt) {
  const bool mode_open = m_pModeSwitch && m_pModeSwitch->IsShow();
  const bool language_open = m_pLanguage && m_pLanguage->IsShow();
  if (!mode_open && !language_open) return;
  // A press inside an open pop-up belongs to that pop-up, which closes itself once an item is
  // picked.
  if (window == m_pModeSwitch.get() || window == m_pLanguage.get()) return;
  if (window == this) {
    // The buttons that open them toggle them on their click.
    const CUIControl* over = FindControl(pt);
    // If the press closed the pop-up here, the click that follows would find it hidden and open it
    // again, so the button could never close it.
    if (over && (over == m_pBtnMode || over == m_pBtnLanguage)) return;
  }
  // The two flags were taken before anything closed. Closing one pop-up leaves the other
  // untouched, because CloseOtherPop returns early for a hidden window, so the second flag still
  // holds.
  if (mode_open) ToggleModeSwitch(nullptr);
  if (language_open) ToggleLanguage();
}

bool CWindowStatus::OnParentShowEvent(void* param) {
  // The event may carry the new visibility as a pointer to bool; without it the window is asked
  // directly.
  const bool shown = param ? *static_cast<bool*>(param) : IsShow();
  if (!shown) {
    CloseOtherPop(nullptr);
  } else if (GetRoot()) {
    UpdateUI();
  }
  return true;
}

// ---- Placement (screen coordinates)

namespace {

// Where a shown window lies on the desktop; empty when it is not shown.
CUIRect ShownRect(const CUIWindow* window) {
  if (window == nullptr || !window->IsShow()) return {};
  const tagPOINT at = window->GetWindowPos();
  const tagSIZE size = window->GetDeviceSize();
  return {static_cast<long>(at.x), static_cast<long>(at.y), static_cast<long>(at.x) + size.cx,
          static_cast<long>(at.y) + size.cy};
}

}  // namespace

void CWindowStatus::MoveModeWindow() {
  if (!m_pModeSwitch || !m_pModeSwitch->IsShow()) return;
  PopupPlaceInput in;
  in.screen = GetScreenRect();
  in.bar = ShownRect(this);
  // A hidden bar gives an empty rectangle, but its position and size can still be read, so the
  // pop-up is placed against where the bar would be.
  if (in.bar.IsEmpty()) {
    const tagPOINT at = GetWindowPos();
    const tagSIZE size = GetDeviceSize();
    in.bar = {static_cast<long>(at.x), static_cast<long>(at.y), static_cast<long>(at.x) + size.cx,
              static_cast<long>(at.y) + size.cy};
  }
  in.pop = m_pModeSwitch->GetDeviceSize();
  // Off our other shown windows: the soft keyboard (its keys stay in reach
  // while the pop-up is open) and its composition bar, the T9 keyboard and
  // its bar, the candidates, the symbol picker.
  if (m_pIme) {
    const CWindowT9* t9 = m_pIme->GetT9Wnd();
    in.keyboard = ShownRect(m_pIme);
    // Entries of this list may be null or hidden; ShownRect turns both into an empty rectangle,
    // which is skipped below. The keyboard itself goes into its own field, so that it can be
    // weighed key by key.
    for (const CUIWindow* w : std::initializer_list<const CUIWindow*>{
             m_pIme->GetKeyboardBar(), t9, t9 ? t9->GetCompWnd() : nullptr, m_pIme->GetPcCompWnd(),
             m_pIme->GetSymbolWnd()}) {
      const CUIRect r = ShownRect(w);
      if (!r.IsEmpty()) in.windows.push_back(r);
    }
    // Single keys matter just while the keyboard is up. With it hidden, both key lists stay empty.
    if (m_pIme->IsShow()) {
      std::vector<vexa::window_layout::Box> keys, never;
      KeyboardKeys(*m_pIme, keys, never);
      auto rect = [](const vexa::window_layout::Box& b) {
        return CUIRect{b.x, b.y, b.Right(), b.Bottom()};
      };
      for (const auto& k : keys) in.keys.push_back(rect(k));
      for (const auto& k : never) in.never.push_back(rect(k));
    }
    const vexa::window_layout::Box& caret = m_pIme->GetCaret();
    in.caret = {caret.x, caret.y, caret.Right(), caret.Bottom()};
  }
  const tagPOINT at = PlacePopup(in);
  m_pModeSwitch->MoveWindow(static_cast<int>(at.x), static_cast<int>(at.y));
}

void CWindowStatus::MoveLanguageWindow() {
  if (!m_pLanguage || !m_pLanguage->IsShow() || !m_pBtnLanguage) return;
  const CUIRect rc = m_pBtnLanguage->GetPos();
  const tagPOINT left = ClientToDesktop(tagPOINT{rc.left, 0});
  const tagPOINT right = ClientToDesktop(tagPOINT{rc.right, 0});
  const tagSIZE pop = m_pLanguage->GetDeviceSize();
  // Centres the list over the button. With the button from 100 to 140 and a list 80 wide, x is 100
  // + (40 - 80) / 2 = 80, so the list sticks out 20 on each side.
  const long x = left.x + (right.x - left.x - pop.cx) / 2;
  // Client y 0 is the top edge of the bar, so the list ends 5 above the bar itself, not above the
  // button. With the bar at 900 and a list 200 high, y is 695.
  const long y = left.y - 5 - pop.cy;
  m_pLanguage->MoveWindow(static_cast<int>(x), static_cast<int>(y));
}

void CWindowStatus::OnWindowMove() {
  CUIWindow::OnWindowMove();
  // Open pop-ups follow the bar while it is dragged; each of the two methods returns at once when
  // its window is hidden.
  MoveModeWindow();
  MoveLanguageWindow();
}

// ---- Size

void CWindowStatus::CalcAndResizeWindow() {
  CUIControl* root = GetRoot();
  if (!root) return;
  // Every redraw asks; only a real change is resized and reported.
  const tagSIZE size = root->EstimateSize(tagSIZE{0, 0});
  if (!(size == GetSize())) ReSize(size);
}

void CWindowStatus::GetWindowSize(tagSIZE& size) {
  WindowHandlerBase::GetWindowSize(size);
  // Until the base class has a size to give, the content is estimated and scaled, so callers get a
  // usable size early. An estimate of 200 by 40 at scale 1.5 gives 300 by 60.
  if ((size.cx == 0 || size.cy == 0) && GetRoot()) {
    const tagSIZE estimate = GetRoot()->EstimateSize(tagSIZE{0, 0});
    size = tagSIZE{std::lround(estimate.cx * GetScaleX()), std::lround(estimate.cy * GetScaleY())};
  }
}

void CWindowStatus::AdapteToScrean(const tagSIZE& size) {
  WindowHandlerBase::AdapteToScrean(size);
  if (!m_pIme) return;
  const long target = m_pIme->GetDpiAwarenessSize(size).cy;
  tagSIZE current;
  GetWindowSize(current);
  const long initial = GetInitSize().cy;
  // Nothing is to be done when the height already fits. The two other tests keep a zero height out
  // of the division and a scale of zero or less out of the windows.
  if (current.cy == target || initial <= 0 || target <= 0) return;
  // Height alone sets the scale, and both axes take it, so the bar keeps its proportions: an
  // initial height of 40 and a target of 60 give 1.5 for width and height.
  const double scale = static_cast<double>(target) / static_cast<double>(initial);
  VEXA_TRACE("status AdapteToScrean scale %f ", scale);
  OnScaleChange(scale, scale, true);
  CalcAndResizeWindow();
  // The pop-ups keep their logical size and take the bar's scale.
  for (WindowHandlerBase* pop :
       std::initializer_list<WindowHandlerBase*>{m_pModeSwitch.get(), m_pLanguage.get()}) {
    if (!pop) continue;
    pop->OnScaleChange(GetScaleY(), GetScaleY(), true);
    pop->ReSize(pop->GetInitSize());
  }
  if (m_pModeSwitch) {
    tagSIZE device;
    m_pModeSwitch->GetWindowSize(device);
    VEXA_TRACE("status AdapteToScrean m_pModeSwitch size %ld,%ld ", device.cx, device.cy);
  }
  // The tip takes the scale but no new size here, because ShowTip sizes it whenever its text
  // changes.
  if (m_pTip) m_pTip->OnScaleChange(GetScaleY(), GetScaleY(), true);
}

// ---- Language list

void CWindowStatus::SetLanguageList(const std::vector<ModalItem>& items, int index) {
  if (!m_bCreated || !GetRoot()) return;
  if (m_pLanguage) m_pLanguage->SetLanguageList(items, index);
  // Selecting comes after the list is filled, since the button's caption is read from the selected
  // item.
  SetLanguageSelectIndex(index);
  if (!m_pBtnLanguage) return;
  // With fewer than two languages there is nothing to choose, so the button goes away and an open
  // list closes with it. Testing the button's own visibility first limits the resize to a real
  // change.
  if (items.size() < 2) {
    if (m_pBtnLanguage->IsVisibleSelf()) {
      m_pBtnLanguage->SetVisible(false);
      CalcAndResizeWindow();
    }
    if (m_pLanguage && m_pLanguage->IsShow()) m_pLanguage->Show(false);
  } else if (!m_pBtnLanguage->IsVisibleSelf()) {
    m_pBtnLanguage->SetVisible(true);
    CalcAndResizeWindow();
  }
}

void CWindowStatus::SetLanguageSelectIndex(int index) {
  if (!m_pLanguage) return;
  const std::string name = m_pLanguage->SetLanguageSelectIndex(index);
  // An index without an item gives an empty name, and the button then keeps its caption.
  if (name.empty() || !m_pBtnLanguage) return;
  m_pBtnLanguage->SetText(name.c_str());
  CalcAndResizeWindow();
  // btn_fo has room for a short sign, so it gets the first character of the language's name. It is
  // updated while visible, which UpdateInputLanguage arranges for language 2.
  if (m_pBtnFo && m_pBtnFo->IsVisibleSelf()) m_pBtnFo->SetText(FirstUtf8Char(name).c_str());
}

void CWindowStatus::SetLanguageListVisible(bool show) {
  if (!m_bCreated || !GetRoot() || !m_pLanguage) return;
  if (m_pLanguage->IsShow() != show) m_pLanguage->Show(show);
  if (m_pBtnLanguage) m_pBtnLanguage->Selected(show, true);
}

// ---- Tooltips

void CWindowStatus::OnMouseMoveNotify(tagTNotifyUI& msg) {
  if (!msg.pSender || !m_pTip) return;
  // The tip follows the pointer sideways, but its height comes from the bottom edge of the bar, so
  // it hangs 5 below the bar and does not cover the buttons.
  const tagPOINT at = ClientToDesktop(tagPOINT{msg.ptMouse.x, GetSize().cy});
  m_pTip->ShowTip(msg.pSender->GetToolTip(), static_cast<int>(at.x), static_cast<int>(at.y + 5));
}

void CWindowStatus::OnMouseLeave(tagTNotifyUI& msg) {
  if (msg.pSender && m_pTip) m_pTip->HideTip();
}

void CWindowStatus::OnMouseLeaveWindow() {
  CUIWindow::OnMouseLeaveWindow();
  if (m_pTip) m_pTip->HideTip();
}

bool CWindowStatus::ReloadSkin(const char* skin) {
  if (!m_bCreated || !GetRoot()) return false;
  // The result reports the bar's own reload; the outcome for the pop-ups is not passed on.
  const bool ok = CWindowImpBase::ReloadSkin(skin);
  if (m_pModeSwitch) m_pModeSwitch->ReloadSkin(skin);
  if (m_pLanguage) m_pLanguage->ReloadSkin(skin);
  NotifyUpdateUI();
  return ok;
}

// ---- CWindowLanguage

DUI_BEGIN_MESSAGE_MAP(CWindowLanguage, CNotifyPump)
DUI_ON_MSGTYPE(DUI_MSGTYPE_ITEMSELECT, OnClick)
DUI_ON_MSGTYPE(DUI_MSGTYPE_ITEMRECLICK, OnItemReClick)
DUI_END_MESSAGE_MAP()

CWindowLanguage::CWindowLanguage(CWindowIme* ime, CWindowStatus* status)
    : WindowHandlerBase(ime ? ime->GetImeNotify() : nullptr, ime), m_pIme(ime), m_pStatus(status) {}

CListUI* CWindowLanguage::List() {
  CUIControl* root = GetRoot();
  return root ? static_cast<CListUI*>(root->GetInterface("List")) : nullptr;
}

void CWindowLanguage::SetLanguageList(const std::vector<ModalItem>& items, int index) {
  CListUI* list = List();
  if (!list || items.empty()) return;
  const int n = static_cast<int>(items.size());
  const int old = list->GetCount();
  // Existing rows are reused and the loop runs to the longer of the two counts. With 5 old rows
  // and 3 languages, rows 0 to 2 get new text and rows 3 and 4 are hidden, not removed. A row's
  // index therefore stays equal to the language's index in items.
  for (int i = 0; i < std::max(n, old); ++i) {
    CUIControl* item = i < old ? list->GetItemAt(i) : nullptr;
    if (!item) {
      item = new CListLabelElementUI();
      list->Add(item);
      item->SetIndex(i);
    }
    if (i < n) {
      item->SetVisible(true);
      item->SetText(items[static_cast<size_t>(i)].name.c_str());
    } else {
      item->SetVisible(false);
    }
  }
  list->SelectItem(index, false, false);
  const tagPOINT before = GetWindowPos();
  const tagSIZE estimate = list->EstimateSize(tagSIZE{0, 0});
  // The width follows the longest content plus a margin of 20, while the height stays as the
  // layout gave it.
  ReSize(tagSIZE{estimate.cx + 20, GetInitSize().cy});
  const tagSIZE now = GetSize();
  VEXA_TRACE("CWindowLanguage old x = %ld, y = %ld, now x = %ld, y = %ld ", before.x, before.y,
             now.cx, now.cy);
}

std::string CWindowLanguage::SetLanguageSelectIndex(int index) {
  CListUI* list = List();
  if (!list) return "";
  list->SelectItem(index, false, false);
  CUIControl* item = list->GetItemAt(index);
  return item ? item->GetText() : "";
}

void CWindowLanguage::OnClick(tagTNotifyUI& msg) {
  // The selected index stays in the notification: the window set switches
  // to the language picked.
  if (m_pIme) m_pIme->OnLangeuageItemClick(msg);
  if (m_pStatus) m_pStatus->OnLanguageClick(msg);
}

void CWindowLanguage::OnItemReClick(tagTNotifyUI&) {
  if (m_pStatus) m_pStatus->OnLanguageReClick();
}

// ---- CWindowTip

DUI_BEGIN_MESSAGE_MAP(CWindowTip, CNotifyPump)
DUI_END_MESSAGE_MAP()

CWindowTip::CWindowTip(CWindowIme* ime)
    : WindowHandlerBase(ime ? ime->GetImeNotify() : nullptr, ime) {}

void CWindowTip::InitWindow() { m_pTip = FindCtl<CUILabel>("tip", "Label"); }

void CWindowTip::ShowTip(const std::string& text, int x, int y) {
  // A control without a tooltip leaves the tip as it is; hiding is left to the mouse-leave
  // handlers.
  if (!m_pTip || text.empty()) return;
  // New text needs a new size, so the tip is shown, measured and moved. With the same text the
  // size still fits, and moving it is enough.
  if (m_pTip->GetText() != text) {
    m_pTip->SetText(text.c_str());
    Show(true);
    ResizeAndMoveWnd(x, y);
    return;
  }
  if (!IsShow()) Show(true);
  MoveWindow(x, y);
}

void CWindowTip::ResizeAndMoveWnd(int x, int y) {
  if (!m_pTip) return;
  // The whole layout (the label and the root's insets) sets the size.
  CUIControl* root = GetRoot();
  // Without a root the label alone is measured, so the tip still gets a size.
  const tagSIZE size = root ? root->EstimateSize(tagSIZE{0, 0}) : m_pTip->EstimateSize(GetSize());
  ReSize(size);
  MoveWindow(x, y);
  Invalidate(CUIRect(0, 0, size.cx, size.cy));
}
