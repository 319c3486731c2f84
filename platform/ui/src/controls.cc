#include <cstdlib>
#include <cstring>
#include <string>

#include "native.h"
#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_render.h"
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
    SetFont(v);
  } else if (Is(name, "textcolor")) {
    SetTextColor(ParseColorString(v));
  } else if (Is(name, "selectedtextcolor")) {
    SetSelectedTextColor(ParseColorString(v));
  } else if (Is(name, "disabledtextcolor")) {
    disabled_text_color_ = ParseColorString(v);
    Invalidate();
  } else if (Is(name, "textid")) {
    text_id_ = v;
  } else if (Is(name, "fonts")) {
    SetFonts(v);
  } else if (Is(name, "textpadding")) {
    SetTextPadding(ParseRectString(v));
  } else if (Is(name, "align")) {
    text_style_ &= ~(UI_TEXT_CENTER | UI_TEXT_RIGHT);
    if (Is(v, "center")) text_style_ |= UI_TEXT_CENTER;
    if (Is(v, "right")) text_style_ |= UI_TEXT_RIGHT;
    Invalidate();
  } else if (Is(name, "valign")) {
    text_style_ &= ~(UI_TEXT_VCENTER | UI_TEXT_BOTTOM);
    if (Is(v, "vcenter") || Is(v, "center")) text_style_ |= UI_TEXT_VCENTER;
    if (Is(v, "bottom")) text_style_ |= UI_TEXT_BOTTOM;
    Invalidate();
  } else {
    CUIControl::SetAttribute(name, value);
  }
}

void CUILabel::SetFont(const char* id) {
  font_ = id ? id : "";
  NeedUpdate();
}

void CUILabel::SetTextColor(uint32_t argb) {
  text_color_ = argb;
  Invalidate();
}

void CUILabel::SetSelectedTextColor(uint32_t argb) {
  selected_text_color_ = argb;
  Invalidate();
}

void CUILabel::SetFonts(const char* ids) {
  // The first id the window's skin defines; without a window, the first.
  std::string list = ids ? ids : "", first;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string id = list.substr(start, comma - start);
    id.erase(0, id.find_first_not_of(' '));
    id.erase(id.find_last_not_of(' ') + 1);
    start = comma + 1;
    if (id.empty()) continue;
    if (first.empty()) first = id;
    if (window_ && window_->GetResourceMgr().GetFont(id)) return SetFont(id.c_str());
  }
  if (!first.empty()) SetFont(first.c_str());
}

void CUILabel::SetTextPadding(const CUIRect& rc) {
  text_padding_ = rc;
  NeedUpdate();
}

void CUILabel::SetText(const char* text) {
  const std::string before = text_;
  CUIControl::SetText(text);
  // A label sized by its text changes its layout; a fixed one only repaints.
  if (text_ != before && (fixed_.cx <= 0 || fixed_.cy <= 0)) NeedUpdate();
}

const CUIFont* CUILabel::ResolveFont() const {
  return window_ ? window_->GetResourceMgr().GetFont(font_) : nullptr;
}

tagSIZE CUILabel::EstimateSize(const tagSIZE& available) {
  (void)available;
  tagSIZE size = fixed_;
  if (size.cx > 0 && size.cy > 0) return size;
  if (text_.empty()) return size;
  const tagSIZE text = GetTextSize();
  if (size.cx <= 0) size.cx = text.cx + text_padding_.left + text_padding_.right;
  if (size.cy <= 0) size.cy = text.cy + text_padding_.top + text_padding_.bottom;
  return size;
}

tagSIZE CUILabel::GetTextSize() const {
  return vexa::ui::detail::MeasureText(ResolveFont(), text_);
}

