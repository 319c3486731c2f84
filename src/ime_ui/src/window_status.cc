// The status bar: buttons, state clicks and the settings program.
#include "window_status.h"

#include "vexa/trace/trace.h"
#include "window_ime.h"
#include "window_mode_switch.h"

namespace {

// Vis and Ena accept null, so the code that redraws the bar need not test each button pointer
// before use.
void Vis(CUIControl* c, bool visible) {
  if (c) c->SetVisible(visible);
}
void Ena(CUIControl* c, bool enabled) {
  if (c) c->SetEnabled(enabled);
}

}  // namespace

// The high bits of the lead byte give the length: 0xE4 masked with 0xF0 is 0xE0, so that character
// takes 3 bytes. ASCII and a stray continuation byte fall through all the tests and count as 1.
std::string FirstUtf8Char(const std::string& text) {
  if (text.empty()) return "";
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t n = 1;
  if ((lead & 0xE0) == 0xC0) {
    n = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
  }
  // Text cut off inside a character is returned as far as it goes: a lead byte that asks for 3
  // bytes in a 2-byte text gives 2.
  return text.substr(0, std::min(n, text.size()));
}

DUI_BEGIN_MESSAGE_MAP(CWindowStatus, WindowHandlerBase)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_cn", OnCnClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_en", OnEnClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_fo", OnFoClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_cn_sym", OnCnSymClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_en_sym", OnEnSymClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_full_sym", OnFullSymClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_half_sym", OnHalfSymClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_mode", OnModeClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_keybord", OnKeybordClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_voice", OnVoiceClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_set", OnSetClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_jian", OnJianClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_fan", OnFanClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_language", OnLanguageClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, "btn_symbol", OnSymbolClick)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_SELECTCHANGED, "btn_mode", OnOptionSelectChanged)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_SELECTCHANGED, "btn_language", OnOptionSelectChanged)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_SELECTCHANGED, "btn_keybord", OnOptionSelectChanged)
DUI_ON_MSGTYPE(DUI_MSGTYPE_MOUSEENTER, OnMouseMoveNotify)
DUI_ON_MSGTYPE(DUI_MSGTYPE_MOUSELEAVE, OnMouseLeave)
DUI_END_MESSAGE_MAP()

CWindowStatus::CWindowStatus(CWindowIme* ime)
    : WindowHandlerBase(ime ? ime->GetImeNotify() : nullptr, ime), m_pIme(ime) {
  // Hiding the bar closes its pop-ups; showing it refreshes it.
  OnShow += MakeDelegate(this, &CWindowStatus::OnParentShowEvent);
  SetMovable(true);  // the user drags it by its background
  // The watcher gets this object as a plain pointer, so the registration must not outlive it; the
  // destructor removes it under the same key.
  WatchPresses(this, [](void* self, CUIWindow* window, const tagPOINT& pt) {
    static_cast<CWindowStatus*>(self)->OnPressAnywhere(window, pt);
  });
}

CWindowStatus::~CWindowStatus() {
  // Presses are unwatched first, so none can arrive while the pop-ups go. The pop-ups are then
  // freed here, while the bar they hold a pointer to is still whole.
  UnwatchPresses(this);
  m_pTip.reset();
  m_pLanguage.reset();
  m_pModeSwitch.reset();
}

CUICallback* CWindowStatus::Callback() const { return m_pIme ? m_pIme->GetCallback() : nullptr; }

// Without a callback every state reads as 0, so callers see it as switched off.
int CWindowStatus::State(eInputState state) const {
  CUICallback* cb = Callback();
  return cb ? cb->get_state(state) : 0;
}

