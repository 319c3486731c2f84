#include <cstring>
#include <functional>

#include "timer_queue.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_timer.h"
#include "vexa/ui/ui_window.h"

CUIWindow::CUIWindow() { GlobalManager::AddWindowRef(); }

CUIWindow::~CUIWindow() {
  vexa::ui::detail::KillWindowTimers(this);
  root_.reset();  // controls reap themselves from this window while it is whole
  GlobalManager::ReleaseWindowRef();
}

bool CUIWindow::Create(CUIWindow* parent, const char* name, int x, int y, int cx, int cy) {
  parent_ = parent;
  if (name) name_ = name;
  pos_ = tagPOINT{x, y};
  if (cx > 0 || cy > 0) size_ = tagSIZE{cx, cy};
  return OnCreate(nullptr) != 0;
}

void CUIWindow::Close() {
  if (!created_) return;
  shown_ = false;
  OnDestroy();
  created_ = false;
}

int CUIWindow::OnCreate(CUIRender* render) {
  (void)render;
  created_ = true;
  return 1;
}

void CUIWindow::AttachRoot(std::unique_ptr<CUIControl> root) {
  capture_ = hover_ = focus_ = nullptr;
  root_ = std::move(root);
  if (root_) root_->SetOwnWindow(this, nullptr, true);
  update_pending_ = true;
}

CUIControl* CUIWindow::FindControl(const char* name) const {
  return root_ ? root_->FindControl(name) : nullptr;
}

CUIControl* CUIWindow::FindControl(const tagPOINT& pt) const {
  if (!root_) return nullptr;
  // Later siblings are drawn over earlier ones, so they win the hit.
  std::function<CUIControl*(CUIControl*)> hit = [&](CUIControl* c) -> CUIControl* {
    if (!c->IsVisibleSelf() || !c->IsEnabled()) return nullptr;
    for (int i = c->GetCount() - 1; i >= 0; --i) {
      if (CUIControl* found = hit(c->GetItemAt(i))) return found;
    }
    return c->IsMouseEnabled() && c->GetPos().PtInRect(pt) ? c : nullptr;
  };
  return hit(root_.get());
}

void CUIWindow::ReapControl(CUIControl* control) {
  vexa::ui::detail::KillControlTimers(control);
  if (capture_ == control) capture_ = nullptr;
  if (hover_ == control) hover_ = nullptr;
  if (focus_ == control) focus_ = nullptr;
}

void CUIWindow::SendNotify(CUIControl* sender, unsigned int type, WPARAM w, LPARAM l, bool async) {
  (void)async;
  tagTNotifyUI msg;
  msg.nType = type;
  msg.pSender = sender;
  msg.dwTimestamp = vexa::ui::NowMs();
  msg.ptMouse = last_mouse_;
  msg.wParam = w;
  msg.lParam = l;
  if (sender) sender->OnNotify(&msg);
  Notify(msg);
}

void CUIWindow::Notify(tagTNotifyUI& msg) { LoopDispatch(msg); }

int CUIWindow::SetTimer(CUIControl* control, unsigned int elapse_ms) {
  if (!control) return 0;
  return vexa::ui::detail::AddTimer(this, control, elapse_ms);
}

bool CUIWindow::KillTimer(CUIControl* control, int id) {
  return vexa::ui::detail::KillTimer(this, control, id);
}

void CUIWindow::KillTimer(CUIControl* control) { vexa::ui::detail::KillControlTimers(control); }

void CUIWindow::OnTimer(CUIControl* control, int id) {
  tagTEventUI event;
  event.Type = UIEVENT_TIMER;
  event.pSender = control;
  event.dwTimestamp = vexa::ui::NowMs();
  event.ptMouse = last_mouse_;
  event.wParam = static_cast<WPARAM>(id);
  control->Event(event);
}

void CUIWindow::DispatchPointer(CUIControl* target, int type, const tagTEventUI& source) {
  if (!target) return;
  tagTEventUI event = source;
  event.Type = type;
  event.pSender = target;
  if (event.dwTimestamp == 0) event.dwTimestamp = vexa::ui::NowMs();
  target->m_ptLastMouse = event.ptMouse;
  target->Event(event);
}

bool CUIWindow::OnButtonPress(const tagTEventUI& event, void* extra) {
  (void)extra;
  last_mouse_ = event.ptMouse;
  CUIControl* target = FindControl(event.ptMouse);
  capture_ = target;
  if (!target) return false;
  SetFocus(target);
  if (capture_) capture_->SetPressed(true);
  DispatchPointer(capture_, UIEVENT_BUTTONDOWN, event);
  return true;
}

bool CUIWindow::OnButtonRelease(const tagTEventUI& event) {
  last_mouse_ = event.ptMouse;
  CUIControl* target = capture_ ? capture_ : FindControl(event.ptMouse);
  capture_ = nullptr;
  if (target) {
    target->SetPressed(false);
    DispatchPointer(target, UIEVENT_BUTTONUP, event);
  }
  UpdateHover(event);  // enter and leave were held back while captured
  return target != nullptr;
}

bool CUIWindow::OnMouseMove(const tagTEventUI& event) {
  last_mouse_ = event.ptMouse;
  // While a control holds the pointer it keeps getting the moves, also
  // outside itself, and sees no leave until the button comes up.
  if (!capture_) UpdateHover(event);
  CUIControl* target = capture_ ? capture_ : hover_;
  DispatchPointer(target, UIEVENT_MOUSEMOVE, event);
  return target != nullptr;
}

void CUIWindow::UpdateHover(const tagTEventUI& event) {
  CUIControl* over = FindControl(event.ptMouse);
  if (over == hover_) return;
  CUIControl* old = hover_;
  hover_ = over;
  DispatchPointer(old, UIEVENT_MOUSELEAVE, event);
  DispatchPointer(hover_, UIEVENT_MOUSEENTER, event);
}

void CUIWindow::SetFocus(CUIControl* control) {
  if (focus_ == control) return;
  tagTEventUI event;
  event.ptMouse = last_mouse_;
  CUIControl* old = focus_;
  focus_ = control;
  DispatchPointer(old, UIEVENT_KILLFOCUS, event);
  DispatchPointer(focus_, UIEVENT_SETFOCUS, event);
}

void CUIWindow::Show(bool show) { shown_ = show; }

void CUIWindow::ShowPop() {
  type_ = UI_WINDOW_TYPE_POPUP;
  Show(true);
}

void CUIWindow::MoveWindow(int x, int y) {
  pos_ = tagPOINT{x, y};
  OnWindowMove();
}

void CUIWindow::ReSize(const tagSIZE& size) {
  size_ = size;
  update_pending_ = true;
  OnSize();
}

CUIRect CUIWindow::GetScreenRect() const { return CUIRect(0, 0, 1920, 1080); }

void CUIWindow::OnScaleChange(double sx, double sy, bool relayout) {
  (void)relayout;
  scale_x_ = sx > 0 ? sx : 1.0;
  scale_y_ = sy > 0 ? sy : 1.0;
  resources_.SetScale(scale_x_);
  update_pending_ = true;
}

void CUIWindow::BeginMoveDrag(void* data) { (void)data; }

void CUIWindow::Invalidate(const CUIRect& rc) {
  (void)rc;
  update_pending_ = true;
}

void CUIWindow::SetWindowAttribute(const char* name, const char* value) {
  if (!name) return;
  if (std::strcmp(name, "size") == 0) {
    init_size_ = ParseSizeString(value);
    size_ = init_size_;
  } else if (std::strcmp(name, "roundcorner") == 0) {
    rounded_corner_ = ParseSizeString(value).cx;
  }
}
