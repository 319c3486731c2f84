/*
 * Implements the base of all controls: a tree in which each control owns its children and points
 * to the shared window. Adding a child passes the window down through SetOwnWindow and, once the
 * parent is initialised, initialises the child too. Setters that affect size or place ask the
 * window for a layout pass, and those that change only looks ask for a repaint. Painting runs from
 * a control to its visible children. Without a window these requests do nothing, so a tree can be
 * built first and attached later.
 */
#include <cstdlib>
#include <cstring>

#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_control.h"
#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_render.h"
#include "vexa/ui/ui_window.h"

CUIControl::CUIControl() = default;

CUIControl::~CUIControl() {
  // Runs while the children and the window are still in place. Parts belonging to derived classes
  // are already gone by now.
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

// index may equal the count, which appends. On success this control owns the child; on false the
// caller still does.
bool CUIControl::AddAt(CUIControl* child, int index) {
  if (!child || child == this || index < 0 || index > GetCount()) return false;
  // A control has one owner: one held in a parent's children is refused. A
  // parent merely named by SetOwnWindow (the builder and plug-ins name one
  // before they add the child) does not hold it.
  if (child->parent_ && child->parent_->GetItemIndex(child) >= 0) return false;
  children_.emplace(children_.begin() + index, child);
  // Under a parent that is already initialised the child is initialised at once; otherwise it
  // waits for the parent's DoInit.
  child->SetOwnWindow(window_, this, initialised_);
  NeedUpdate();
  return true;
}

bool CUIControl::Remove(CUIControl* child, bool do_not_destroy) {
  return RemoveAt(GetItemIndex(child), do_not_destroy);
}

bool CUIControl::RemoveAt(int index, bool do_not_destroy) {
  if (index < 0 || index >= GetCount()) return false;
  // Must come before the child is detached, while it still has the window and position needed to
  // repaint the area it leaves.
  children_[index]->InvalidateTree();
  // Held here past the erase, so a child that is destroyed goes at the end of the function, when
  // the list no longer contains it.
  std::unique_ptr<CUIControl> child = std::move(children_[index]);
  children_.erase(children_.begin() + index);
  child->parent_ = nullptr;
  if (do_not_destroy) {
    // A detached control belongs to no window until it is added again.
    child->SetOwnWindow(nullptr, nullptr, false);
    (void)child.release();  // the caller owns it now
  }
  NeedUpdate();
  return true;
}

// Removes from the back, so the remaining children never shift.
void CUIControl::RemoveAll() {
  while (!children_.empty()) RemoveAt(GetCount() - 1);
}

// Null for an index out of range, which callers use to pass -1 for no item.
CUIControl* CUIControl::GetItemAt(int index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return children_[index].get();
}

// Returns -1 for a control not held here. AddAt and the list use this to tell a real owner from a
// parent that is merely named.
int CUIControl::GetItemIndex(CUIControl* child) const {
  for (int i = 0; i < GetCount(); ++i) {
    if (children_[i].get() == child) return i;
  }
  return -1;
}

// Tests this control first, then each child's whole subtree in order, so a match deep in the first
// child comes before the second child itself.
CUIControl* CUIControl::FindControlIf(const std::function<bool(CUIControl*)>& fn) {
  if (fn(this)) return this;
  for (auto& child : children_) {
    if (CUIControl* found = child->FindControlIf(fn)) return found;
  }
  return nullptr;
}

CUIControl* CUIControl::FindControl(const char* name) {
  // An empty name finds nothing, rather than the first unnamed control.
  if (!name || !*name) return nullptr;
  return FindControlIf([name](CUIControl* c) { return c->name_ == name; });
}

// Like FindControl, but this control itself is not a candidate.
CUIControl* CUIControl::FindSubControl(const char* name) {
  if (!name || !*name) return nullptr;
  for (auto& child : children_) {
    if (CUIControl* found = child->FindControl(name)) return found;
  }
  return nullptr;
}

void CUIControl::SetOwnWindow(CUIWindow* window, CUIControl* parent, bool init) {
  // The old window has to forget the control before the pointer to it is overwritten.
  if (window_ && window_ != window) window_->ReapControl(this);
  window_ = window;
  parent_ = parent;
  // Children get no init of their own here, because DoInit below walks down to them itself.
  for (auto& child : children_) child->SetOwnWindow(window, this, false);
  if (init && window) DoInit();
}

void CUIControl::Init() {}

void CUIControl::DoInit() {
  if (!initialised_) {
    // Set before Init, so a nested call does not run it twice, and children added from inside Init
    // are initialised at once. It stays set when the control moves to another window.
    initialised_ = true;
    Init();
    OnInit(this);
  }
  // Runs even if this control was initialised before, to reach newer children. By index, since a
  // child's Init may add siblings and so invalidate iterators.
  for (size_t i = 0; i < children_.size(); ++i) children_[i]->DoInit();
}

// Unknown names are ignored without a message, so the builder can send "endxmlstyle" to any
// control.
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
    // Read as decimal: "0x10" gives 0, because reading stops at the x.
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
    // Also where a floating control sits in its parent, and its size.
    const CUIRect rc = ParseRectString(v);
    // Left 10, top 20, right 110 and bottom 50 give a fixed place of 10,20 and a size of 100 by
    // 30.
    fixed_xy_ = tagPOINT{rc.left, rc.top};
    SetPos(rc, false);
  } else if (n == "width") {
    SetFixedWidth(std::atoi(v));
  } else if (n == "height") {
    SetFixedHeight(std::atoi(v));
  } else if (n == "padding") {
    SetPadding(ParseRectString(v));
  } else if (n == "bkcolor") {
    SetBkColor(ParseColorString(v));
  } else if (n == "bkimage") {
    SetBkImage(v);
  } else if (n == "bordercolor") {
    border_color_ = ParseColorString(v);
  } else if (n == "bordersize") {
    border_size_ = std::atoi(v);
  } else if (n == "borderround") {
    // One radius serves both directions, so the second number is not used.
    border_round_ = static_cast<int>(ParseSizeString(v).cx);
  } else if (n == "style") {
    SetStyle(v);
  }
}

