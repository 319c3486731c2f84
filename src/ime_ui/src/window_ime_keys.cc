// The soft keyboard's key path: keys from the panel and from the on-screen
// keys reach the key flow through the UI callback, and every view is
// refreshed from the callback's result.
#include <chrono>

#include "handinput_process.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"
#include "window_ime.h"
#include "window_pc_composition.h"
#include "window_status.h"
#include "window_t9.h"

namespace {

// CheckIsLockKeyUp compares this with the whole key value, so the same code with a modifier bit
// set does not match.
constexpr int kRefreshKey = 254;

// Tests the code without its modifier bits, so only 'A' to 'Z' (65 to 90) count as letters.
// Digits, space and editing keys do not, which makes WantsRedraw and KeyUp refresh for them.
bool IsLetter(int vkey) {
  const int key = vexa::helper::raw_vkey_code(vkey);
  return key >= 'A' && key <= 'Z';
}

// A letter redraws only when it changed something; every other key redraws.
bool WantsRedraw(int vkey, bool handled, int changed) {
  // For 'A' with handled true and changed 0 this gives false, and with changed 1 it gives true.
  // Backspace gives true even when put_char did not handle it.
  return !IsLetter(vkey) || (handled && changed != 0);
}

// Runs `call` between the two timing lines of `label` while debugging is on;
// no clock is read otherwise.
template <typename Call>
auto Timed(const char* label, Call&& call) {
  // Both returns must deduce the same type, so the call's value, or void, passes through unchanged
  // whether or not timing is on.
  if (!_debugging_enabled()) return call();
  VEXA_TRACE("[TIMER] [%s] begin ", label);
  const auto begin = std::chrono::steady_clock::now();
  // The end line is written by a destructor because the call sits in the return statement: it runs
  // after the call is done and works for a void call too. Only the label's pointer is kept, so the
  // label must outlive the call; the callers here pass literals.
  struct Finish {
    const char* label;
    std::chrono::steady_clock::time_point begin;
    ~Finish() {
      const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - begin);
      VEXA_TRACE("[TIMER] [%s] finished coast: [%d]us ", label, static_cast<int>(spent.count()));
    }
  } finish{label, begin};
  return call();
}

}  // namespace

// Returns 1 when the key flow handled the key, and 0 when it did not, when there is no callback,
// or when the key is left to the asynchronous path. That path and the handwriting step apply only
// to from == 0; other sources go straight to put_char.
int CWindowIme::KeyDown(int vkey, int from) {
  // Escape typed while the user drags a window (the keyboard, the status
  // bar, the T9 keyboard) puts it back where the drag began.
  constexpr int kEscape = 27;
  if (from == 0 && vexa::helper::raw_vkey_code(vkey) == kEscape) {
    (void)CancelMoveDrag();
    if (m_pStatusWnd) (void)m_pStatusWnd->CancelMoveDrag();
    if (m_pT9Wnd) (void)m_pT9Wnd->CancelMoveDrag();
  }
  SetLanguageListVisible(false, tagPOINT{0, 0});
  if (m_pStatusWnd) m_pStatusWnd->CloseOtherPop(nullptr);  // typing goes on elsewhere
  // Cleared before the key runs, so an earlier commit no longer makes UpdatePreedit drop the
  // preedit or UpdateCand show the close button. UpdateCommit sets it again if this key commits
  // text.
  m_bCommitted = false;
  if (!m_pCallback) return 0;
  // Locked Shift, Ctrl, Menu and Caps are set again before put_char, so the key is processed with
  // them held.
  SetLockKeyState();
  if (from == 0) {
    PrepareHandinputBeforeInputAction();
    if (m_pCallback->get_state(eInputState::key_click_system_async) != 0) {
      // The early return below skips the assignment at the end, and CheckIsLockKeyUp needs the
      // last key on this path as well.
      m_nLastKeyDown = vkey;
      constexpr int kChord =
          vexa::helper::kKeyShiftDown | vexa::helper::kKeyCtrlDown | vexa::helper::kKeyAltDown;
      // Escape counts here only without Shift, Ctrl or Alt; Ctrl+Escape leaves a chord bit set and
      // is passed over.
      if (vexa::helper::raw_vkey_code(vkey) == kEscape && (vkey & kChord) == 0) {
        // Escape ends the composition: the windows show it ended now, not
        // once the key flow got through (an engine that does not answer).
        tagResult ended;
        // An empty result that is not null clears the views without asking the callback for
        // results, which is what a null pointer would make UpdateUI do.
        UpdateUI(true, &ended);
      }
      return 0;  // the panel runs the key flow and posts its result
    }
  }
  const bool handled =
      Timed("CWindowIme_KeyDown_put_char", [&] { return m_pCallback->put_char(vkey, true, from); });
  const int changed = m_pCallback->get_state(eInputState::result_changed);
  if (WantsRedraw(vkey, handled, changed)) {
    tagResult result;
    m_pCallback->get_results(result);
    // The commit goes out before the redraw because it sets m_bCommitted, which UpdateCand and
    // UpdatePreedit read during UpdateUI. In the other order the old preedit would be drawn once
    // more.
    UpdateCommit(result);
    Timed("CWindowIme_KeyDown_UpdateUI", [&] { UpdateUI(true, &result); });
  }
  m_nLastKeyDown = vkey;
  return handled ? 1 : 0;
}

