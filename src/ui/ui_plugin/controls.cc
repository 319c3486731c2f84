/*
 * Implements the controls of an on-screen keyboard: the keys, the strip of choices a long press
 * opens, and the factory that makes them by name. A key handles its presses and timers in
 * OnBottomEvent() and its click in OnNotifyEvent(), and reports through the window's SendNotify().
 * A long press sends NOTIFY_IME_TOAST to show, place and preselect the strip, moves change the
 * choice, and the release takes it. CUIToast answers that release by writing into the key's
 * m_bClickConsumed, which keeps the click from also entering the key's own character.
 */
#include "controls.h"

#include <cstring>

#include "handinput.h"
#include "vexa/trace/trace.h"
#include "vexa/ui/ui_window.h"
#include "vexa/utility/strings.h"

namespace {

// A null a matches nothing; b must not be null.
bool Is(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

tagTEventUI* AsEvent(void* p) { return static_cast<tagTEventUI*>(p); }

// The code points of a UTF-8 text. A byte that starts no valid sequence
// stands for itself, so nothing is read past the end.
std::vector<uint32_t> DecodeUtf8(const std::string& text) {
  std::vector<uint32_t> out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    const size_t len = c < 0x80         ? 1
                       : (c >> 5) == 6  ? 2
                       : (c >> 4) == 14 ? 3
                       : (c >> 3) == 30 ? 4
                                        : 0;
    bool valid = len > 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) valid = (s[i + k] & 0xc0) == 0x80;
    if (!valid) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload, and each further byte adds six bits. For E4 BD A0
    // len is 3 and the mask 0x0f: 4, then 0x13d, then 0x4f60.
    uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
    // Four bytes can hold values up to 0x1fffff, past the last Unicode code point, so anything
    // above that becomes the replacement character.
    out.push_back(cp > 0x10ffff ? 0xfffd : cp);
    i += len;
  }
  return out;
}

// Reports a press on a control with a window.
int ReportPress(CUIControl* self, void* param) {
  tagTEventUI* e = AsEvent(param);
  if (e && e->Type == UIEVENT_BUTTONDOWN && e->pSender == self && self->GetOwnWindow()) {
    self->GetOwnWindow()->SendNotify(self, NOTIFY_IME_BUTTON_DOWN, 0, 0);
  }
  return 1;
}

}  // namespace

// ---- Bases

void CUIOptionBase::Init() {
  OnEvent += MakeDelegate(this, &CUIOptionBase::OnBottomEvent);
  CUIControl::Init();
}

int CUIOptionBase::OnBottomEvent(void* event) { return ReportPress(this, event); }

void CUIButtonBase::Init() {
  OnEvent += MakeDelegate(this, &CUIButtonBase::OnBottomEvent);
  CUIControl::Init();
}

int CUIButtonBase::OnBottomEvent(void* event) { return ReportPress(this, event); }

void CUICustomKey::Init() {
  // The base adds the press report, so a custom key sends a notification when pressed and another
  // when clicked.
  CUIOptionBase::Init();
  OnClick += MakeDelegate(this, &CUICustomKey::OnCustomKeyClick);
}

bool CUICustomKey::OnCustomKeyClick(void* param) {
  (void)param;
  if (GetOwnWindow()) GetOwnWindow()->SendNotify(this, NOTIFY_IME_CUSTOM_KEY_CLICK, 0, 0);
  return true;
}

// ---- Key button

void CUIButtonKey::SetOwnWindow(CUIWindow* window, CUIControl* parent, bool init) {
  // The inner labels are made once, on the first call that has a window and is not an init call.
  // Until then they are null, which is why the methods below test them.
  CUIControl::SetOwnWindow(window, parent, init);
  if (!window || init) return;
  if (!m_pTop) {
    m_pTop = new CUILabel();
    m_pTop->SetOwnWindow(window, parent, false);
    // With the mouse off, the key itself stays the sender of presses and clicks; OnBottomEvent()
    // and OnNotifyEvent() ignore those of another sender.
    m_pTop->SetMouseEnabled(false);
    m_pTop->SetAttribute("align", "center");
  }
  if (!m_pText) {
    m_pText = new CUIOption();
    m_pText->SetOwnWindow(window, parent, false);
    m_pText->Add(m_pTop);
    m_pText->SetMouseEnabled(false);
    // The key's main text is centred on the key.
    m_pText->SetAttribute("align", "center");
    Add(m_pText);
  }
  // The style comes after the labels are made, since SetAttribute() passes text and font settings
  // to them and would skip a missing one.
  if (m_bSymbol) SetStyle("sym_key_button");
}

