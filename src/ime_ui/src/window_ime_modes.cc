// Modes on the soft keyboard: the switch buttons, changing the mode, the
// language list and the English word toggle.
#include "vexa/trace/trace.h"
#include "voice_process.h"
#include "window_ime.h"
#include "window_status.h"
#include "window_t9.h"

namespace {

// Ordered normal, pressed, selected; AddSwitchButton picks them by index.
constexpr const char* kDefaultImages[] = {"img/virtualkeyboard/kb_default.png",
                                          "img/virtualkeyboard/kb_default_press.png",
                                          "img/virtualkeyboard/kb_default_select.png"};

// Accepts "asr_languages" itself and names such as "asr_languages_x", but not "asr_languagesx".
// rfind with position 0 tests the start of the string only.
bool IsVoiceMode(const std::string& mode) {
  return mode == "asr_languages" || mode.rfind("asr_languages_", 0) == 0;
}

// Passes null through, so the result of a failed lookup can be handed in directly.
CUIOption* AsOption(CUIControl* c) {
  return c ? static_cast<CUIOption*>(c->GetInterface("Option")) : nullptr;
}

}  // namespace

// Needs a valid m_pSwitchContainer. The button's control name is the mode itself: OnSwitchBtnEvent
// reads it back on a click, and UpdateSwitchBtn compares it with the current mode.
CUIOption* CWindowIme::AddSwitchButton(const std::string& mode, const std::string& text,
                                       const std::string& icon) {
  auto* button = new CUIOption();
  m_pSwitchContainer->Add(button);
  button->SetStyle("switch");
  button->SetText(text.c_str());
  button->SetName(mode.c_str());
  button->OnNotify += MakeDelegate(this, &CWindowIme::OnSwitchBtnEvent);
  auto* top = new CUIOption();
  button->Add(top);
  top->SetStyle("switchtop");
  const std::string base = "img/virtualkeyboard/" + icon;
  // An icon named "abc" is looked up as abc.png, abc_press.png and abc_select.png. The last two
  // are optional and set only when they load. If the name is empty or the first image fails, the
  // whole default set is used.
  if (!icon.empty() && GetResourceMgr().AddImage((base + ".png").c_str())) {
    top->SetNormalImage((base + ".png").c_str());
    if (GetResourceMgr().AddImage((base + "_press.png").c_str())) {
      top->SetPushedImage((base + "_press.png").c_str());
      top->SetSelectedPushedImage((base + "_press.png").c_str());
    }
    if (GetResourceMgr().AddImage((base + "_select.png").c_str())) {
      top->SetSelectedImage((base + "_select.png").c_str());
    }
  } else {
    top->SetNormalImage(kDefaultImages[0]);
    top->SetPushedImage(kDefaultImages[1]);
    top->SetSelectedPushedImage(kDefaultImages[1]);
    top->SetSelectedImage(kDefaultImages[2]);
  }
  return button;
}

// Rebuilds the row from scratch, then brings the page, the status bar, the T9 window and the
// engine in line with the current mode.
void CWindowIme::InitSwitchBtn() {
  m_pSwitchContainer = FindCtl<CUITileLayout>("container_switchbtn", "TileLayout");
  if (!m_pSwitchContainer) return;
  m_pSwitchContainer->RemoveAll();
  std::vector<std::string> names = m_vecModes;
  // m_vecModes gives the order of the buttons; if it is empty, the modes follow the map's sorted
  // keys.
  if (names.empty()) {
    for (const auto& [mode, page] : m_mapPages) names.push_back(mode);
  }
  bool english = false;
  for (const std::string& mode : names) {
    auto it = m_mapPages.find(mode);
    // A listed mode without a page gets no button, and so kb_en_26key counts as present only if
    // its page exists.
    if (it == m_mapPages.end()) continue;
    AddSwitchButton(mode, it->second.name, it->second.icon);
    english = english || mode == "kb_en_26key";
  }
  CUIOption* word =
      m_pTabKeyboards ? AsOption(m_pTabKeyboards->FindSubControl("opt_word")) : nullptr;
  const bool have_english = !m_mapPages.empty() && english;
  // An English button is added even when the supported modes have none, so the row keeps a way to
  // reach English.
  if (!have_english) AddSwitchButton("kb_en_26key", "英文26键", "");
  if (word) {
    // Selected stands for letter mode, as in OnWordToggle. Without an English page the option is
    // fixed there and disabled. The silent change avoids running OnWordToggle, which would show
    // the toast and switch the engine.
    word->Selected(!have_english, false);
    word->SetEnabled(have_english);
  }
  m_pSwitchLeft = FindCtl<CUIButton>("btn_switch_left", "Button");
  m_pSwitchRight = FindCtl<CUIButton>("btn_switch_right", "Button");
  if (m_pSwitchLeft) {
    m_pSwitchLeft->OnNotify += MakeDelegate(this, &CWindowIme::OnSwitchBtnLeftEvent);
    // The row starts at its first page, so there is nothing to the left until ScrollSwitchRow has
    // paged down.
    m_pSwitchLeft->SetEnabled(false);
  }
  // The row's scroll range comes from a layout pass over the new buttons.
  UpdateLayout();
  if (m_pSwitchRight) {
    m_pSwitchRight->OnNotify += MakeDelegate(this, &CWindowIme::OnSwitchBtnRightEvent);
    m_pSwitchRight->SetEnabled(m_pSwitchContainer->CanPageDown());
  }
  UpdatePage();
  RedrawStatus();
  if (m_pT9Wnd) m_pT9Wnd->UpdateUi(tagResult());
  UpdateEngineInputMode(m_strCurMode, m_strCurLanguage, eModeFrom::from_ui);
}