// Hands the release to put_char only for from == 0 with the asynchronous state off. On the other
// paths it just maintains the lock keys and the page, and returns 0.
int CWindowIme::KeyUp(int vkey, int from) {
  if (!m_pCallback) return 0;
  // Has to come before SetLockKeyState, which would otherwise set the locks once more just before
  // they are released.
  CheckIsLockKeyUp(vkey);
  SetLockKeyState();
  bool handled = false;
  if (from == 0 && m_pCallback->get_state(eInputState::key_click_system_async) == 0) {
    handled =
        Timed("CWindowIme_KeyUp_put_char", [&] { return m_pCallback->put_char(vkey, false, 0); });
    const int changed = m_pCallback->get_state(eInputState::result_changed);
    if (WantsRedraw(vkey, handled, changed)) {
      tagResult result;
      m_pCallback->get_results(result);
      UpdateCommit(result);
      Timed("CWindowIme_KeyUp_UpdateUI", [&] { UpdateUI(true, &result); });
    }
  }
  const time_t now = std::time(nullptr);
  bool refresh = false;
  // A letter refreshes the page only while a modifier is down or when more than 30 seconds have
  // passed since the last timed refresh. With that refresh at 1000, a plain letter at 1030 does
  // nothing and one at 1031 refreshes. Other keys refresh each time, without moving the stored
  // time.
  if (m_tLastPageUpdate <= 0 || now - m_tLastPageUpdate > 30) {
    m_tLastPageUpdate = now;
    refresh = true;
  } else {
    refresh = m_pCallback->get_state(eInputState::modifier_key_down) != 0 || !IsLetter(vkey);
  }
  if (refresh && !KeyInputNotChangePage()) UpdatePage();
  return handled ? 1 : 0;
}

// Spreads one result over all the views. Callers that already hold a result pass it in; a null
// pointer means fetch the current one. With reset, the paging counters start from zero and the
// candidates are laid out again.
void CWindowIme::UpdateUI(bool reset, tagResult* result) {
  m_pClickedCand = nullptr;  // the click it followed is done
  if (reset) {
    m_nCandRealCnts = m_nCandCount = m_nCurPage = m_nMaxPage = 0;
    m_bCanPageDown = true;
  }
  tagResult fetched;
  // Without a callback the fetched result stays empty, so the views are cleared rather than left
  // with old text.
  if (!result) {
    if (m_pCallback) m_pCallback->get_results(fetched);
    result = &fetched;
  }
  // A hidden keyboard skips its own composition and candidates, while the composition window, the
  // T9 window and the application's preedit below are still served.
  if (IsShow()) {
    UpdateComp(*result);
    UpdateCand(*result);
    NotifyUpdateUI();
  }
  // The flag holds the wish given through Show for "composition". While it is set,
  // ShouldShowPcComposition decides on each update whether the window is fed or hidden.
  if (m_pPcCompWnd && m_bToShowPcComposition) {
    if (ShouldShowPcComposition()) {
      m_pPcCompWnd->UpdateUi(*result);
    } else if (m_pPcCompWnd->IsShow()) {
      m_pPcCompWnd->Show(false);
    }
  }
  if (m_pT9Wnd && m_pT9Wnd->IsWanted()) m_pT9Wnd->UpdateUi(*result);
  UpdatePreedit(*result);
  if (reset) {
    bool changed = false;
    // The same candidates fill two layouts, the row and the expanded list. m_nCandRealCnts keeps
    // what the second call returned, while m_nCandCount is the full number in the result.
    UpdateCandLayout(GetCandLayout(), "cand_item", changed, *result);
    m_nCandRealCnts = UpdateCandLayout(m_pMoreCand, "morecand_item", changed, *result);
    m_nCandCount = static_cast<int>(result->candidates.size());
  }
}