void CUIControl::SetStyle(const char* style) {
  if (!style) return;
  // A window without styles of its own (a pop-up) uses its parent window's.
  const StyleAttributes* attrs = nullptr;
  int hops = 0;
  // The nearest window that has the style wins. The limit of 16 windows ends the search even if
  // the parent chain were a loop.
  for (CUIWindow* w = window_; w && !attrs && hops < 16; w = w->GetParent(), ++hops) {
    if (w->GetStyleCustom()) attrs = w->GetStyleCustom()->GetStyle(style);
  }
  if (!attrs) return;
  for (const auto& [key, value] : *attrs) {
    // A style cannot pull in another one. Without this test, a style naming itself would recurse
    // without end.
    if (key != "style") SetAttribute(key.c_str(), value.c_str());
  }
}

void CUIControl::SetText(const char* text) {
  std::string t = text ? text : "";
  // The same text costs no repaint. A change repaints but does not ask for a new layout.
  if (t == text_) return;
  text_ = std::move(t);
  Invalidate();
}

// True only if this control and all its ancestors are switched on.
bool CUIControl::IsVisible() const {
  for (const CUIControl* c = this; c; c = c->parent_) {
    if (!c->visible_) return false;
  }
  return true;
}

void CUIControl::SetVisible(bool visible) {
  // Compares the control's own flag, so a control under a hidden parent can still be changed.
  if (visible_ == visible) return;
  // The whole subtree is repainted, because floating children can reach beyond this control's
  // rectangle.
  if (!visible) InvalidateTree();
  visible_ = visible;
  if (visible) InvalidateTree();
  NeedUpdate();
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
  // A control that moves repaints where it was and where it is, so a
  // layout pass repaints only what moved.
  const bool moved = !(rc == pos_);
  if (need_invalidate || moved) Invalidate();
  pos_ = rc;
  if (need_invalidate || moved) Invalidate();
  // A plain control holds only floating children (an icon inside a button):
  // each keeps its size at its fixed place. Containers lay out their own.
  if (GetCount() > 0 && !GetInterface("Container")) {
    for (int i = 0; i < GetCount(); ++i) {
      CUIControl* c = GetItemAt(i);
      // Hidden children keep their old place; showing one later asks for a new layout.
      if (!c->IsVisibleSelf() || !c->IsFloat()) continue;
      const CUIRect& own = c->GetPos();
      // A fixed size above 0 wins; otherwise the child keeps its current size.
      const long w = c->GetFixedWidth() > 0 ? c->GetFixedWidth() : own.GetWidth();
      const long h = c->GetFixedHeight() > 0 ? c->GetFixedHeight() : own.GetHeight();
      const tagPOINT xy = c->GetFixedXY();
      // With this control at 100,50, a 16 by 16 child fixed at 4,6 gets the rectangle 104,56 to
      // 120,72.
      c->SetPos(CUIRect(rc.left + xy.x, rc.top + xy.y, rc.left + xy.x + w, rc.top + xy.y + h),
                false);
    }
  }
  // Reported on each call, even when the rectangle is unchanged.
  OnSize(this);
}

void CUIControl::SetFixedWidth(int cx) {
  // Setting the same width again must not cost a layout pass.
  if (fixed_.cx == cx) return;
  fixed_.cx = cx;
  NeedUpdate();
}

void CUIControl::SetFixedHeight(int cy) {
  if (fixed_.cy == cy) return;
  fixed_.cy = cy;
  NeedUpdate();
}

void CUIControl::SetPadding(const CUIRect& rc) {
  padding_ = rc;
  NeedUpdate();
}

