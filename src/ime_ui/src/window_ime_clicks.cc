// Clicks on the soft keyboard's controls, the notifications of the key
// buttons, the toast and the handwriting pad, symbol keys, going back and
// resetting the input.
#include <cstring>

#include "vexa/trace/trace.h"
#include "vexa/ui/ui_app.h"
#include "window_ime.h"
#include "window_pc_composition.h"
#include "window_status.h"

namespace {

// Characters typed as Shift plus a key, or as a key alone.
struct SymbolKeys {
  char ch;
  bool shift;
  // Key code passed to KeyDown and KeyUp. Two characters can share one, as '-' and '_' do with
  // 189, and then differ only in shift.
  int key;
};
constexpr SymbolKeys kSymbols[] = {
    {'~', true, 192},  {'!', true, 49},  {'@', true, 50},   {'#', true, 51},   {'$', true, 52},
    {'%', true, 53},   {'&', true, 55},  {'*', true, 56},   {'(', true, 57},   {')', true, 48},
    {'-', false, 189}, {'_', true, 189}, {':', true, 186},  {';', false, 186}, {'\'', false, 222},
    {'/', false, 191}, {'?', true, 191}, {'.', false, 190},
};
// Pushed in front of the key it modifies, so that it goes down first and, with the reverse release
// in OnToastInput, comes up last.
constexpr int kShift = 16;

// The modes in which OnToastInput sends digits with the numpad codes.
bool IsNumpadMode(const std::string& mode) {
  return mode == "kb_zh_cn_touch_pinyin_9key" || mode == "kb_zh_cn_pinyin_9key_v3" ||
         mode == "kb_zh_cn_touch_strokes";
}

}  // namespace

// Appends the key codes for ch to keys without clearing it, and returns whether any were added. A
// character that is neither a letter, a digit nor in kSymbols adds nothing and gives false.
bool CWindowIme::SymbolToVkey(char ch, std::vector<int>& keys, bool numpad) {
  const size_t before = keys.size();
  if (ch >= 'a' && ch <= 'z') {
    // Letter keys use the code of the capital: 'a' is 97 and becomes 65. A capital letter sends
    // the same code behind Shift.
    keys.push_back(ch - 32);
  } else if (ch >= 'A' && ch <= 'Z') {
    keys.push_back(kShift);
    keys.push_back(ch);
  } else if (ch >= '0' && ch <= '9') {
    // Numpad digits lie 48 above the digit characters: '5' is 53 and becomes 101.
    keys.push_back(numpad ? ch + 48 : ch);
  } else {
    for (const SymbolKeys& s : kSymbols) {
      if (s.ch != ch) continue;
      if (s.shift) keys.push_back(kShift);
      keys.push_back(s.key);
      break;
    }
  }
  return keys.size() > before;
}

// Tells whether pending handwriting has to be finished before this click is handled. The same
// button can need it on one page and not on another, so the answer depends on the selected page.
// Candidate clicks are not listed, because OnClick finishes the handwriting for them itself.
bool CWindowIme::ShouldFinalizeHandinputBeforeClick(const tagTNotifyUI& msg) const {
  if (!m_pHandinput || !m_pHandinput->IsVisible() || !msg.pSender) return false;
  CUIControl* selected = m_pTabKeyboards ? m_pTabKeyboards->GetCurSelItem() : nullptr;
  const std::string page = selected ? selected->GetName() : "";
  const std::string& name = msg.pSender->GetName();
  if (name == "btn_sym_pageup" || name == "btn_sym_pagedown" || name == "btn_sym_lock") {
    return page == "page_symbols";
  }
  if (name == "btn_switch") return page == "handinputHalf";
  if (name == "btn_back")
    return page == "shuzi" || page == "page_symbols" || page == "handinputHalf";
  return false;
}

void CWindowIme::HideSoftKeyboard() {
  // Hidden, not closed: a closed window would show nothing on the next
  // Show for the rest of the session.
  Show("softkeyboard", false);
  // m_pImeCallback gets its Close even though the window stays alive.
  if (m_pImeCallback) m_pImeCallback->Close();
}

CUIControl* CWindowIme::FindList(const char* list_name) const {
  // Each keyboard page has a language list of its own; the voice-mode list
  // is the window's.
  if (std::strcmp(list_name, "list_menu") != 0) return FindControl(list_name);
  CUIControl* page = m_pTabKeyboards ? m_pTabKeyboards->GetCurSelItem() : nullptr;
  return page ? page->FindSubControl(list_name) : nullptr;
}