void CUIButtonKey::Init() {
  CUIOptionBase::Init();
  OnEvent += MakeDelegate(this, &CUIButtonKey::OnBottomEvent);
  OnNotify += MakeDelegate(this, &CUIButtonKey::OnNotifyEvent);
}

// The inner text is selected along with the key, because selectedtextcolor is set on the text. Its
// answer is returned in place of the key's own if it exists.
bool CUIButtonKey::Selected(bool selected, bool notify) {
  const bool own = CUIOption::Selected(selected, notify);
  return m_pText ? m_pText->Selected(selected, notify) : own;
}

void CUIButtonKey::SetPos(const CUIRect& rc, bool need_invalidate) {
  CUIOptionBase::SetPos(rc, need_invalidate);
  // The inner labels cover the key; the top label its upper third.
  if (m_pText) m_pText->SetPos(rc, need_invalidate);
  if (m_pTop)
    m_pTop->SetPos(CUIRect(rc.left, rc.top, rc.right, rc.top + rc.GetHeight() / 3),
                   need_invalidate);
  if (m_pCorners) m_pCorners->SetPos(rc, need_invalidate);
}

// Runs when SetAttribute() meets "endxmlstyle". What the key holds at that moment is what the
// value "default" brings back later for the texts, the toast and the engine code.
void CUIButtonKey::SetDefaultConfig() {
  m_strDefaultText = m_pText ? m_pText->GetText() : "";
  m_strDefaultTop = m_pTop ? m_pTop->GetText() : "";
  m_strDefaultToast = m_strToast;
  m_nDefaultEngineCode = m_nEngineCode;
}

void CUIButtonKey::SetTopTextStyle(const char* style) {
  if (m_pTop) m_pTop->SetStyle(style);
}

void CUIButtonKey::SetTopText(const char* text) {
  if (!m_pTop) return;
  SetLRTBVisible(false);
  m_pTop->SetText(text);
}

void CUIButtonKey::SetBottomAttribute(const char* name, const char* value) {
  if (!m_pText) return;
  SetLRTBVisible(false);
  m_pText->SetAttribute(name, Is(value, "default") ? m_strDefaultText.c_str() : value);
}

// The main text and the corner grid exclude each other: showing one hides the other. The grid is
// made when first shown, so a key that never gets a corner text has none.
void CUIButtonKey::SetLRTBVisible(bool visible) {
  if (m_pText) m_pText->SetVisible(!visible);
  if (visible && !m_pCorners) {
    m_pCorners = new CUITileLayout();
    m_pCorners->SetOwnWindow(GetOwnWindow(), GetParent(), false);
    m_pCorners->SetColumns(2);
    m_pCorners->SetRows(2);
    m_pCorners->SetVisible(false);
    m_pCorners->SetMouseEnabled(false);
    m_pCorners->SetInset(CUIRect(20, 20, 20, 20));
    Add(m_pCorners);
  }
  if (m_pCorners) m_pCorners->SetVisible(visible);
}

void CUIButtonKey::SetCorner(CUILabel*& label, const char* style, const char* text) {
  // This has to come first: it makes m_pCorners, to which a new label is added below.
  SetLRTBVisible(true);
  // label refers to the caller's member, so the new control is kept there and later calls change
  // only its text; the style is applied once.
  if (!label) {
    label = new CUILabel();
    label->SetOwnWindow(GetOwnWindow(), GetParent(), false);
    m_pCorners->Add(label);
    label->SetAttribute("style", style);
  }
  label->SetText(text);
}

void CUIButtonKey::SetAttribute(const char* name, const char* value) {
  const char* v = value ? value : "";
  // Only a value that is "&quot" as a whole, without a semicolon, becomes a quotation mark. A null
  // value counts as empty.
  const std::string copy = std::strcmp(v, "&quot") == 0 ? "\"" : v;
  if (Is(name, "toptextstyle")) {
    SetTopTextStyle(copy.c_str());
  } else if (Is(name, "toptext")) {
    if (m_pTop) SetTopText(copy == "default" ? m_strDefaultTop.c_str() : copy.c_str());
  } else if (Is(name, "toasttext")) {
    m_strToast = copy == "default" ? m_strDefaultToast : copy;
  } else if (Is(name, "lbottomtext")) {
    SetLBottomText(copy.c_str());
  } else if (Is(name, "ltoptext")) {
    SetLTopText(copy.c_str());
  } else if (Is(name, "rbottomtext")) {
    SetRBottomText(copy.c_str());
  } else if (Is(name, "rtoptext")) {
    SetRTopText(copy.c_str());
  } else if (Is(name, "endxmlstyle")) {
    SetDefaultConfig();
  } else if (Is(name, "text") || Is(name, "textid") || Is(name, "font") || Is(name, "fonts") ||
             Is(name, "textcolor") || Is(name, "selectedtextcolor") || Is(name, "textpadding")) {
    SetBottomAttribute(name, v);
  } else if (Is(name, "enginecode")) {
    m_nEngineCode =
        copy == "default" ? m_nDefaultEngineCode : static_cast<int>(ParseColorString(copy.c_str()));
  } else if (Is(name, "assic")) {
    SetAssicCode(value);
  } else if (Is(name, "name")) {
    SetName(v);
  } else {
    CUIOptionBase::SetAttribute(name, value);
  }
}