// m_bCommitted is set only when text really went to the application, and stays set until a later
// KeyDown clears it.
void CWindowIme::UpdateCommit(const tagResult& result) {
  if (!m_pImeCallback || result.commit.empty()) return;
  m_pImeCallback->Commit(result.commit.c_str());
  m_bCommitted = true;
}

void CWindowIme::UpdateComp(const tagResult& result) {
  if (m_pComposition) {
    m_pComposition->SetText(result.composition.c_str());
    m_pComposition->SetVisible(!result.composition.empty());
  }
  if (m_pCompositionBox) {
    // Setting the box to its own position makes it lay out the new text, so the scroll range read
    // next fits it. Scrolling to the end of that range keeps the newest input in view.
    m_pCompositionBox->SetPos(m_pCompositionBox->GetPos(), true);
    m_pCompositionBox->SetScrollPos(m_pCompositionBox->GetScrollRange());
  }
  if (!m_pCompWnd || !m_pCallback) return;
  const int show = m_pCallback->get_state(eInputState::comp_wnd_virtualkeyboard_show);
  if (!result.composition.empty() && show != 0) {
    m_pCompWnd->SetWindowTransparent(m_pCallback->get_config_float(eInputConfigType::window_alpha));
    m_pCompWnd->Show(true);
    m_pCompWnd->SetText(result.composition);
  } else {
    m_pCompWnd->Show(false);
  }
}

// Works on the selected keyboard page only. Toolbar tab 0 stands for no input and tab 1 for a
// composition or candidates.
void CWindowIme::UpdateCand(const tagResult& result) {
  if (!m_pCallback) return;
  CUIControl* page = m_pTabKeyboards ? m_pTabKeyboards->GetCurSelItem() : nullptr;
  if (!page) {
    VEXA_ERROR("[WindowIme] UpdateCand: GetCurSelItem returned NULL ");
    return;
  }
  if (!page->GetInterface("Container")) return;
  auto* toolbar = static_cast<CUITabLayout*>(
      page->FindSubControl("tab_toolbar")
          ? page->FindSubControl("tab_toolbar")->GetInterface("TabLayout")
          : nullptr);
  CUIControl* more = page->FindSubControl("btn_morecand_show");
  CUIControl* close = page->FindSubControl("btn_close_cand");
  CUIControl* close_left = page->FindSubControl("btn_close_cand_left");
  UpdatePinyin(result);
  const bool any = !result.candidates.empty() || !result.composition.empty();
  if (!any) {
    if (toolbar) {
      toolbar->SelectItem(0, false);
      // With the toolbar back on tab 0 the candidate buttons need no update. A page without a
      // toolbar goes on, so that its buttons still follow the result.
      return;
    }
  } else if (toolbar) {
    toolbar->SelectItem(1, false);
  }
  // After a commit the remaining candidates can be closed, so the close button shows. During
  // typing it is hidden, and the button for more candidates shows only if there are some.
  if (m_bCommitted) {
    if (more) more->SetVisible(true);
    if (close) close->SetVisible(true);
    if (close_left) close_left->SetVisible(false);
  } else {
    if (more) more->SetVisible(!result.candidates.empty());
    if (close) close->SetVisible(false);
  }
}

