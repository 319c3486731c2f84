/*
 * Shows a pop-up built from a skin layout and passes its clicks and selections to the HandinputSet
 * attached to it. Logic attached before InitWindow runs is initialised there, so SetProcess
 * belongs before the window is created. Closing with "close" or "confirm" also frees that logic,
 * after which notifications are dropped.
 */
#include "window_pop.h"

DUI_BEGIN_MESSAGE_MAP(WindowPop, CWindowImpBase)
DUI_ON_MSGTYPE(DUI_MSGTYPE_CLICK, OnClick)
DUI_ON_MSGTYPE(DUI_MSGTYPE_ITEMSELECT, OnItemSelect)
DUI_ON_MSGTYPE(DUI_MSGTYPE_SELECTCHANGED, OnItemSelect)
DUI_END_MESSAGE_MAP()

namespace {

// Half the room the parent leaves around the pop-up, 0 when there is none.
long CentreOffset(long parent, long popup) {
  // A 300 wide pop-up in a 1000 wide parent gets 350; one wider than its parent gets 0 and starts
  // at the parent's edge.
  return parent - popup > 0 ? (parent - popup) >> 1 : 0;
}

}  // namespace

// Layout files are read through the resource manager, relative to the
// skin's resource path, so the folder is kept relative too.
WindowPop::WindowPop(CUIWindow* parent, const char* folder, const char* skinFile)
    : m_strSkinFolder(folder && *folder ? std::string(folder) + "/" : ""),
      m_strSkinFile(skinFile ? skinFile : ""),
      m_pParent(parent) {}

WindowPop::~WindowPop() {
  Close();
  m_pProcess.reset();
}

void WindowPop::SetProcess(HandinputSet* process) { m_pProcess.reset(process); }

void WindowPop::InitWindow() {
  SetType(UI_WINDOW_TYPE_POPUP);
  SetParent(m_pParent);
  if (m_pProcess) m_pProcess->Init(this);
}

void WindowPop::ShowPop(bool show) {
  if (m_pParent) {
    const tagPOINT at = m_pParent->GetWindowPos();
    const tagSIZE parent = m_pParent->GetDeviceSize();
    // The initial size is scaled first, so that it compares with the parent's device size.
    const tagSIZE own{std::lround(GetInitSize().cx * GetDeviceScaleX()),
                      std::lround(GetInitSize().cy * GetDeviceScaleY())};
    MoveWindow(static_cast<int>(at.x + CentreOffset(parent.cx, own.cx)),
               static_cast<int>(at.y + CentreOffset(parent.cy, own.cy)));
  }
  if (show) {
    CUIWindow::ShowPop();
  } else {
    Show(false);
  }
}

void WindowPop::OnClick(tagTNotifyUI& msg) {
  if (!msg.pSender) return;
  const std::string& name = msg.pSender->GetName();
  if (name == "close" || name == "confirm") {
    Close();
    m_pProcess.reset();
    return;
  }
  if (m_pProcess) m_pProcess->OnProcessEvent(msg);
}

void WindowPop::OnItemSelect(tagTNotifyUI& msg) {
  if (m_pProcess) m_pProcess->OnProcessEvent(msg);
}
