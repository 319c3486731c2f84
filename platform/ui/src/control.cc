#include <cstdlib>
#include <cstring>

#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_control.h"
#include "vexa/ui/ui_window.h"

CUIControl::CUIControl() = default;

CUIControl::~CUIControl() {
  OnDestroy(this);
  // Children go first so that the window forgets them while their parent
  // pointers are still valid.
  children_.clear();
  if (window_) window_->ReapControl(this);
}

const char* CUIControl::GetClass() const { return "ControlUI"; }

void* CUIControl::GetInterface(const char* name) {
  if (name && std::strcmp(name, "Control") == 0) return this;
  return nullptr;
}

bool CUIControl::Add(CUIControl* child) { return AddAt(child, GetCount()); }

bool CUIControl::AddAt(CUIControl* child, int index) {
  if (!child || child == this || index < 0 || index > GetCount()) return false;
  // A control has one owner: one held in a parent's children is refused. A
  // parent merely named by SetOwnWindow (the builder and plug-ins name one
  // before they add the child) does not hold it.
  if (child->parent_ && child->parent_->GetItemIndex(child) >= 0) return false;
  children_.emplace(children_.begin() + index, child);
  child->SetOwnWindow(window_, this, initialised_);
  Invalidate();
  return true;
}

bool CUIControl::Remove(CUIControl* child, bool do_not_destroy) {
  return RemoveAt(GetItemIndex(child), do_not_destroy);
}

bool CUIControl::RemoveAt(int index, bool do_not_destroy) {
  if (index < 0 || index >= GetCount()) return false;
  std::unique_ptr<CUIControl> child = std::move(children_[index]);
  children_.erase(children_.begin() + index);
  child->parent_ = nullptr;
  if (do_not_destroy) {
    // A detached control belongs to no window until it is added again.
    child->SetOwnWindow(nullptr, nullptr, false);
    (void)child.release();  // the caller owns it now
  }
  Invalidate();
  return true;
}

void CUIControl::RemoveAll() {
  while (!children_.empty()) RemoveAt(GetCount() - 1);
}

CUIControl* CUIControl::GetItemAt(int index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return children_[index].get();
}

int CUIControl::GetItemIndex(CUIControl* child) const {
  for (int i = 0; i < GetCount(); ++i) {
    if (children_[i].get() == child) return i;
  }
  return -1;
}

CUIControl* CUIControl::FindControlIf(const std::function<bool(CUIControl*)>& fn) {
  if (fn(this)) return this;
  for (auto& child : children_) {
    if (CUIControl* found = child->FindControlIf(fn)) return found;
  }
  return nullptr;
}

CUIControl* CUIControl::FindControl(const char* name) {
  if (!name || !*name) return nullptr;
  return FindControlIf([name](CUIControl* c) { return c->name_ == name; });
}

CUIControl* CUIControl::FindSubControl(const char* name) {
  if (!name || !*name) return nullptr;
  for (auto& child : children_) {
    if (CUIControl* found = child->FindControl(name)) return found;
  }
  return nullptr;
}

void CUIControl::SetOwnWindow(CUIWindow* window, CUIControl* parent, bool init) {
  if (window_ && window_ != window) window_->ReapControl(this);
  window_ = window;
  parent_ = parent;
  for (auto& child : children_) child->SetOwnWindow(window, this, false);
  if (init && window) DoInit();
}

void CUIControl::Init() {}

void CUIControl::DoInit() {
  if (!initialised_) {
    initialised_ = true;
    Init();
    OnInit(this);
  }
  for (size_t i = 0; i < children_.size(); ++i) children_[i]->DoInit();
}

void CUIControl::SetAttribute(const char* name, const char* value) {
  if (!name) return;
  const char* v = value ? value : "";
  const std::string n = name;
  if (n == "name") {
    SetName(v);
  } else if (n == "text") {
    SetText(v);
  } else if (n == "tooltip") {
    SetToolTip(v);
  } else if (n == "userdata") {
    SetUserData(v);
  } else if (n == "tag") {
    SetTag(static_cast<uintptr_t>(std::strtoull(v, nullptr, 10)));
  } else if (n == "visible") {
    SetVisible(ParseBoolString(v));
  } else if (n == "enabled") {
    SetEnabled(ParseBoolString(v));
  } else if (n == "mouse") {
    SetMouseEnabled(ParseBoolString(v));
  } else if (n == "float") {
    float_ = ParseBoolString(v);
  } else if (n == "pos") {
    SetPos(ParseRectString(v), false);
  } else if (n == "width") {
    SetFixedWidth(std::atoi(v));
  } else if (n == "height") {
    SetFixedHeight(std::atoi(v));
  } else if (n == "padding") {
    SetPadding(ParseRectString(v));
  } else if (n == "style") {
    SetStyle(v);
  }
}

void CUIControl::SetStyle(const char* style) {
  if (!style) return;
  // A window without styles of its own (a pop-up) uses its parent window's.
  const StyleAttributes* attrs = nullptr;
  int hops = 0;
  for (CUIWindow* w = window_; w && !attrs && hops < 16; w = w->GetParent(), ++hops) {
    if (w->GetStyleCustom()) attrs = w->GetStyleCustom()->GetStyle(style);
  }
  if (!attrs) return;
  for (const auto& [key, value] : *attrs) {
    if (key != "style") SetAttribute(key.c_str(), value.c_str());
  }
}

void CUIControl::SetText(const char* text) {
  std::string t = text ? text : "";
  if (t == text_) return;
  text_ = std::move(t);
  Invalidate();
}

bool CUIControl::IsVisible() const {
  for (const CUIControl* c = this; c; c = c->parent_) {
    if (!c->visible_) return false;
  }
  return true;
}

void CUIControl::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  if (parent_) {
    parent_->Invalidate();
  } else {
    Invalidate();
  }
  OnVisibleChange(this);
}

void CUIControl::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  Invalidate();
}

bool CUIControl::IsFocused() const { return window_ && window_->GetFocus() == this; }

void CUIControl::SetFocus() {
  if (window_) window_->SetFocus(this);
}

void CUIControl::SetPos(const CUIRect& rc, bool need_invalidate) {
  if (need_invalidate) Invalidate();
  pos_ = rc;
  if (need_invalidate) Invalidate();
  OnSize(this);
}

void CUIControl::Invalidate() {
  if (window_) window_->Invalidate(pos_);
}

void CUIControl::SetInvalidate(bool full, const CUIRect& rc) {
  (void)full;
  if (window_) window_->Invalidate(rc);
}

void CUIControl::DoPaint(CUIRender* render, const CUIRect& paint) {
  (void)render;
  (void)paint;
}

void CUIControl::Event(tagTEventUI& event) {
  if (OnEvent(&event)) DoEvent(event);
}

void CUIControl::DoEvent(tagTEventUI& event) {
  if (event.Type == UIEVENT_TIMER) {
    NotifyWindow(DUI_MSGTYPE_TIMER, event.wParam, event.lParam);
  }
}

void CUIControl::NotifyWindow(unsigned int type, WPARAM w, LPARAM l) {
  if (window_) window_->SendNotify(this, type, w, l);
}