// Hides the list if it is shown; otherwise shows it directly above anchor. centred puts its middle
// over the anchor's, while the other placement never starts to the right of the anchor's left
// edge.
void CWindowIme::ToggleList(const char* list_name, CUIControl* anchor, bool centred) {
  CUIControl* list = FindList(list_name);
  if (!list || !anchor) return;
  list->SetVisible(!list->IsVisibleSelf());
  if (!list->IsVisibleSelf()) return;
  // The list has just become visible, so a layout pass comes before any position is read.
  UpdateLayout();
  const CUIRect rc = anchor->GetPos();
  const CUIRect parent = list->GetParent() ? list->GetParent()->GetPos() : CUIRect();
  const long width = rc.GetWidth(), fixed = list->GetFixedWidth();
  const long left = rc.left - parent.left, top = rc.top - parent.top;
  // x is relative to the list's parent. For an anchor at 200 that is 100 wide and a list 60 wide,
  // centred gives 200 + 20 = 220 and the other case 200 - 20 = 180. For a list wider than the
  // anchor both give the same.
  const long x = centred ? left + (width - fixed) / 2 : left - std::labs(width - fixed) / 2;
  // Subtracting the list's height puts its lower edge on the anchor's upper edge.
  list->SetFixedXYCurrent(tagPOINT{x, top - list->GetFixedHeight()});
}

// Sends a click to its action by the sender's name, class, user data or parent. The first match
// wins, and names that match nothing go on to OnRareTipClick.
void CWindowIme::OnClick(tagTNotifyUI& msg) {
  if (!msg.pSender) return;
  // Must come before the branches below: the decision depends on the selected page, which several
  // of them change.
  if (ShouldFinalizeHandinputBeforeClick(msg)) PrepareHandinputBeforeInputAction();
  CUIControl* sender = msg.pSender;
  const std::string& name = sender->GetName();
  const std::string userdata = sender->GetUserData();
  if (name == "btn_hide") {
    HideSoftKeyboard();
  } else if (name == "btn_back" || name == "btn_morecand_hide") {
    DoGoBack();
  } else if (name == "btn_morecand_show") {
    // The candidates of the bar, in the grid of the more-candidates page.
    DoSetPage("page_morecand");
  } else if (name == "btn_sym_pageup") {
    TurnSymbolsPage(true);
  } else if (name == "btn_sym_pagedown") {
    TurnSymbolsPage(false);
  } else if (std::strcmp(sender->GetClass(), "UIResetKey") == 0 || name == "btn_close_cand") {
    DoResetInput();
  } else if (sender->GetInterface("Option") &&
             (userdata == "canditem" || userdata == "more_canditem")) {
    // Handwriting is finished before the pick, and the pad is told that the ink is done only after
    // it.
    PrepareHandinputBeforeInputAction();
    DoCandClick(msg);
    if (m_pHandinput) SendNotify(m_pHandinput, NOTIFY_IME_INK_FINISH, 0, 0);
  } else if (m_pPinyinList && sender->GetParent() == m_pPinyinList) {
    // The syllable items are recognised by their parent.
    DonPinyinClick(msg);
  } else if (name == "btn_menu") {
    ToggleList("list_menu", sender, true);
  } else if (name == "btn_menu_voice_mode") {
    ToggleList("list_menu_mode", sender, false);
  } else if (name == "btn_hand_set") {
    OpenHandinputSet();
  } else if (name == "btn_switch") {
    ToggleSwitchPage();
  } else if (name == "btn_zhong" || name == "btn_english") {
    if (m_pCallback) {
      m_pCallback->set_state(eInputState::language, 0);
      UpdatePage();
      ResetLockKeyState();
    }
  } else if (name == "btn_more_cand_pageup" && m_pMoreCand) {
    // Moves by one row: a grid 240 high with 4 rows moves by 60. The max keeps a grid that reports
    // no rows from causing a division by zero.
    m_pMoreCand->MoveUp(m_pMoreCand->GetPos().GetHeight() / std::max(1, m_pMoreCand->GetRows()));
  } else if (name == "btn_more_cand_pagedown" && m_pMoreCand) {
    m_pMoreCand->MoveDown(m_pMoreCand->GetPos().GetHeight() / std::max(1, m_pMoreCand->GetRows()));
  } else {
    OnRareTipClick(name);
  }
  // Reached after every branch, whatever the click did.
  HideHandinputPage();
}