// A click sends at most one notification. The engine code comes before the ASCII code and that
// before the main text, with 0 and -1 meaning not set: a key with engine code 8 and a text sends
// only the 8.
int CUIButtonKey::OnNotifyEvent(void* param) {
  auto* msg = static_cast<tagTNotifyUI*>(param);
  if (!msg) return 0;
  CUIWindow* window = GetOwnWindow();
  if (msg->nType != DUI_MSGTYPE_CLICK || msg->pSender != this || !window) return 1;
  // The toast has already committed a choice for this press. The mark is cleared here, so it
  // swallows one click and the next one counts again.
  if (m_bClickConsumed) {
    m_bClickConsumed = false;
  } else if (m_nEngineCode != 0 && m_nEngineCode != -1) {
    window->SendNotify(this, NOTIFY_IME_INPUT_CHAR,
                       static_cast<WPARAM>(static_cast<LPARAM>(m_nEngineCode)), 0);
  } else if (m_nAssic != 0 && m_nAssic != -1) {
    window->SendNotify(this, NOTIFY_IME_INPUT_ASCII,
                       static_cast<WPARAM>(static_cast<LPARAM>(m_nAssic)), 0);
  } else if (m_pText && !m_pText->GetText().empty()) {
    const std::string text = m_pText->GetText();
    // The pointer is good only until this block ends, so a receiver that needs the text for longer
    // has to copy it.
    window->SendNotify(this, NOTIFY_IME_COMMIT_TEXT, reinterpret_cast<WPARAM>(text.c_str()), 0);
  }
  return 1;
}

void CUIButtonKey::OnTimerTick(int id) {
  CUIWindow* window = GetOwnWindow();
  VEXA_TRACE("UIEVENT_TIMER m_nIdTimer = %d, m_nIdTimerInput = %d, eventTimer = %d ", m_nIdTimer,
             m_nIdTimerInput, id);
  // Remembered because m_nIdTimer is reset before id is compared with it.
  const int long_press = m_nIdTimer;
  if (m_nIdTimer > 0) window->KillTimer(this, m_nIdTimer);  // the long press fires once
  m_nIdTimer = -1;
  // A release does not kill the long-press timer, so its tick may come with the key already up. In
  // that case it only clears the timer and shows nothing.
  const bool pressed = (GetButtonState() & UISTATE_PUSHED) != 0;
  if (id == long_press) {
    if (pressed && !m_strToast.empty()) {
      CUIRect rc = GetPos();
      tagPOINT centre{rc.left + rc.GetWidth() / 2, rc.top + rc.GetHeight() / 2};
      // The order matters: the text makes the options, placing the strip needs their number and
      // width, and the selection compares the point with their positions. The key's centre serves
      // as the first point until the pointer moves.
      window->SendNotify(this, NOTIFY_IME_TOAST, 2, reinterpret_cast<LPARAM>(m_strToast.c_str()));
      window->SendNotify(this, NOTIFY_IME_TOAST, 4, reinterpret_cast<LPARAM>(&rc));
      window->SendNotify(this, NOTIFY_IME_TOAST, 3, reinterpret_cast<LPARAM>(&centre));
      m_bToastShown = true;
    }
    // Engine code 8 repeats while the key is held: the long press starts a second timer with the
    // shorter interval of 60, and each of its ticks sends the code again until the release kills
    // it.
    if (pressed && m_nEngineCode == 8) m_nIdTimerInput = window->SetTimer(this, 60);
  } else if (id == m_nIdTimerInput && pressed && m_nEngineCode == 8) {
    window->SendNotify(this, NOTIFY_IME_INPUT_CHAR, 8, 0);
  }
}