// Filled on first use. While the page map is empty, as after a call without a callback, the next
// call asks again. The language map and the mode order are emptied first because they are filled
// in the same call.
const std::map<std::string, ModalPage>& CWindowIme::GetModeToPageList() {
  if (m_mapPages.empty() && m_pCallback) {
    m_mapLanguages.clear();
    m_vecModes.clear();
    m_pCallback->get_supported_modals(m_mapLanguages, m_mapPages, &m_vecModes);
  }
  return m_mapPages;
}

int CWindowIme::OnSwitchBtnEvent(void* param) {
  auto* msg = static_cast<tagTNotifyUI*>(param);
  if (!msg || msg->nType != DUI_MSGTYPE_CLICK || !msg->pSender) return 1;
  const std::string mode = msg->pSender->GetName();
  // A mode without listed languages uses "direct". With languages A and B, an answer of B picks B
  // and an empty answer picks A. With a single language that one is taken, whatever the callback
  // answered.
  std::string language = "direct";
  auto it = m_mapLanguages.find(mode);
  if (it != m_mapLanguages.end() && m_pCallback) {
    const std::string answer = m_pCallback->get_modelanguage(mode);
    if (!answer.empty() && it->second.size() >= 2) {
      language = answer;
    } else if (!it->second.empty()) {
      language = it->second.front().language;
    }
  }
  // A message with a timestamp counts as coming from the user interface, and one with 0 as coming
  // from the panel.
  const eModeFrom from = msg->dwTimestamp != 0 ? eModeFrom::from_ui : eModeFrom::from_panel;
  if (UpdateEngineInputMode(mode, language, from)) {
    UpdatePage();
  } else if (CUIWindow* window = msg->pSender->GetOwnWindow()) {
    if (CUIControl* tip = window->FindControl("error_tip")) {
      tip->SetVisible(true);
      window->SetTimer(tip, 1000);
    }
  }
  return 1;
}

int CWindowIme::OnSwitchBtnLeftEvent(void* param) { return ScrollSwitchRow(param, true); }
int CWindowIme::OnSwitchBtnRightEvent(void* param) { return ScrollSwitchRow(param, false); }

// Returns 0 only for a null message. Other notifications and clicks without a container return 1
// and scroll nothing.
int CWindowIme::ScrollSwitchRow(void* param, bool up) {
  auto* msg = static_cast<tagTNotifyUI*>(param);
  if (!msg) return 0;
  if (msg->nType != DUI_MSGTYPE_CLICK || !m_pSwitchContainer) return 1;
  if (up) {
    m_pSwitchContainer->PageUp();
  } else {
    m_pSwitchContainer->PageDown();
  }
  CUIButton* same = up ? m_pSwitchLeft : m_pSwitchRight;
  CUIButton* other = up ? m_pSwitchRight : m_pSwitchLeft;
  // The clicked side stays enabled while there is another page that way. The opposite side is
  // enabled without a check, since the page just left lies there.
  if (same)
    same->SetEnabled(up ? m_pSwitchContainer->CanPageUp() : m_pSwitchContainer->CanPageDown());
  if (other) other->SetEnabled(true);
  return 1;
}

// Selects the button whose name equals the current mode, without a notification. If no button
// matches, the selection stays as it was.
void CWindowIme::UpdateSwitchBtn() {
  if (!m_pSwitchContainer) return;
  for (int i = 0; i < m_pSwitchContainer->GetCount(); ++i) {
    CUIControl* button = m_pSwitchContainer->GetItemAt(i);
    if (button->GetName() != m_strCurMode) continue;
    if (CUIOption* option = AsOption(button)) option->Selected(true, false);
    return;
  }
}