// Opens the page with the keyboard choices, or, when it is already open, returns to the tab
// selected before it.
void CWindowIme::ToggleSwitchPage() {
  if (!m_pTabKeyboards) return;
  CUIControl* page = m_pTabKeyboards->GetCurSelItem();
  if (!page) {
    VEXA_ERROR("[WindowIme] GetCurSelItem returned NULL in NAME_BUTTON_SWITCH handler ");
    return;
  }
  if (page->GetName() == "keyboardSwitch") {
    m_pTabKeyboards->SelectItem(m_pTabKeyboards->GetLastSel(), false);
    return;
  }
  for (int i = 0; i < m_pTabKeyboards->GetCount(); ++i) {
    if (m_pTabKeyboards->GetItemAt(i)->GetName() == "keyboardSwitch") {
      m_pTabKeyboards->SelectItem(i, false);
    }
  }
  // The row was hidden with its page: its scroll range needs a layout pass.
  UpdateLayout();
  if (m_pSwitchContainer && m_pSwitchRight) {
    // The right arrow follows the scroll range both ways. The left one is only ever disabled here,
    // when the row stands at its start.
    m_pSwitchRight->SetEnabled(m_pSwitchContainer->CanPageDown());
  }
  if (m_pSwitchContainer && m_pSwitchLeft && !m_pSwitchContainer->CanPageUp()) {
    m_pSwitchLeft->SetEnabled(false);
  }
}

// Receives every click that OnClick did not match, so an unknown name has to pass without effect.
void CWindowIme::OnRareTipClick(const std::string& name) {
  auto* tip = static_cast<CUITabLayout*>(
      FindControl("page_rare_tip") ? FindControl("page_rare_tip")->GetInterface("TabLayout")
                                   : nullptr);
  if (!tip) return;
  if (name == "btn_rare_tip") {
    tip->SetVisible(true);
    tip->SelectItem(0);
  } else if (name == "btn_raretip_close") {
    tip->SetVisible(false);
  } else if (name == "btn_next_rare_tip") {
    tip->SelectItem(tip->GetCurSel() + 1);
  } else if (name == "btn_up_rare_tip") {
    tip->SelectItem(tip->GetCurSel() - 1);
  }
}

// Turns a key code in wParam into a full key stroke. The codes 0 and -1 stand for no key and are
// ignored.
void CWindowIme::OnInputChar(tagTNotifyUI& msg) {
  if (!m_pCallback) return;
  tagResult result;
  m_pCallback->get_results(result);
  const int code = static_cast<int>(msg.wParam);
  if (code == 0 || code == -1) return;
  // 222 is the key of the apostrophe in kSymbols. With nothing being composed it is dropped,
  // except in direct mode.
  if (code == 222 && result.composition.empty() && m_strCurMode != "kb_direct") return;
  // Placed after the checks, so an ignored code does not finish the handwriting.
  PrepareHandinputBeforeInputAction();
  KeyDown(code, 1);
  KeyUp(code, 1);
}

void CWindowIme::OnToastInput(tagTNotifyUI& msg) {
  if (!m_pImeCallback) return;
  const char ch = static_cast<char>(msg.wParam & 0xff);
  // In this mode the character is committed as text at once and does not pass through the key
  // handling.
  if (m_strCurMode == "invalid") {
    const char text[2] = {ch, '\0'};
    m_pImeCallback->Commit(text);
    m_bCommitted = true;
    return;
  }
  std::vector<int> keys;
  SymbolToVkey(ch, keys, IsNumpadMode(m_strCurMode));
  for (int k : keys) KeyDown(k, 1);
  // Released in reverse order, so Shift is held for the whole stroke: '!' presses 16 and 49, then
  // releases 49 and 16. A character without keys leaves both loops empty.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) KeyUp(*it, 1);
}

// Commits the text that wParam points to, after whatever is still being composed.
void CWindowIme::OnCommitPoint(tagTNotifyUI& msg) {
  if (!m_pCallback) return;
  PrepareHandinputBeforeInputAction();
  tagResult result;
  m_pCallback->get_results(result);
  // The first candidate is taken first, so that the composed text comes before the new text. The
  // clear below would otherwise discard it.
  if (!result.composition.empty()) SelectCand(0);
  if (m_pImeCallback) {
    if (const char* text = reinterpret_cast<const char*>(msg.wParam)) m_pImeCallback->Commit(text);
    m_bCommitted = true;
  }
  m_pCallback->clear();
  CUIControl* page = m_pTabKeyboards ? m_pTabKeyboards->GetCurSelItem() : nullptr;
  if (page && page->GetName() == "page_symbols") {
    CUIControl* lock = FindControl("btn_sym_lock");
    auto* option = lock ? static_cast<CUIOption*>(lock->GetInterface("Option")) : nullptr;
    // Without the lock selected, the symbol page closes after one symbol. If the lock button is
    // missing the page stays open.
    if (option && !option->IsSelected()) DoGoBack();
  }
  // Read again because the input was cleared since the first read; the display must not show the
  // old candidates.
  tagResult after;
  m_pCallback->get_results(after);
  UpdateUI(true, &after);
}