void CWindowIme::UpdatePinyin(const tagResult& result) {
  if (m_strCurMode != "kb_zh_cn_touch_pinyin_9key" && m_strCurMode != "kb_zh_cn_pinyin_9key_v3") {
    return;
  }
  if (!m_pTabPinyinList || !m_pPinyinList) return;
  if (result.pinyins.empty()) {
    m_pTabPinyinList->SelectItem(0, false);
  } else {
    m_pTabPinyinList->SelectItem(1, false);
    const int items = m_pPinyinList->GetCount();
    // The list's items are reused and none are added. With 3 pinyins and 8 items, three get text
    // and five are hidden; with 12 pinyins, the first 8 are shown.
    const int n = std::min(static_cast<int>(result.pinyins.size()), items);
    for (int i = 0; i < items; ++i) {
      CUIControl* item = m_pPinyinList->GetItemAt(i);
      if (i < n) item->SetText(result.pinyins[static_cast<size_t>(i)].c_str());
      item->SetVisible(i < n);
    }
    // The callback is used without a check here because UpdateCand has already returned on a null
    // one before calling this method.
    const int focus = m_pCallback->get_state(eInputState::pinyin_focus);
    // An index within the list selects that item, and -1 removes the present selection; another
    // value changes nothing. The false second argument keeps the change from sending a selection
    // notification.
    if (focus >= 0 && focus < items) {
      if (auto* o =
              static_cast<CUIOption*>(m_pPinyinList->GetItemAt(focus)->GetInterface("Option"))) {
        o->Selected(true, false);
      }
    } else if (focus == -1) {
      for (int i = 0; i < items; ++i) {
        auto* o = static_cast<CUIOption*>(m_pPinyinList->GetItemAt(i)->GetInterface("Option"));
        if (o && o->IsSelected()) {
          o->Selected(false, false);
          break;
        }
      }
    }
  }
  m_pPinyinList->Invalidate();
  m_pTabPinyinList->Invalidate();
}

// m_strLastPreedit holds what the application was last given, and ShowVoicePartial shares it.
// Every change has to update both together, or the comparison below would drop a needed update.
void CWindowIme::UpdatePreedit(const tagResult& result) {
  if (!m_pImeCallback) return;
  // Sends the empty preedit once; repeated calls find the stored text empty and do nothing.
  auto clear = [this] {
    if (m_strLastPreedit.empty()) return;
    m_strLastPreedit.clear();
    m_pImeCallback->Preedit("");
  };
  if (m_bCommitted || result.composition.empty()) return clear();
  std::string text;
  // Type 1 shows the first candidate, 2 and 3 the composition, and 4 a configured string. Other
  // values leave the preedit alone. A null callback counts as 0, so case 4 is reached only with a
  // valid one.
  switch (m_pCallback ? m_pCallback->get_state(eInputState::preedit_type) : 0) {
    case 1:
      if (result.candidates.empty()) return clear();
      text = result.candidates.front();
      break;
    case 2:
    case 3:
      text = result.composition;
      break;
    case 4:
      text = m_pCallback->get_config(eInputConfigType::preedit_custom_string);
      break;
    default:
      return;
  }
  if (text == m_strLastPreedit) return;
  m_strLastPreedit = text;
  m_pImeCallback->Preedit(text.c_str());
}

// Redraws from a result popped off the callback; when none is waiting, the views stay as they are.
void CWindowIme::CheckUpdateCands() {
  if (!m_pCallback) return;
  tagResult result;
  if (!m_pCallback->pop_last_result(result)) return;
  Timed("CWindowIme_CheckUpdateCands_UpdateUI", [&] { UpdateUI(true, &result); });
}

// A page opts out of the refresh on key up through its user data. Without a selected page the
// answer is false, so KeyUp still calls UpdatePage.
bool CWindowIme::KeyInputNotChangePage() {
  CUIControl* page = m_pTabKeyboards ? m_pTabKeyboards->GetCurSelItem() : nullptr;
  if (!page) {
    VEXA_ERROR("[WindowIme] KeyInputNotChangePage: GetCurSelItem returned NULL ");
    return false;
  }
  return page->GetUserData() == "KeyInputNotChangePage";
}