void CWindowStatus::FindControls() {
  m_pBtnA = FindCtl<CUIButton>("btn_a", "Button");
  m_pBtnCn = FindCtl<CUIButton>("btn_cn", "Button");
  m_pBtnEn = FindCtl<CUIButton>("btn_en", "Button");
  m_pBtnFo = FindCtl<CUIButton>("btn_fo", "Button");
  m_pBtnCnSym = FindCtl<CUIButton>("btn_cn_sym", "Button");
  m_pBtnEnSym = FindCtl<CUIButton>("btn_en_sym", "Button");
  m_pBtnFullSym = FindCtl<CUIButton>("btn_full_sym", "Button");
  m_pBtnHalfSym = FindCtl<CUIButton>("btn_half_sym", "Button");
  m_pBtnMode = FindCtl<CUIOption>("btn_mode", "Option");
  m_pBtnLanguage = FindCtl<CUIOption>("btn_language", "Option");
  m_pBtnKeybord = FindCtl<CUIOption>("btn_keybord", "Option");
  m_pBtnVoice = FindCtl<CUIOption>("btn_voice", "Option");
  m_pBtnSet = FindCtl<CUIButton>("btn_set", "Button");
  m_pBtnJian = FindCtl<CUIButton>("btn_jian", "Button");
  m_pBtnFan = FindCtl<CUIButton>("btn_fan", "Button");
  m_pBtnSymbol = FindCtl<CUIButton>("btn_symbol", "Button");
}

void CWindowStatus::CreatePopups() {
  // The reset comes before make_unique because a plain assignment would build the new window while
  // the old one still exists. The same holds for the language window and the tip below.
  m_pModeSwitch.reset();
  // The pop-up gets OnModeClick as its way to close, so a pick inside it takes the same path as a
  // click on the mode button and the button's look stays in step.
  m_pModeSwitch = std::make_unique<CWindowModeSwitch>(
      m_pIme, this, [this](tagTNotifyUI& msg) { OnModeClick(msg); });
  m_pModeSwitch->Create();
  m_pLanguage.reset();
  m_pLanguage = std::make_unique<CWindowLanguage>(m_pIme, this);
  m_pLanguage->Create();
  // Open, they close on a press anywhere outside them (OnPressAnywhere).
  m_pModeSwitch->SetPressOutsideWatched(true);
  m_pLanguage->SetPressOutsideWatched(true);
  m_pTip.reset();
  // The tip is created unless a callback answers 0 for it. In that case m_pTip stays null, and the
  // code that uses the tip checks for that.
  if (!Callback() || State(eInputState::tooltip_wnd_show) != 0) {
    m_pTip = std::make_unique<CWindowTip>(m_pIme);
    m_pTip->Create();
  }
}

void CWindowStatus::InitWindow() {
  // The controls must be found before anything is drawn into them. UpdateUI returns early when the
  // window is not yet marked as created or has no callback, so the size is worked out separately
  // afterwards.
  FindControls();
  CreatePopups();
  UpdateUI();
  CalcAndResizeWindow();
}

int CWindowStatus::OnCreate(CUIRender* render) {
  const int created = WindowHandlerBase::OnCreate(render);
  // Created now, the bar shows the buttons of the current state and takes
  // their size: the front-end places it from its real size, before it first
  // shows, and never has to move it again when it shows.
  UpdateUI();
  return created;
}

// Pulls the whole state from the callback and sets every button that depends on it, so it can be
// called after any change without knowing what changed. The resize stands last because showing and
// hiding buttons changes the width the bar needs.
void CWindowStatus::UpdateUI() {
  CUICallback* cb = Callback();
  if (!m_bCreated || !GetRoot() || !cb) return;
  UpdateInputLanguage(cb->get_state(eInputState::language),
                      cb->get_state(eInputState::language_switchable) != 0);
  UpdateModeIcon();
  const bool chinese = cb->get_state(eInputState::chinese_punctuation) != 0;
  ShowPunctuation(chinese);
  const bool punct_switch = cb->get_state(eInputState::punctuation_switch_enabled) != 0;
  Ena(m_pBtnCnSym, punct_switch);
  Ena(m_pBtnEnSym, punct_switch);
  ShowWidthFromState();
  ShowCharacters(cb->get_state(eInputState::tradition) != 0);
  const bool trad_switch = cb->get_state(eInputState::tradition_switch_enabled) != 0;
  Ena(m_pBtnJian, trad_switch);
  Ena(m_pBtnFan, trad_switch);
  // This acts on a nonzero answer alone; with 0 the button keeps the visibility it already has.
  if (cb->get_state(eInputState::configurer_available) != 0) Vis(m_pBtnSet, true);
  if (m_pModeSwitch) m_pModeSwitch->UpdateUI();
  Vis(m_pBtnSymbol, cb->get_state(eInputState::symbol_btn_show) != 0);
  Vis(m_pBtnKeybord, cb->get_state(eInputState::virtualkeyboard_btn_show) != 0);
  // m_pIme is itself the soft keyboard window, so its visibility decides whether the keyboard
  // button looks pressed.
  if (m_pBtnKeybord) m_pBtnKeybord->Selected(m_pIme && m_pIme->IsShow(), false);
  CalcAndResizeWindow();
}