void CUIControl::SetFixedXYCurrent(const tagPOINT& xy) {
  fixed_xy_ = xy;
  NeedUpdate();
}

// The base ignores the space on offer and asks for its fixed size.
tagSIZE CUIControl::EstimateSize(const tagSIZE& available) {
  (void)available;
  return fixed_;
}

void CUIControl::NeedUpdate() {
  if (window_) window_->NeedUpdateLayout();
}

// The control must lie wholly inside the client area of each container above it. In a view from 0
// to 200, a control from 190 to 210 counts as not visible.
bool CUIControl::IsAreaVisible() const {
  if (!IsVisible() || pos_.IsEmpty()) return false;
  for (const CUIControl* c = parent_; c; c = c->parent_) {
    // GetInterface is not const, hence the cast; the container is only read here. Parents that are
    // not containers do not clip and are skipped.
    auto* box = static_cast<CUIContainer*>(const_cast<CUIControl*>(c)->GetInterface("Container"));
    if (!box) continue;
    const CUIRect view = box->GetClientRect();
    if (pos_.left < view.left || pos_.top < view.top || pos_.right > view.right ||
        pos_.bottom > view.bottom) {
      return false;
    }
  }
  return true;
}

bool CUIControl::IsPressedSlider() const {
  for (const CUIControl* c = this; c; c = c->parent_) {
    auto* box = static_cast<CUIContainer*>(const_cast<CUIControl*>(c)->GetInterface("Container"));
    // The nearest container with its slider enabled decides, starting with this control itself.
    // Those further out are not asked.
    if (box && box->IsSliderEnabled()) return box->IsSliding();
  }
  return false;
}

void CUIControl::SetBkColor(uint32_t argb) {
  if (bk_color_ == argb) return;
  bk_color_ = argb;
  Invalidate();
}

void CUIControl::SetBkImage(const char* image) {
  bk_image_ = image ? image : "";
  Invalidate();
}

void CUIControl::InvalidateTree() {
  Invalidate();
  // Floating children may lie outside the control.
  for (auto& child : children_) child->InvalidateTree();
}

void CUIControl::Invalidate() {
  if (window_) window_->Invalidate(pos_);
}

void CUIControl::SetInvalidate(bool full, const CUIRect& rc) {
  (void)full;
  if (window_) window_->Invalidate(rc);
}

void CUIControl::DoPaint(CUIRender* render, const CUIRect& paint) {
  if (!render) return;
  PaintSelf(render);
  PaintChildren(render, paint);
}

bool CUIControl::DrawImage(CUIRender* render, const CUIRect& rc, const std::string& name) {
  // Names of the skin's image table resolve through the window's resources.
  const TImageInfo* image = window_ ? window_->GetResourceMgr().GetImage(name.c_str()) : nullptr;
  // A name missing from the image table is passed on as the file itself, so both forms work in a
  // layout.
  return render->DrawImage(rc, image ? image->file : name);
}

void CUIControl::PaintSelf(CUIRender* render) {
  // The top byte is alpha. 0x00FF0000 draws nothing and 0x80FF0000 draws half-transparent red.
  if (bk_color_ >> 24) render->FillRoundRect(pos_, border_round_, bk_color_);
  if (!bk_image_.empty()) DrawImage(render, pos_, bk_image_);
  // Content goes over the background and image, and the border comes last so that nothing of this
  // control covers it.
  PaintContent(render);
  if (border_size_ > 0 && (border_color_ >> 24)) {
    render->DrawRect(pos_, border_size_, border_round_, border_color_);
  }
}

void CUIControl::PaintChildren(CUIRender* render, const CUIRect& paint) {
  for (auto& child : children_) {
    // The own flag is enough: hidden ancestors were already skipped on the way down.
    if (!child->IsVisibleSelf()) continue;
    const CUIRect& r = child->GetPos();
    // Touching edges do not overlap: for a paint area ending at 100, a child starting at 100 is
    // skipped. Later children are painted over earlier ones.
    const bool overlaps = r.left < paint.right && paint.left < r.right && r.top < paint.bottom &&
                          paint.top < r.bottom;
    if (overlaps) child->DoPaint(render, paint);
  }
}

void CUIControl::Event(tagTEventUI& event) {
  // A handler that returns false keeps the event from the default handling in DoEvent.
  if (OnEvent(&event)) DoEvent(event);
}

void CUIControl::DoEvent(tagTEventUI& event) {
  // Timer events are passed on to the window as a notification; the base ignores other types.
  if (event.Type == UIEVENT_TIMER) {
    NotifyWindow(DUI_MSGTYPE_TIMER, event.wParam, event.lParam);
  }
}

void CUIControl::NotifyWindow(unsigned int type, WPARAM w, LPARAM l) {
  if (window_) window_->SendNotify(this, type, w, l);
}