int CUIButtonKey::OnBottomEvent(void* param) {
  tagTEventUI* e = AsEvent(param);
  CUIWindow* window = GetOwnWindow();
  if (!e || e->pSender != this || !window) return 1;
  switch (e->Type) {
    case UIEVENT_BUTTONDOWN:
      // Only a key with a toast text or the repeating engine code 8 needs the long-press timer.
      if (m_strToast.empty() && m_nEngineCode != 8) break;
      // Only one id is stored, so a timer left from an earlier press has to be killed before its
      // id is overwritten.
      if (m_nIdTimer > 0) {
        VEXA_TRACE("kill timer = %d ", m_nIdTimer);
        window->KillTimer(this, m_nIdTimer);
      }
      m_nIdTimer = window->SetTimer(this, 500);
      VEXA_TRACE("set timer = %d ", m_nIdTimer);
      m_ptLastMouse = e->ptMouse;
      break;
    case UIEVENT_TIMER:
      OnTimerTick(static_cast<int>(e->wParam));
      break;
    case UIEVENT_MOUSEMOVE:
      if (m_bToastShown && !m_strToast.empty()) {
        window->SendNotify(this, NOTIFY_IME_TOAST, 3, reinterpret_cast<LPARAM>(&e->ptMouse));
      }
      break;
    case UIEVENT_BUTTONUP:
      // Sent on each release, whether or not a toast was shown. The toast writes its answer
      // through the pointer; with none visible that is false, which also clears a mark left from
      // before.
      window->SendNotify(this, NOTIFY_IME_TOAST, 1, reinterpret_cast<LPARAM>(&m_bClickConsumed));
      m_bToastShown = false;
      if (m_nIdTimerInput > 0) {
        window->KillTimer(this, m_nIdTimerInput);
        m_nIdTimerInput = -1;
      }
      break;
    default:
      break;
  }
  return 1;
}

// ---- Toast

void* CUIToast::GetInterface(const char* name) {
  return Is(name, "Toast") ? this : CUIHorizontalLayout::GetInterface(name);
}

void CUIToast::Init() { OnNotify += MakeDelegate(this, &CUIToast::OnNotifyAction); }

// wParam picks the step and thereby what lParam points to: a bool for 1, a text for 2, a point for
// 3 and the key's rectangle for 4. A null pointer is skipped, though step 1 still hides the toast.
int CUIToast::OnNotifyAction(void* param) {
  auto* msg = static_cast<tagTNotifyUI*>(param);
  if (!msg || msg->nType != NOTIFY_IME_TOAST) return 1;
  switch (msg->wParam) {
    case 1:
      // The choice is taken before HideToast(), because ClickToastSelected() answers 0 for a toast
      // that is not visible.
      if (msg->lParam) *reinterpret_cast<bool*>(msg->lParam) = ClickToastSelected() != 0;
      HideToast();
      break;
    case 2:
      if (msg->lParam) ShowToast(reinterpret_cast<const char*>(msg->lParam));
      break;
    case 3:
      if (msg->lParam) UpdateToastSelected(*reinterpret_cast<const tagPOINT*>(msg->lParam));
      break;
    case 4:
      if (msg->lParam) UpdatePos(*reinterpret_cast<const CUIRect*>(msg->lParam));
      break;
    default:
      break;
  }
  return 1;
}

void CUIToast::ShowToast(const std::string& text) {
  if (text.empty()) return;
  SetVisible(true);
  UpdateText(text);
}

// Keeps exactly one option per code point and reuses those already there: going from five
// characters to three removes the last two and sets new text on the rest.
void CUIToast::UpdateText(const std::string& text) {
  const std::vector<uint32_t> points = DecodeUtf8(text);
  const int n = static_cast<int>(points.size());
  while (GetCount() > n) RemoveAt(GetCount() - 1);
  while (GetCount() < n) {
    auto* option = new CUIOption();
    Add(option);
    option->SetStyle("key_toast");
    option->SetGroup("key_toast_choice");
  }
  for (int i = 0; i < n; ++i) {
    std::string one;
    vexa::helper::utf8_append(one, points[static_cast<size_t>(i)]);
    GetItemAt(i)->SetText(one.c_str());
  }
}