void CUILabel::PaintContent(CUIRender* render) {
  if (text_.empty()) return;
  CUIRect rc = pos_;
  rc.Deflate(text_padding_);
  render->DrawText(rc, text_, ResolveFont(), CurrentTextColor(), text_style_);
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
  } else if (Is(name, "focusedimage")) {
    focused_image_ = value ? value : "";
  } else if (Is(name, "disabledimage")) {
    disabled_image_ = value ? value : "";
  } else {
    CUILabel::SetAttribute(name, value);
  }
}

void CUIButton::SetButtonState(unsigned int state) {
  if (state_ == state) return;
  state_ = state;
  Invalidate();
}

void CUIButton::SetEnabled(bool enabled) {
  SetButtonState(enabled ? state_ & ~UISTATE_DISABLED : state_ | UISTATE_DISABLED);
  CUILabel::SetEnabled(enabled);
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
    case UIEVENT_SETFOCUS:
      SetButtonState(state_ | UISTATE_FOCUSED);
      return;
    case UIEVENT_KILLFOCUS:
      SetButtonState(state_ & ~UISTATE_FOCUSED);
      return;
    default:
      CUILabel::DoEvent(event);
  }
}

void CUIButton::PaintStateImage(CUIRender* render, const std::string& selected,
                                const std::string& selected_pushed) {
  const std::string* image = &normal_image_;
  if ((state_ & UISTATE_FOCUSED) && !focused_image_.empty()) image = &focused_image_;
  if (!selected.empty()) image = &selected;  // a selected option stays selected under the pointer
  if (state_ & UISTATE_PUSHED) {
    if (!selected.empty() && !selected_pushed.empty()) {
      image = &selected_pushed;
    } else if (!pushed_image_.empty()) {
      image = &pushed_image_;
    }
  }
  if (!IsEnabled() && !disabled_image_.empty()) image = &disabled_image_;
  // The hot image lights the button up from below: the icon stays on top.
  const bool hot = (state_ & UISTATE_HOT) && !(state_ & UISTATE_PUSHED) && IsEnabled();
  if (hot && !hot_image_.empty()) DrawImage(render, pos_, hot_image_);
  if (!image->empty()) DrawImage(render, pos_, *image);
}

void CUIButton::PaintContent(CUIRender* render) {
  PaintStateImage(render, "", "");
  CUILabel::PaintContent(render);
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
  } else if (Is(name, "selectedpushedimage")) {
    SetSelectedPushedImage(value);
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
  if (notify) NotifyWindow(DUI_MSGTYPE_SELECTCHANGED, selected_ ? 1 : 0);
  if (selected_) SelectBoundTab(notify);
  Invalidate();
  return selected_;
}

void CUIOption::SelectBoundTab(bool notify) {
  if (bind_tab_index_ < 0 || !window_) return;
  // The named tab layout; without a name, the nearest tab layout among the
  // option's ancestors' descendants.
  CUIControl* tab = nullptr;
  if (!bind_tab_name_.empty()) {
    tab = window_->FindControl(bind_tab_name_.c_str());
  } else {
    for (CUIControl* p = parent_; p && !tab; p = p->GetParent()) {
      tab = p->FindControlIf([](CUIControl* c) { return c->GetInterface("TabLayout") != nullptr; });
    }
  }
  auto* layout = tab ? static_cast<CUITabLayout*>(tab->GetInterface("TabLayout")) : nullptr;
  if (layout) layout->SelectItem(bind_tab_index_, notify);
}

uint32_t CUILabel::CurrentTextColor() const {
  return !IsEnabled() && (disabled_text_color_ >> 24) ? disabled_text_color_ : text_color_;
}

uint32_t CUIOption::CurrentTextColor() const {
  if (selected_ && (selected_text_color_ >> 24)) return selected_text_color_;
  return CUILabel::CurrentTextColor();
}

void CUIOption::PaintContent(CUIRender* render) {
  PaintStateImage(render, selected_ ? selected_image_ : "",
                  selected_ ? selected_pushed_image_ : "");
  CUILabel::PaintContent(render);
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