void CWindowIme::OnClearInput(tagTNotifyUI& msg) {
  (void)msg;
  if (!m_pCallback) return;
  tagResult result;
  m_pCallback->get_results(result);
  // Takes the first candidate before clearing, unless something was already committed, so that
  // pending input is not lost.
  if (!result.candidates.empty() && !m_bCommitted) SelectCand(0);
  m_pCallback->clear();
}

void CWindowIme::OnToastEvent(tagTNotifyUI& msg) {
  CUIControl* toast = FindControl("toast");
  // Hands the notification on to the toast's own handler, if it has one.
  if (toast && toast->OnNotify) toast->OnNotify(&msg);
}

void CWindowIme::OnButtonKeyDown(tagTNotifyUI& msg) {
  (void)msg;
  if (!m_pCallback) {
    VEXA_ERROR("[WindowIme] OnButtonKeyDown: m_pCallback is NULL ");
    return;
  }
  // Tone and vibration settings are read on each key press and not kept, so the feedback uses the
  // values valid at that moment. The two are switched independently.
  if (m_pCallback->get_config_bool(eInputConfigType::tone_enable)) {
    CUIApp::Tone(m_pCallback->get_config_int(eInputConfigType::tone_volume),
                 m_pCallback->get_config_int(eInputConfigType::tone_type),
                 m_pCallback->get_config_int(eInputConfigType::tone_millisecond));
  }
  if (m_pCallback->get_config_bool(eInputConfigType::vibrate_enable)) {
    CUIApp::Vibrate(m_pCallback->get_config_int(eInputConfigType::vibrate_shockproofness),
                    m_pCallback->get_config_int(eInputConfigType::vibrate_millisecond));
  }
}

bool CWindowIme::OnButtonPress(const tagTEventUI& event, void* extra) {
  const bool handled = WindowHandlerBase::OnButtonPress(event, extra);
  // Runs after the base class has handled the press and does not influence the returned value.
  SetLanguageListVisible(false, event.ptMouse);
  return handled;
}

// Only ever closes lists, whatever visible says: a press outside an open list dismisses it.
void CWindowIme::SetLanguageListVisible(bool visible, const tagPOINT& pt) {
  (void)visible;
  CUIControl* over = FindControl(pt);
  const std::string under = over ? over->GetName() : "";
  auto close = [&](const char* list_name, const char* opener) {
    CUIControl* list = FindList(list_name);
    // The opener is left out because its click toggles the list: closed here, the list would be
    // opened again by ToggleList. A press inside the list keeps it open so that its items can be
    // clicked.
    if (list && list->IsVisible() && !list->GetPos().PtInRect(pt) && under != opener) {
      list->SetVisible(false);
    }
  };
  close("list_menu", "btn_menu");
  if (m_pStatusWnd) m_pStatusWnd->SetLanguageListVisible(false);
  close("list_menu_mode", "btn_menu_voice_mode");
}

// Returns to the previous page in m_listPageHistory, whose last entry is the page being left. With
// 2, 5, 7 the 7 is dropped and page 5 is selected.
void CWindowIme::DoGoBack() {
  if (!m_pTabKeyboards) return;
  // With no earlier page, the page of the current input mode.
  if (m_listPageHistory.size() < 2) {
    m_listPageHistory.clear();
    m_pTabKeyboards->SelectItem(m_imeData.GetInputMode(), true);
    return;
  }
  m_listPageHistory.pop_back();
  const int target = m_listPageHistory.back();
  // A home page ends the way back, so the entries before it are dropped.
  if (m_pTabKeyboards->InHomepageIdx(target)) m_listPageHistory.clear();
  m_pTabKeyboards->SelectItem(target, true);
}

// Clears the engine and the display first and then leaves the more-candidates page, which has
// nothing left to offer.
void CWindowIme::DoResetInput() {
  if (m_pCallback) {
    m_pCallback->clear();
    UpdateUI(true, nullptr);
  }
  if (InMoreCandPage()) DoGoBack();
}
