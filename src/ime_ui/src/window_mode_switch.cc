/*
 * Builds a grid with one button per input mode and turns a click on one into a mode switch in the
 * soft keyboard. UpdateUI builds the grid on its first call after InitWindow and then selects the
 * current mode's button; m_pContainer serves both as the grid and as the sign that it has been
 * built. Clicks on mode and paging buttons arrive through OnNotify delegates, while the close
 * button and the tip's timer come through the message map. The paging and scroll handlers set the
 * two paging buttons from what the grid reports it can page to.
 */
#include "window_mode_switch.h"

#include <utility>

#include "vexa/trace/trace.h"
#include "window_ime.h"

namespace {

constexpr const char* kIconFolder = "img/modal/";
constexpr const char* kFallbackMode = "kb_en_26key";
constexpr const char* kFallbackText = "英文26键";

CUIOption* AsOption(CUIControl* c) {
  return c ? static_cast<CUIOption*>(c->GetInterface("Option")) : nullptr;
}

tagTNotifyUI* AsClick(void* param) {
  auto* msg = static_cast<tagTNotifyUI*>(param);
  return msg && msg->nType == DUI_MSGTYPE_CLICK ? msg : nullptr;
}

}  // namespace

DUI_BEGIN_MESSAGE_MAP(CWindowModeSwitch, WindowHandlerBase)
DUI_ON_MSGTYPE(DUI_MSGTYPE_CLICK, OnClick)
DUI_ON_MSGTYPE(DUI_MSGTYPE_TIMER, OnTimerEvent)
DUI_END_MESSAGE_MAP()

CWindowModeSwitch::CWindowModeSwitch(CWindowIme* ime, CUIWindow* owner, CloseFn close)
    : WindowHandlerBase(ime ? ime->GetImeNotify() : nullptr, owner ? owner : ime),
      m_pIme(ime),
      m_close(std::move(close)) {}

// m_pContainer has to be cleared with each new layout: InitBtns returns at once while it is set,
// and the handlers would go on using the old layout's controls.
void CWindowModeSwitch::InitWindow() {
  // A new layout: its buttons are built on the next UpdateUI.
  m_pContainer = nullptr;
  m_pLeft = nullptr;
  m_pRight = nullptr;
}

// AddImage's result decides whether a picture is used. An icon named abc tries img/modal/abc.png,
// then abc_press.png and abc_select.png, which are both optional; an empty name or a failed
// abc.png gives the default set instead.
void CWindowModeSwitch::SetIcon(CUIOption* top, const std::string& icon) {
  const std::string folder = kIconFolder;
  const std::string base = folder + icon;
  CResourceMgr& res = GetResourceMgr();
  if (!icon.empty() && res.AddImage((base + ".png").c_str())) {
    top->SetNormalImage((base + ".png").c_str());
    if (res.AddImage((base + "_press.png").c_str())) {
      top->SetPushedImage((base + "_press.png").c_str());
      top->SetSelectedPushedImage((base + "_press.png").c_str());
    }
    if (res.AddImage((base + "_select.png").c_str())) {
      top->SetSelectedImage((base + "_select.png").c_str());
    }
    return;
  }
  top->SetNormalImage((folder + "kb_default.png").c_str());
  top->SetPushedImage((folder + "kb_default_press.png").c_str());
  top->SetSelectedPushedImage((folder + "kb_default_press.png").c_str());
  top->SetSelectedImage((folder + "kb_default_select.png").c_str());
}

CUIOption* CWindowModeSwitch::AddModeButton(const std::string& mode, const std::string& text,
                                            const std::string& icon) {
  auto* button = new CUIOption();
  m_pContainer->Add(button);
  button->SetStyle("switch_status");
  button->SetText(text.c_str());
  // The mode becomes the control's name, which is how UpdateUI finds the button again.
  button->SetName(mode.c_str());
  button->OnNotify += MakeDelegate(this, &CWindowModeSwitch::OnSwitchBtnEvent);
  auto* top = new CUIOption();
  button->Add(top);
  top->SetStyle("switchtop_status");
  SetIcon(top, icon);
  return button;
}

