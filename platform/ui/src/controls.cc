#include <cstdlib>
#include <cstring>
#include <string>

#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_window.h"

namespace {

bool Is(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

}  // namespace

// ---- CUILabel

const char* CUILabel::GetClass() const { return "LabelUI"; }

void* CUILabel::GetInterface(const char* name) {
  return Is(name, "Label") ? this : CUIControl::GetInterface(name);
}

void CUILabel::SetAttribute(const char* name, const char* value) {
  const char* v = value ? value : "";
  if (Is(name, "font")) {
    font_ = v;
  } else if (Is(name, "textcolor")) {
    text_color_ = ParseColorString(v);
  } else if (Is(name, "textpadding")) {
    text_padding_ = ParseRectString(v);
  } else {
    CUIControl::SetAttribute(name, value);
  }
}

// ---- CUIButton

const char* CUIButton::GetClass() const { return "ButtonUI"; }

void* CUIButton::GetInterface(const char* name) {
  return Is(name, "Button") ? this : CUILabel::GetInterface(name);
}

void CUIButton::SetAttribute(const char* name, const char* value) {
  if (Is(name, "normalimage")) {
    SetNormalImage(value);
  } else if (Is(name, "hotimage")) {
    SetHotImage(value);
  } else if (Is(name, "pushedimage")) {
    SetPushedImage(value);
  } else {
    CUILabel::SetAttribute(name, value);
  }
}

void CUIButton::DoEvent(tagTEventUI& event) {
  switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
      if (IsEnabled() && pos_.PtInRect(event.ptMouse)) {
        state_ |= UISTATE_PUSHED | UISTATE_CAPTURED;
        Invalidate();
      }
      return;
    case UIEVENT_MOUSEMOVE:
      if (state_ & UISTATE_CAPTURED) {
        unsigned int before = state_;
        if (pos_.PtInRect(event.ptMouse)) {
          state_ |= UISTATE_PUSHED;
        } else {
          state_ &= ~UISTATE_PUSHED;
        }
        if (before != state_) Invalidate();
      }
      return;
    case UIEVENT_BUTTONUP:
      if (state_ & UISTATE_CAPTURED) {
        bool inside = pos_.PtInRect(event.ptMouse);
        state_ &= ~(UISTATE_PUSHED | UISTATE_CAPTURED);
        Invalidate();
        if (inside) Activate();
      }
      return;
    case UIEVENT_MOUSEENTER:
      if (IsEnabled()) state_ |= UISTATE_HOT;
      Invalidate();
      return;
    case UIEVENT_MOUSELEAVE:
      state_ &= ~UISTATE_HOT;
      Invalidate();
      return;
    default:
      CUILabel::DoEvent(event);
  }
}

bool CUIButton::Activate() {
  if (!IsVisible() || !IsEnabled()) return false;
  OnClick(this);
  NotifyWindow(DUI_MSGTYPE_CLICK);
  return true;
}

// ---- CUIOption

CUIOption::~CUIOption() = default;

const char* CUIOption::GetClass() const { return "OptionUI"; }

void* CUIOption::GetInterface(const char* name) {
  return Is(name, "Option") ? this : CUIButton::GetInterface(name);
}

void CUIOption::SetAttribute(const char* name, const char* value) {
  if (Is(name, "group")) {
    SetGroup(value);
  } else if (Is(name, "selected")) {
    Selected(ParseBoolString(value), false);
  } else if (Is(name, "selectedimage")) {
    SetSelectedImage(value);
  } else if (Is(name, "bindtabindex")) {
    BindTabIndex(std::atoi(value ? value : ""));
  } else if (Is(name, "bindtablayoutname")) {
    bind_tab_name_ = value ? value : "";
  } else {
    CUIButton::SetAttribute(name, value);
  }
}

bool CUIOption::Activate() {
  if (!IsVisible() || !IsEnabled()) return false;
  OnClick(this);
  NotifyWindow(DUI_MSGTYPE_CLICK);
  Selected(group_.empty() ? !selected_ : true, true);
  return true;
}

bool CUIOption::Selected(bool selected, bool notify) {
  if (selected_ == selected) return selected_;
  selected_ = selected;
  if (selected_) {
    state_ |= UISTATE_SELECTED;
  } else {
    state_ &= ~UISTATE_SELECTED;
  }
  if (selected_ && !group_.empty() && window_ && window_->GetRoot()) {
    // Only one option of a group is selected at a time.
    window_->GetRoot()->FindControlIf([this, notify](CUIControl* c) {
      auto* other = static_cast<CUIOption*>(c->GetInterface("Option"));
      if (other && other != this && other->group_ == group_ && other->selected_) {
        other->Selected(false, notify);
      }
      return false;
    });
  }
  if (notify) NotifyWindow(DUI_MSGTYPE_SELECTCHANGED);
  Invalidate();
  return selected_;
}

// ---- CUIEdit, CUIScrollBar

const char* CUIEdit::GetClass() const { return "EditUI"; }

void* CUIEdit::GetInterface(const char* name) {
  return Is(name, "Edit") ? this : CUILabel::GetInterface(name);
}

const char* CUIScrollBar::GetClass() const { return "ScrollBarUI"; }

void* CUIScrollBar::GetInterface(const char* name) {
  return Is(name, "ScrollBar") ? this : CUIControl::GetInterface(name);
}