// Voice modes go to VoiceProcess and all others to the callback. Without a callback even a voice
// mode gives false. The return value tells OnSwitchBtnEvent whether to change the page or show the
// tip.
bool CWindowIme::UpdateEngineInputMode(const std::string& mode, const std::string& language,
                                       eModeFrom from) {
  if (!m_pCallback) return false;
  bool ok = false;
  if (!IsVoiceMode(mode)) {
    ok = m_pCallback->set_mode(mode, language, from);
    // Releases the lock keys after a change of typing mode, so that a locked Shift does not carry
    // over. This happens whether or not set_mode succeeded.
    ResetLockKeyState();
  } else {
    ok = VoiceProcess::GetInstance()->ActiveMode(mode, language);
  }
  if (!ok) VEXA_TRACE("ime engine active(%s) failed! ", mode.c_str());
  return ok;
}

// Fills the page's language list for the current mode, then passes the selected index on to the
// menu text, the page's configuration and the status bar.
void CWindowIme::InitLanguageList() {
  auto it = m_mapLanguages.find(m_strCurMode);
  if (it == m_mapLanguages.end()) {
    TellStatusLanguages(0);
    return;
  }
  CUIControl* page = m_pTabKeyboards ? m_pTabKeyboards->GetCurSelItem() : nullptr;
  if (!page) {
    VEXA_ERROR("[WindowIme] InitLanguageList: GetCurSelItem returned NULL (m_pTabKeyboards) ");
    return;
  }
  CUIControl* menu = page->FindSubControl("btn_menu");
  // A page without a menu button offers no choice of language, so the status bar is given an empty
  // list too.
  if (!menu || !menu->GetInterface("Button")) {
    if (m_pStatusWnd) m_pStatusWnd->SetLanguageList({}, 0);
    return;
  }
  const std::vector<ModalItem>& languages = it->second;
  int selected = 0;
  CUIControl* found = page->FindSubControl("list_menu");
  if (auto* list = found ? static_cast<CListUI*>(found->GetInterface("List")) : nullptr) {
    const int n = static_cast<int>(languages.size());
    // Covers both the languages and the rows left from an earlier mode. With 3 languages and 5
    // rows, the last two rows are hidden; with 5 languages and 3 rows, two are added. An index
    // without a row is below n, so item is not null after the block below.
    for (int i = 0; i < std::max(n, list->GetCount()); ++i) {
      CUIControl* item = i < list->GetCount() ? list->GetItemAt(i) : nullptr;
      if (!item && i < n) {
        item = new CListLabelElementUI();
        list->Add(item);
        item->SetIndex(i);
      }
      if (i < n) item->SetText(languages[static_cast<size_t>(i)].name.c_str());
      item->SetVisible(i < n);
      // If the current language is not in the list, selected stays 0, the first entry.
      if (i < n && languages[static_cast<size_t>(i)].language == m_strCurLanguage) selected = i;
    }
    list->SelectItem(selected, false, false);
  }
  UpdateMuiltLanguagePage(selected);
  TellStatusLanguages(selected);
}

// A negative index counts as 0. An index past the languages sets neither the text nor the
// configuration, though a typing page still has its status redrawn.
void CWindowIme::UpdateMuiltLanguagePage(int index) {
  if (index < 0) index = 0;
  auto it = m_mapLanguages.find(m_strCurMode);
  const bool inside = it != m_mapLanguages.end() && index < static_cast<int>(it->second.size());
  CUIControl* page = m_pTabKeyboards ? m_pTabKeyboards->GetCurSelItem() : nullptr;
  if (inside && page) {
    if (CUIControl* text = page->FindSubControl("menu_text")) {
      text->SetText(it->second[static_cast<size_t>(index)].name.c_str());
    }
  }
  // Voice pages get the menu text and nothing more. The search finds the word anywhere in the
  // name, so it matches more names than IsVoiceMode does.
  if (m_strCurMode.find("asr_language") != std::string::npos) return;
  if (!page) {
    VEXA_ERROR(
        "[WindowIme] UpdateMuiltLanguagePage: GetCurSelItem returned NULL, skipping "
        "SetPageConfig ");
    return;
  }
  if (inside) {
    PageConfig::Instance().SetPageConfig(
        page, it->second[static_cast<size_t>(index)].language.c_str(), "multi_default");
  }
  RedrawStatus();
}