void CUIToast::UpdatePos(const CUIRect& key) {
  if (GetCount() == 0 || !GetOwnWindow()) return;
  // Fixed sizes are logical in this framework: no division by the scale.
  const long width =
      GetItemAt(0)->GetFixedWidth() * GetCount() + GetInset().left + GetInset().right;
  SetFixedWidth(static_cast<int>(width));
  // Centres the strip over the key but keeps it at least 6 from the left edge. A key at left 10
  // with width 60 and a strip of 200 gives 10 - 70 = -60, so x becomes 6.
  long x = key.left - (width - key.GetWidth()) / 2;
  if (6 > x) x = 6;
  long right = x + width;
  CUIControl* root = GetOwnWindow()->GetRoot();
  const long limit = root ? root->GetPos().GetWidth() : right;
  // The right edge is checked last and wins: with a limit of 720, a strip of 200 at x 580 would
  // end at 780 and moves to 520. A strip wider than the root therefore starts left of 0.
  if (right > limit) {
    right = limit;
    x = right - width;
  }
  const long bottom = key.top, top = key.top - GetFixedHeight();
  // SetPos() takes window coordinates, while the fixed position counts from the parent's corner,
  // hence the subtraction.
  const CUIRect origin = GetParent() ? GetParent()->GetPos() : CUIRect();
  SetFixedXYCurrent(tagPOINT{x - origin.left, top - origin.top});
  SetPos(CUIRect(x, top, right, bottom), true);
}

void CUIToast::UpdateToastSelected(const tagPOINT& pt) {
  if (IsVisibleSelf()) UpdateSelected(pt);
}

// Only x counts, so the pointer may stay on the key below the strip. Points beyond either end pick
// the first or last option, and on a shared border the left one wins. A point in a gap between two
// options leaves the selection as it was.
void CUIToast::UpdateSelected(const tagPOINT& pt) {
  if (!IsVisibleSelf() || GetCount() == 0) return;
  CUIControl* chosen = nullptr;
  if (pt.x < GetItemAt(0)->GetPos().left) {
    chosen = GetItemAt(0);
  } else if (pt.x > GetItemAt(GetCount() - 1)->GetPos().right) {
    chosen = GetItemAt(GetCount() - 1);
  } else {
    for (int i = 0; i < GetCount() && !chosen; ++i) {
      const CUIRect& rc = GetItemAt(i)->GetPos();
      if (rc.left <= pt.x && pt.x <= rc.right) chosen = GetItemAt(i);
    }
  }
  if (auto* option = chosen ? static_cast<CUIOption*>(chosen->GetInterface("Option")) : nullptr) {
    option->Selected(true, true);
  }
}

std::string CUIToast::GetSelectedText() const {
  for (int i = 0; i < GetCount(); ++i) {
    auto* option = static_cast<CUIOption*>(GetItemAt(i)->GetInterface("Option"));
    if (option && option->IsSelected()) return option->GetText();
  }
  return "";
}

// Gives the first byte of the chosen text as a signed value, or 0 without a choice: "a" gives 97,
// while a text starting with the byte 0xe4 gives -28.
int CUIToast::GetSelectedEngineCode() const {
  const std::string text = GetSelectedText();
  return text.empty() ? 0 : static_cast<signed char>(text[0]);
}

// The result ends up in the key's m_bClickConsumed. It is 1 as soon as a choice exists, even if
// there is no window to send the text to.
int CUIToast::ClickToastSelected() {
  if (!IsVisibleSelf()) return 0;
  const std::string text = GetSelectedText();
  if (text.empty()) return 0;
  if (GetOwnWindow()) {
    GetOwnWindow()->SendNotify(this, NOTIFY_IME_COMMIT_TEXT, reinterpret_cast<WPARAM>(text.c_str()),
                               0);
  }
  return 1;
}

// Names must match exactly, and an unknown one gives null. "Category" and "Symbol" have no class
// of their own here: the first is a tile layout that slides with its scroll bar not shown, the
// second a CUIButtonKey switched by SetType(true).
CUIControl* CreatePluginControl(const std::string& name) {
  if (name == "ButtonKey") return new CUIButtonKey();
  if (name == "ResetKey") return new CUIResetKey();
  if (name == "ButtonBase") return new CUIButtonBase();
  if (name == "OptionBase") return new CUIOptionBase();
  if (name == "Category") {
    auto* grid = new CUITileLayout();
    grid->SetEnableSlider(true);
    grid->EnableVScrollBar(true);
    if (CUIScrollBar* bar = grid->GetVerticalScrollBar()) bar->SetScroolShow(false);
    return grid;
  }
  if (name == "Symbol") {
    auto* key = new CUIButtonKey();
    key->SetType(true);
    return key;
  }
  if (name == "Toast") return new CUIToast();
  if (name == "Handinput") return new CUIHandinput();
  if (name == "CustomKey") return new CUICustomKey();
  return nullptr;
}