void CWindowStatus::UpdateInputLanguage(int language, bool switchable) {
  // Caps Lock overrides the language: btn_a stands in for the three language buttons until a later
  // update finds it off.
  if (State(eInputState::capslock) != 0) {
    Vis(m_pBtnA, true);
    Vis(m_pBtnCn, false);
    Vis(m_pBtnEn, false);
    Vis(m_pBtnFo, false);
    return;
  }
  Vis(m_pBtnA, false);
  // An unknown value is logged and leaves the three buttons as they were. Of the known ones, 1
  // shows btn_cn, 0 shows btn_en and 2 shows btn_fo, so exactly one of them is on.
  if (language < 0 || language > 2) {
    VEXA_TRACE("error input status %d", language);
    return;
  }
  Vis(m_pBtnCn, language == 1);
  Vis(m_pBtnEn, language == 0);
  Vis(m_pBtnFo, language == 2);
  for (CUIButton* b : {m_pBtnCn, m_pBtnEn, m_pBtnFo}) Ena(b, switchable);
}

void CWindowStatus::UpdateModeIcon() {
  if (!m_pIme || !m_pBtnMode) return;
  // These general images remain in use when the current mode has no page or its own icons cannot
  // be loaded.
  std::string normal = "img/status/Mode.png", hot = "img/status/Mode_Hover.png",
              pushed = "img/status/Mode_Click.png";
  std::string mode, language;
  if (CUICallback* cb = Callback()) cb->get_current_mode(mode, language);
  const std::map<std::string, ModalPage> pages = m_pIme->GetModeToPageList();
  auto it = pages.find(mode);
  if (it != pages.end()) {
    const std::string icon_normal = "img/status/" + it->second.icon + ".png";
    const std::string icon_hot = "img/status/" + it->second.icon + "_select.png";
    // Both images have to load before either is used, so the button never mixes a mode's icon with
    // the general one. An icon called "abc" needs img/status/abc.png and
    // img/status/abc_select.png; the second serves for hover, pressed and selected alike.
    if (GetResourceMgr().GetImage(icon_normal.c_str(), true) &&
        GetResourceMgr().GetImage(icon_hot.c_str(), true)) {
      normal = icon_normal;
      hot = pushed = icon_hot;
    }
  }
  m_pBtnMode->SetNormalImage(normal.c_str());
  m_pBtnMode->SetHotImage(hot.c_str());
  m_pBtnMode->SetPushedImage(pushed.c_str());
  m_pBtnMode->SetSelectedImage(pushed.c_str());
  m_pBtnMode->Invalidate();
}

void CWindowStatus::ShowPunctuation(bool chinese) {
  Vis(m_pBtnCnSym, chinese);
  Vis(m_pBtnEnSym, !chinese);
}

void CWindowStatus::ShowWidthFromState() {
  // The state is read back here instead of being passed in, so after a click the bar shows what
  // the callback has settled on, even if it did not take the change.
  const bool full = State(eInputState::fullshape) != 0;
  Vis(m_pBtnFullSym, full);
  Vis(m_pBtnHalfSym, !full);
}

void CWindowStatus::ShowCharacters(bool tradition) {
  // When the callback turns this pair off, both buttons hide whatever the character set is;
  // otherwise exactly one of them shows.
  const bool shown = State(eInputState::fan_jian_btn_show) != 0;
  Vis(m_pBtnJian, !tradition && shown);
  Vis(m_pBtnFan, tradition && shown);
}

// ---- State buttons

void CWindowStatus::SetLanguage(int language) {
  if (!m_pIme) return;
  CUICallback* cb = Callback();
  if (!cb) return;
  cb->set_state(eInputState::language, language);
  // The panel decides the resulting language; the window set redraws every
  // window, this one included.
  m_pIme->UpdatePage();
}