// Serves two kinds of list: list_menu_mode picks the voice mode, and the others pick a language
// for the current keyboard mode.
void CWindowIme::OnLangeuageItemClick(tagTNotifyUI& msg) {
  if (!msg.pSender) return;
  auto* list = static_cast<CListUI*>(msg.pSender->GetInterface("List"));
  if (!list) return;
  const int index = static_cast<int>(msg.wParam);
  if (msg.pSender->GetName() == "list_menu_mode") {
    CUIControl* chosen = list->GetItemAt(index);
    CUIControl* button = FindControl("btn_menu_voice_mode");
    // Voice input is stopped only when the choice really changes. It ends before the new selection
    // is made further down, so no voice tick runs under a mode the user did not start with.
    if (chosen && button && chosen->GetText() != button->GetText()) {
      shouldResetVoiceSwitchBtn();
      button->SetText(chosen->GetText().c_str());
    }
  } else {
    auto it = m_mapLanguages.find(m_strCurMode);
    const int i = index < 0 ? 0 : index;
    if (it != m_mapLanguages.end() && i < static_cast<int>(it->second.size()) && m_pCallback) {
      // Set before the calls below, since the engine and the page must receive the newly picked
      // language.
      m_strCurLanguage = it->second[static_cast<size_t>(i)].language;
      const eModeFrom from = msg.dwTimestamp != 0 ? eModeFrom::from_ui : eModeFrom::from_panel;
      UpdateEngineInputMode(m_strCurMode, m_strCurLanguage, from);
      UpdateMuiltLanguagePage(i);
    }
  }
  // The status bar's language window hands its picks here too: the list to
  // close and select is then the keyboard page's own.
  if (msg.pSender->GetOwnWindow() != this) list = OwnLanguageList();
  // OwnLanguageList may give no list, so both lines check the pointer again.
  if (list && list->IsVisibleSelf()) list->SetVisible(false);
  if (list) list->SelectItem(index, false, false);
  // A voice mode is not a language, so the status bar's selection and the forced show are left
  // alone.
  if (msg.pSender->GetName() == "list_menu_mode") return;
  if (m_pStatusWnd) m_pStatusWnd->SetLanguageSelectIndex(index);
  TryShowSoftKeyboardFromForceState();
}

// Clicking the item that is already selected changes no choice, so the open list is simply closed.
void CWindowIme::OnLangeuageItemReClick(tagTNotifyUI& msg) {
  if (!msg.pSender) return;
  const std::string& name = msg.pSender->GetName();
  if ((name == "list_menu" || name == "list_menu_mode") && msg.pSender->IsVisibleSelf()) {
    msg.pSender->SetVisible(false);
  }
}

void CWindowIme::OnWordToggle(CUIOption* option, bool selected) {
  if (!option || !m_pToastWord) return;
  // The layout runs first so that the positions read below are current.
  UpdateLayout();
  const CUIRect rc = option->GetPos();
  const CUIRect parent =
      m_pToastWord->GetParent() ? m_pToastWord->GetParent()->GetPos() : CUIRect();
  // Centres the toast over the option, in the parent's coordinates. With the option at left 100
  // and 60 wide, the parent at left 20 and a toast 80 wide, x is 100 - 20 + (60 - 80) / 2 = 70.
  const long x = rc.left - parent.left + (rc.GetWidth() - m_pToastWord->GetFixedWidth()) / 2;
  // Puts the toast's bottom edge on the option's top: with tops of 300 and 50 and a height of 40,
  // y is 210.
  const long y = rc.top - parent.top - m_pToastWord->GetFixedHeight();
  m_pToastWord->SetFixedXYCurrent(tagPOINT{x, y});
  if (m_pToastWordText) m_pToastWordText->SetText(selected ? "字母模式" : "单词模式");
  m_pToastWord->SetVisible(true);
  // Letter mode uses the language "direct" and word mode "en_us".
  m_strCurLanguage = selected ? "direct" : "en_us";
  UpdateEngineInputMode(m_strCurMode, m_strCurLanguage, eModeFrom::from_ui);
  // OnWordToastEvent hides the toast when this timer fires and then kills it.
  SetTimer(m_pToastWord, 2000);
}

// Acts only while the soft keyboard's flag is off and the status bar is on screen. The forced
// state then decides both ways: 0 hides the window and any other value shows it.
void CWindowIme::TryShowSoftKeyboardFromForceState() {
  if (m_bSoftKeyboardVisible || !m_pStatusWnd || !m_pStatusWnd->IsShow() || !m_pCallback) return;
  // The window's own show: the visible flag stays the panel's.
  WindowHandlerBase::Show(m_pCallback->get_state(eInputState::virtualkeyboard_show_force) != 0);
}