// KeyDown calls this before the key goes either way, so a visible pad is told to finish its ink
// before the key is processed.
void CWindowIme::PrepareHandinputBeforeInputAction() {
  if (!m_pHandinput || !m_pHandinput->IsVisible()) return;
  if (m_pHandProcess) m_pHandProcess->PrepareCandidateSelect();
  SendNotify(m_pHandinput, NOTIFY_IME_INK_FINISH, 1, 0);
}

// ---- Lock keys

void CWindowIme::LockKey(eStatusKeyCode key, bool selected, CUIOption* option) {
  // The two maps change together: the state map drives SetLockKeyState, and the option map lets
  // ResetLockKeyState find the control to unselect. An unlocked key keeps no option pointer.
  if (m_pCallback) m_pCallback->set_char_status(key, selected);
  m_mapLockKeyState[key] = selected;
  m_mapLockKeyOption[key] = selected ? option : nullptr;
}

void CWindowIme::SetLockKeyState() {
  if (!m_pCallback) return;
  // Only locked keys are sent again; the release was already sent by LockKey when the option was
  // unselected.
  for (const auto& [key, locked] : m_mapLockKeyState) {
    if (locked) m_pCallback->set_char_status(key, true);
  }
}

void CWindowIme::ResetLockKeyState() {
  // Unselecting notifies OnKeySelected, which clears the entry: copy first.
  std::vector<CUIOption*> options;
  for (const auto& [key, locked] : m_mapLockKeyState) {
    CUIOption* option = m_mapLockKeyOption[key];
    if (locked && option) options.push_back(option);
  }
  // The true argument sends the notification, which leads through OnKeySelected to LockKey(key,
  // false, ...). That clears both the callback's state and the map entry, so a silent change would
  // leave the key locked.
  for (CUIOption* option : options) option->Selected(false, true);
}

// The refresh key must be the last key pressed. If another key went down in between, its release
// leaves the locks as they are.
void CWindowIme::CheckIsLockKeyUp(int vkey) {
  if (vkey == kRefreshKey && vkey == m_nLastKeyDown) ResetLockKeyState();
}

void CWindowIme::OnKeySelected(tagTNotifyUI& msg) {
  // RestoreCandSelection sees the message first, and when it returns true no lock or switch below
  // reacts.
  if (!msg.pSender || RestoreCandSelection(msg)) return;
  auto* option = static_cast<CUIOption*>(msg.pSender->GetInterface("Option"));
  const bool selected = msg.wParam != 0;
  const std::string& name = msg.pSender->GetName();
  if (name == "opt_multi_shift") {
    LockKey(eStatusKeyCode::shift, selected, option);
  } else if (name == "opt_multi_ctrl") {
    LockKey(eStatusKeyCode::ctrl, selected, option);
  } else if (name == "opt_multi_menu") {
    LockKey(eStatusKeyCode::menu, selected, option);
  } else if (name == "opt_multi_caps") {
    LockKey(eStatusKeyCode::capital, selected, option);
  } else if (name == "voice_switch") {
    OnVoiceSwitchBtnEvent(msg);
  } else if (name == "opt_word") {
    OnWordToggle(option, selected);
  } else if (name == "opt_en26_shift") {
    // This key changes the English page's configuration as well as the lock. It shares the shift
    // entry with opt_multi_shift, so whichever was selected last is the option that a reset
    // unselects.
    if (m_pTabKeyboards) {
      PageConfig::Instance().SetPageConfig(m_pTabKeyboards->FindSubControl("26keyEnglish"),
                                           selected ? "english26_shift" : "english26", "english26");
    }
    LockKey(eStatusKeyCode::shift, selected, option);
  }
}

// Ends the 2000 ms toast started by OnWordToggle. The timer is killed by the id in wParam so that
// it does not fire again.
bool CWindowIme::OnWordToastEvent(void* event) {
  auto* e = static_cast<tagTEventUI*>(event);
  if (e && e->Type == UIEVENT_TIMER && e->pSender == m_pToastWord) {
    m_pToastWord->SetVisible(false);
    KillTimer(m_pToastWord, static_cast<int>(e->wParam));
  }
  return true;
}