bool CWindowModeSwitch::InitBtns() {
  if (!m_pIme) return false;
  if (m_pContainer) return true;
  CUIControl* found = FindControl("switch_container");
  auto* container =
      found ? static_cast<CUITileLayout*>(found->GetInterface("TileLayout")) : nullptr;
  if (!container) {
    // m_pContainer is still null here, so the next UpdateUI tries again.
    VEXA_ERROR("window status_switch: skin has no TileLayout \"switch_container\" ");
    return false;
  }
  m_pContainer = container;
  const std::map<std::string, ModalPage>& pages = m_pIme->GetModeToPageList();
  const std::string current = m_pIme->GetCurrentMode();
  std::vector<std::string> modes = m_pIme->GetModeList();
  // Without a mode list each mode in the page map gets a button, in the map's key order.
  if (modes.empty()) {
    for (const auto& [mode, page] : pages) modes.push_back(mode);
  }
  bool english = false;
  for (const std::string& mode : modes) {
    auto it = pages.find(mode);
    if (it == pages.end()) continue;
    CUIOption* button = AddModeButton(mode, it->second.name, it->second.icon);
    if (mode == current) button->Selected(true, false);
    english = english || mode == kFallbackMode;
  }
  // The fallback mode is offered even when the list leaves it out or it has no page, and then
  // comes last. With pages for modes a and b and the list b, a, the grid shows b, a and the
  // fallback.
  if (pages.empty() || !english) {
    CUIOption* button = AddModeButton(kFallbackMode, kFallbackText, "");
    // Selected only when it is the mode in use.
    if (current == kFallbackMode) button->Selected(true, false);
  }
  m_pLeft = static_cast<CUIButton*>(FindControl("btn_switch_left")
                                        ? FindControl("btn_switch_left")->GetInterface("Button")
                                        : nullptr);
  m_pRight = static_cast<CUIButton*>(FindControl("btn_switch_right")
                                         ? FindControl("btn_switch_right")->GetInterface("Button")
                                         : nullptr);
  if (m_pLeft) {
    m_pLeft->OnNotify += MakeDelegate(this, &CWindowModeSwitch::OnSwitchBtnLeftEvent);
    // Nothing has been scrolled yet, so there is no earlier page to go to.
    m_pLeft->SetEnabled(false);
  }
  // The grid's scroll range comes from a layout pass over the new buttons.
  UpdateLayout();
  if (m_pRight) {
    m_pRight->OnNotify += MakeDelegate(this, &CWindowModeSwitch::OnSwitchBtnRightEvent);
    if (!m_pContainer->CanPageDown()) m_pRight->SetEnabled(false);
  }
  m_pContainer->OnScrollUpdate += MakeDelegate(this, &CWindowModeSwitch::OnScrollBarUpdateEvent);
  return true;
}

void CWindowModeSwitch::UpdateUI() {
  if (!m_pIme || !InitBtns()) return;
  const std::string current = m_pIme->GetCurrentMode();
  if (CUIOption* button = AsOption(m_pContainer->GetItemByName(current.c_str()))) {
    button->Selected(true, false);
  }
}

// Returns 0 for a null parameter and 1 in the other cases. After paging up there is a later page
// to return to, so the right button is enabled without asking the grid.
int CWindowModeSwitch::OnSwitchBtnLeftEvent(void* param) {
  if (!param) return 0;
  if (!AsClick(param) || !m_pContainer) return 1;
  m_pContainer->PageUp();
  if (m_pLeft && !m_pContainer->CanPageUp()) m_pLeft->SetEnabled(false);
  if (m_pRight) m_pRight->SetEnabled(true);
  return 1;
}

int CWindowModeSwitch::OnSwitchBtnRightEvent(void* param) {
  if (!param) return 0;
  if (!AsClick(param) || !m_pContainer) return 1;
  m_pContainer->PageDown();
  if (m_pRight && !m_pContainer->CanPageDown()) m_pRight->SetEnabled(false);
  if (m_pLeft) m_pLeft->SetEnabled(true);
  return 1;
}

int CWindowModeSwitch::OnScrollBarUpdateEvent(void* param) {
  auto* event = static_cast<tagTEventUI*>(param);
  if (!event || !m_pContainer || event->pSender != m_pContainer) return 1;
  if (m_pRight) m_pRight->SetEnabled(m_pContainer->CanPageDown());
  if (m_pLeft && !m_pContainer->CanPageUp()) m_pLeft->SetEnabled(false);
  return 1;
}

int CWindowModeSwitch::OnSwitchBtnEvent(void* param) {
  tagTNotifyUI* msg = AsClick(param);
  if (!msg) return 1;
  msg->wParam = 0;
  // The soft keyboard has to handle the click first: whether the error tip is visible afterwards
  // is the answer read below.
  if (m_pIme) m_pIme->OnSwitchBtnEvent(msg);
  CUIWindow* window = msg->pSender ? msg->pSender->GetOwnWindow() : nullptr;
  CUIControl* tip = window ? window->FindControl("error_tip") : nullptr;
  // A failed switch showed the tip: the pop-up stays for another pick.
  if ((!tip || !tip->IsVisibleSelf()) && m_close) m_close(*msg);
  return 1;
}

void CWindowModeSwitch::OnClick(tagTNotifyUI& msg) {
  if (msg.pSender && msg.pSender->GetName() == "closebtn" && m_close) m_close(msg);
}

// Hides the tip on the first tick and kills the timer, which would otherwise keep firing; wParam
// carries the timer's id.
void CWindowModeSwitch::OnTimerEvent(tagTNotifyUI& msg) {
  if (!msg.pSender || msg.pSender->GetName() != "error_tip") return;
  msg.pSender->SetVisible(false);
  KillTimer(msg.pSender, static_cast<int>(msg.wParam));
}