// The numbers passed by these three handlers are the ones UpdateInputLanguage compares with, so
// the two places must change together.
void CWindowStatus::OnCnClick(tagTNotifyUI&) { SetLanguage(1); }
void CWindowStatus::OnEnClick(tagTNotifyUI&) { SetLanguage(0); }
void CWindowStatus::OnFoClick(tagTNotifyUI&) { SetLanguage(2); }

// The visible button stands for the current state, so a click on it asks for the opposite one:
// btn_cn_sym is up while Chinese punctuation is on, and clicking it writes 0. The width and
// character buttons below work the same way.
void CWindowStatus::OnCnSymClick(tagTNotifyUI&) {
  if (!m_pIme) return;
  if (CUICallback* cb = Callback()) cb->set_state(eInputState::chinese_punctuation, 0);
  // The bar is redrawn from the value just requested, not from a fresh read; the next UpdateUI
  // brings it back to the callback's answer.
  ShowPunctuation(false);
}

void CWindowStatus::OnEnSymClick(tagTNotifyUI&) {
  if (!m_pIme) return;
  if (CUICallback* cb = Callback()) cb->set_state(eInputState::chinese_punctuation, 1);
  ShowPunctuation(true);
}

void CWindowStatus::OnFullSymClick(tagTNotifyUI&) {
  if (!m_pIme) return;
  if (CUICallback* cb = Callback()) cb->set_state(eInputState::fullshape, 0);
  ShowWidthFromState();
}

void CWindowStatus::OnHalfSymClick(tagTNotifyUI&) {
  if (!m_pIme) return;
  if (CUICallback* cb = Callback()) cb->set_state(eInputState::fullshape, 1);
  ShowWidthFromState();
}

// btn_jian shows while tradition is 0, so its click switches to traditional characters and btn_fan
// takes its place.
void CWindowStatus::OnJianClick(tagTNotifyUI&) {
  if (!m_pIme) return;
  if (CUICallback* cb = Callback()) cb->set_state(eInputState::tradition, 1);
  ShowCharacters(true);
}

void CWindowStatus::OnFanClick(tagTNotifyUI&) {
  if (!m_pIme) return;
  if (CUICallback* cb = Callback()) cb->set_state(eInputState::tradition, 0);
  ShowCharacters(false);
}

void CWindowStatus::OnSymbolClick(tagTNotifyUI&) {
  if (!m_pIme) return;
  m_pIme->Show("status_symbol", !m_pIme->IsWindowShow("status_symbol"));
}

void CWindowStatus::OnKeybordClick(tagTNotifyUI&) {
  if (!m_pIme) return;
  m_pIme->Show("softkeyboard", !m_pIme->IsShow());
  // Visibility is read again after the call, so the button follows what the keyboard window really
  // did.
  if (m_pBtnKeybord) m_pBtnKeybord->Selected(m_pIme->IsShow(), false);
}

void CWindowStatus::OnVoiceClick(tagTNotifyUI&) {}

// A clicked option flips its own selection after its click notification,
// whose handler has already selected it to match its window: the mode,
// language and keyboard buttons show what their window does.
void CWindowStatus::OnOptionSelectChanged(tagTNotifyUI& msg) {
  // The three options compared below take their selection from their window again; a sender that
  // is none of them is left alone.
  if (msg.pSender == nullptr) return;
  if (msg.pSender == m_pBtnMode) {
    m_pBtnMode->Selected(m_pModeSwitch && m_pModeSwitch->IsShow(), false);
  } else if (msg.pSender == m_pBtnLanguage) {
    m_pBtnLanguage->Selected(m_pLanguage && m_pLanguage->IsShow(), false);
  } else if (msg.pSender == m_pBtnKeybord) {
    m_pBtnKeybord->Selected(m_pIme && m_pIme->IsShow(), false);
  }
}

void CWindowStatus::OnSetClick(tagTNotifyUI&) {
  std::string program, parameters;
  if (CUICallback* cb = Callback()) cb->get_config_path(program, parameters);
  // Both strings must be filled for a launch. The bar hides in either case, and hiding it also
  // closes its pop-ups through OnParentShowEvent.
  if (!program.empty() && !parameters.empty()) {
    const pid_t pid = m_launcher.Launch(program, parameters);
    (void)pid;  // refusals and failures are logged by the launcher
  }
  Show(false);
}
