/*
 * Turns skin attributes and window events into the state of labels, buttons, options, edit boxes
 * and scroll bars, and paints that state. SetAttribute, GetInterface and DoEvent handle the names
 * or events of their own class and hand the rest to the base class. A mouse press runs through the
 * button's state bits to Activate, which calls the click handlers and then notifies the window; an
 * option also changes its selection there. An edit box keeps a byte offset into its UTF-8 text as
 * caret, and each edit has to leave it on a character boundary. Changes that can alter the size
 * ask for a new layout, the others only for a repaint.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "native.h"
#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_render.h"
#include "vexa/ui/ui_window.h"
#include "vexa/utility/strings.h"

namespace {

// A null first argument matches nothing, so a null name falls through each chain of comparisons to
// the base class. The second argument must not be null.
bool Is(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

}  // namespace

// ---- CUILabel

const char* CUILabel::GetClass() const { return "LabelUI"; }

// The pointer goes out as void*, so a caller has to cast it back to exactly the class that was
// asked for, as CUIOption::Selected does with "Option".
void* CUILabel::GetInterface(const char* name) {
  return Is(name, "Label") ? this : CUIControl::GetInterface(name);
}

// A null value counts as an empty string for the label's own attributes, while the base class gets
// the value as it came.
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
    // Both bits go first, so a second "align" replaces the earlier one, and a value such as "left"
    // leaves neither set.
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

// Another font can change the measured text and with it an estimated size, so this asks for a
// layout, where the colour setters only repaint.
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

// With "big, small" and a skin that defines only "small", the blank is trimmed and "small" is set.
// If the skin defines neither, "big" is set. A list without any id leaves the font as it is.
void CUILabel::SetFonts(const char* ids) {
  // The first id the window's skin defines; without a window, the first.
  std::string list = ids ? ids : "", first;
  size_t start = 0;
  // At start == size the last piece is still looked at, which may be empty; start then becomes
  // size + 1 and ends the loop.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string id = list.substr(start, comma - start);
    // For an id of blanks only, find_first_not_of gives npos and the whole string goes. The next
    // line then erases from npos + 1, which is 0, and that is fine on an empty string.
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
  // A copy is needed because the base call replaces text_, and the comparison below wants the old
  // value.
  const std::string before = text_;
  CUIControl::SetText(text);
  // A label sized by its text changes its layout; a fixed one only repaints.
  if (text_ != before && (fixed_.cx <= 0 || fixed_.cy <= 0)) NeedUpdate();
}

const CUIFont* CUILabel::ResolveFont() const {
  return window_ ? window_->GetResourceMgr().GetFont(font_) : nullptr;
}

// Each fixed dimension wins over the measured one. With a fixed height of 20, no fixed width, text
// 50 wide and paddings of 4 left and right, the result is 58 by 20.
tagSIZE CUILabel::EstimateSize(const tagSIZE& available) {
  (void)available;
  tagSIZE size = fixed_;
  if (size.cx > 0 && size.cy > 0) return size;
  // Empty text adds no padding either, so an unfixed dimension stays 0, which the linear layouts
  // read as a request for a share of the free space.
  if (text_.empty()) return size;
  tagSIZE text = GetTextSize();
  if (size.cx <= 0 && window_ && window_->GetDeviceScaleY() > window_->GetDeviceScaleX()) {
    // In a window scaled more down than across (a keyboard narrowed to its
    // screen), a label sized by its text is as wide as the text drawn
    // upright, as its key labels are: never squeezed.
    text.cx = vexa::ui::detail::UprightTextWidth(ResolveFont(), text_, window_->GetDeviceScaleX(),
                                                 window_->GetDeviceScaleY());
  }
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

// Repaints only on a real change, so callers may set the same state again at no cost.
void CUIButton::SetButtonState(unsigned int state) {
  if (state_ == state) return;
  state_ = state;
  Invalidate();
}

// The disabled bit follows the enabled flag and the other bits survive. A button disabled in
// mid-press still gets its release, which clears the press, and Activate then refuses the click.
void CUIButton::SetEnabled(bool enabled) {
  SetButtonState(enabled ? state_ & ~UISTATE_DISABLED : state_ | UISTATE_DISABLED);
  CUILabel::SetEnabled(enabled);
}

void CUIButton::DoEvent(tagTEventUI& event) {
  switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
    // The second press of a quick pair may arrive as a double click; it starts a press like any
    // other.
    case UIEVENT_DBLCLICK:
      if (IsEnabled() && pos_.PtInRect(event.ptMouse)) {
        state_ |= UISTATE_PUSHED | UISTATE_CAPTURED;
        Invalidate();
      }
      return;
    case UIEVENT_MOUSEMOVE:
      // CAPTURED lasts from press to release, while PUSHED follows the pointer: dragging out shows
      // the button released, dragging back in shows it pressed again.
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
        // The press ends before Activate runs, so click handlers find the button already released.
        // A release outside the button only clears the bits and clicks nothing.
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
      // Cleared even when the button is disabled, so one disabled under the pointer does not come
      // back hot after the pointer has left.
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

// Picks one image, later tests overriding earlier ones: normal, focused, selected, pushed,
// disabled. An empty name never replaces the choice so far, so a button with only a normal image
// shows it in each state. Empty arguments mean that nothing is selected.
void CUIButton::PaintStateImage(CUIRender* render, const std::string& selected,
                                const std::string& selected_pushed) {
  const std::string* image = &normal_image_;
  if ((state_ & UISTATE_FOCUSED) && !focused_image_.empty()) image = &focused_image_;
  if (!selected.empty()) image = &selected;  // a selected option stays selected under the pointer
  if (state_ & UISTATE_PUSHED) {
    // A selected option without a selected-pushed image falls back to the plain pushed one, and
    // without that keeps its selected image while pressed.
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

// Returns false for a hidden or disabled button, with no handler called. Otherwise the button's
// own OnClick handlers run before the window is told.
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

// The click is reported before the selection changes, so click handlers still see the old
// selection.
bool CUIOption::Activate() {
  if (!IsVisible() || !IsEnabled()) return false;
  OnClick(this);
  NotifyWindow(DUI_MSGTYPE_CLICK);
  // An option without a group toggles. One in a group can only be switched on by a click; clicking
  // the selected one again leaves Selected at its first line, with no second SELECTCHANGED.
  Selected(group_.empty() ? !selected_ : true, true);
  return true;
}

// Returns the state after the call. The new state is stored before anything is notified, and the
// early return keeps a repeated call from notifying again or selecting the bound tab again.
bool CUIOption::Selected(bool selected, bool notify) {
  if (selected_ == selected) return selected_;
  selected_ = selected;
  if (selected_) {
    state_ |= UISTATE_SELECTED;
  } else {
    state_ &= ~UISTATE_SELECTED;
  }
  // The search starts at the root, so options with the same group name exclude each other wherever
  // they sit in the window. Without a window the others are left alone.
  if (selected_ && !group_.empty() && window_ && window_->GetRoot()) {
    // Only one option of a group is selected at a time.
    window_->GetRoot()->FindControlIf([this, notify](CUIControl* c) {
      auto* other = static_cast<CUIOption*>(c->GetInterface("Option"));
      if (other && other != this && other->group_ == group_ && other->selected_) {
        // This goes one level deep only: a call with false skips the group search. The option that
        // loses its selection thus notifies with 0 before the new one notifies with 1.
        other->Selected(false, notify);
      }
      // Answering false for each control keeps the search going through the whole tree.
      return false;
    });
  }
  if (notify) NotifyWindow(DUI_MSGTYPE_SELECTCHANGED, selected_ ? 1 : 0);
  if (selected_) SelectBoundTab(notify);
  Invalidate();
  return selected_;
}

void CUIOption::SelectBoundTab(bool notify) {
  // A negative index means that no tab is bound; 0 is a valid page.
  if (bind_tab_index_ < 0 || !window_) return;
  // The named tab layout; without a name, the nearest tab layout among the
  // option's ancestors' descendants.
  CUIControl* tab = nullptr;
  if (!bind_tab_name_.empty()) {
    tab = window_->FindControl(bind_tab_name_.c_str());
  } else {
    // Climbs one ancestor at a time and searches below each, so a tab layout close to the option
    // wins over one further up.
    for (CUIControl* p = parent_; p && !tab; p = p->GetParent()) {
      tab = p->FindControlIf([](CUIControl* c) { return c->GetInterface("TabLayout") != nullptr; });
    }
  }
  // A named control that is no tab layout gives null here, and nothing is selected.
  auto* layout = tab ? static_cast<CUITabLayout*>(tab->GetInterface("TabLayout")) : nullptr;
  if (layout) layout->SelectItem(bind_tab_index_, notify);
}

// A colour whose alpha byte is 0 counts as not set: 0xFF808080 is used for a disabled label,
// 0x00808080 falls back to the normal text colour.
uint32_t CUILabel::CurrentTextColor() const {
  return !IsEnabled() && (disabled_text_color_ >> 24) ? disabled_text_color_ : text_color_;
}

// The selected colour comes first, so an option both selected and disabled shows it when it is
// set.
uint32_t CUIOption::CurrentTextColor() const {
  if (selected_ && (selected_text_color_ >> 24)) return selected_text_color_;
  return CUILabel::CurrentTextColor();
}

// Goes past CUIButton::PaintContent, which passes no selected images and would draw the normal one
// for a selected option.
void CUIOption::PaintContent(CUIRender* render) {
  PaintStateImage(render, selected_ ? selected_image_ : "",
                  selected_ ? selected_pushed_image_ : "");
  CUILabel::PaintContent(render);
}

// ---- CUIEdit, CUIScrollBar

namespace {

// Character boundaries: every byte that does not continue a UTF-8 sequence.
bool Continues(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Steps at least one byte, then over continuation bytes. In "aéb" the é takes bytes 1 and 2, so
// offset 1 leads to 3. At the end it stays at the end.
size_t NextChar(const std::string& s, size_t i) {
  if (i >= s.size()) return s.size();
  do ++i;
  while (i < s.size() && Continues(s[i]));
  return i;
}

// The decrement sits inside the condition, so i has already moved when the byte is tested: in
// "aéb" offset 3 goes by 2 to 1. Offset 0 stays 0.
size_t PrevChar(const std::string& s, size_t i) {
  while (i > 0 && Continues(s[--i])) {
  }
  return i;
}

// Counts the bytes that start a character, so "aéb" gives 3 though it has 4 bytes.
size_t CountChars(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += Continues(c) ? 0 : 1;
  return n;
}

// Characters an edit box takes: no control characters, no surrogates,
// nothing beyond Unicode.
bool Typable(WPARAM c) {
  return c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0) && !(c >= 0xd800 && c < 0xe000) &&
         c <= 0x10ffff;
}

}  // namespace

const char* CUIEdit::GetClass() const { return "EditUI"; }

void* CUIEdit::GetInterface(const char* name) {
  return Is(name, "Edit") ? this : CUILabel::GetInterface(name);
}

void CUIEdit::SetAttribute(const char* name, const char* value) {
  if (Is(name, "maxchar")) {
    const long count = std::strtol(value ? value : "", nullptr, 10);
    // Zero, a negative number or text without a number gives 0, and with 0 Insert refuses every
    // character; it does not mean unlimited.
    max_chars_ = count > 0 ? static_cast<size_t>(count) : 0;
  } else {
    CUILabel::SetAttribute(name, value);
  }
}

void CUIEdit::SetText(const char* text) {
  CUILabel::SetText(text);
  // The old offset could lie beyond the new text or inside one of its characters, so the caret
  // goes to the end. maxchar is not applied to text set this way.
  caret_ = text_.size();
  Invalidate();
}

// An offset beyond the text is cut to its end, and one inside a character moves back to its first
// byte. Insert and OnKey rely on this when they cut the string at the caret.
void CUIEdit::SetCaret(size_t offset) {
  offset = std::min(offset, text_.size());
  while (offset > 0 && offset < text_.size() && Continues(text_[offset])) --offset;
  if (offset == caret_) return;
  caret_ = offset;
  Invalidate();
}

bool CUIEdit::IsCaretShown() const {
  return window_ && window_->HasKeyboardFocus() && IsFocused() && IsEnabled();
}

void CUIEdit::DoEvent(tagTEventUI& event) {
  switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
      if (!IsEnabled()) return;
      SetCaret(OffsetAt(event.ptMouse.x));
      if (window_) window_->TakeKeyboardFocus();
      // SetCaret repaints only if the caret moved, but a click on the same spot can still make the
      // caret appear.
      Invalidate();
      return;
    case UIEVENT_SETFOCUS:
      Invalidate();
      return;
    case UIEVENT_KILLFOCUS:
      // Another control of the window took the focus: keys would reach no
      // box, so the application gets them again.
      Invalidate();
      if (window_) window_->ReturnKeyboardFocus();
      return;
    case UIEVENT_KEYDOWN:
      if (IsEnabled()) OnKey(event.wParam);
      return;
    case UIEVENT_CHAR:
      // Backspace and the other control characters are refused here, so they act only through
      // their KEYDOWN event.
      if (IsEnabled() && Typable(event.wParam)) Insert(static_cast<uint32_t>(event.wParam));
      return;
    default:
      CUILabel::DoEvent(event);
  }
}

// Keys that find nothing to do, such as Backspace at the start or Delete at the end, return
// without a TEXTCHANGED.
void CUIEdit::OnKey(WPARAM key) {
  switch (key) {
    case UIKEY_BACK:
      if (caret_ == 0) return;
      {
        // Removes a whole character: in "aéb" with the caret at 3, from is 1, two bytes go and the
        // caret lands at 1.
        const size_t from = PrevChar(text_, caret_);
        text_.erase(from, caret_ - from);
        caret_ = from;
      }
      return Changed();
    case UIKEY_DELETE:
      if (caret_ >= text_.size()) return;
      // The caret stays where it is, as the text behind it moves up.
      text_.erase(caret_, NextChar(text_, caret_) - caret_);
      return Changed();
    case UIKEY_LEFT:
      return SetCaret(PrevChar(text_, caret_));
    case UIKEY_RIGHT:
      return SetCaret(NextChar(text_, caret_));
    case UIKEY_HOME:
      return SetCaret(0);
    case UIKEY_END:
      return SetCaret(text_.size());
    case UIKEY_RETURN:
      return NotifyWindow(DUI_MSGTYPE_RETURN);
    case UIKEY_ESCAPE:
      if (window_) window_->ReturnKeyboardFocus();
      return;
    default:
      return;
  }
}

// The limit counts characters, but the caret moves by bytes: é adds one to the count and 2 to
// caret_.
void CUIEdit::Insert(uint32_t code_point) {
  if (CountChars(text_) >= max_chars_) return;
  std::string bytes;
  vexa::helper::utf8_append(bytes, code_point);
  text_.insert(caret_, bytes);
  caret_ += bytes.size();
  Changed();
}

// Ends each edit made by key. The notification comes last, when text_ and caret_ fit together
// again, since a handler may read or replace the text.
void CUIEdit::Changed() {
  if (fixed_.cx <= 0 || fixed_.cy <= 0) NeedUpdate();
  Invalidate();
  NotifyWindow(DUI_MSGTYPE_TEXTCHANGED);
}

CUIRect CUIEdit::TextArea() const {
  CUIRect rc = pos_;
  rc.Deflate(text_padding_);
  return rc;
}

// Measures the first bytes of the text as one string, so the count has to end on a character
// boundary.
long CUIEdit::TextWidth(size_t bytes) const {
  return vexa::ui::detail::MeasureText(ResolveFont(), text_.substr(0, bytes)).cx;
}

size_t CUIEdit::OffsetAt(long x) const {
  // The boundary nearest to x (window coordinates); the later one of two as
  // near.
  const long target = x - (TextArea().left - scroll_);
  size_t best = 0;
  long best_distance = std::labs(target);
  for (size_t i = NextChar(text_, 0); i <= text_.size() && !text_.empty(); i = NextChar(text_, i)) {
    const long distance = std::labs(TextWidth(i) - target);
    // With characters 10 wide and target 15, offsets 1 and 2 are both 5 away, and <= lets the
    // later one win.
    if (distance <= best_distance) best = i, best_distance = distance;
    // NextChar returns the size again at the end, so without this break the loop would not finish.
    if (i == text_.size()) break;
  }
  return best;
}

void CUIEdit::PaintContent(CUIRender* render) {
  const CUIRect area = TextArea();
  const long width = area.GetWidth();
  if (width <= 0 || area.GetHeight() <= 0) return;
  // The caret stays in view: the text slides sideways as far as needed.
  const long total = TextWidth(text_.size());
  const long caret_x = TextWidth(caret_);
  // With an area 100 wide and the caret at 150, scroll_ becomes 51 and the caret is drawn at 99,
  // the last column inside. OffsetAt uses the value left by the latest paint.
  if (caret_x - scroll_ > width - 1) scroll_ = caret_x - width + 1;
  if (caret_x < scroll_) scroll_ = caret_x;
  // Pulls the text back after deletions so that no gap stays on the right, and text that fits goes
  // back to 0. The extra 1 leaves room for the caret behind the last character.
  scroll_ = std::max(0L, std::min(scroll_, total - width + 1));
  render->PushClip(area);
  if (!text_.empty()) {
    // The rectangle is as wide as the whole text, and the clip cuts it to the area. Centre and
    // right alignment are masked out because the caret and OffsetAt measure from the left edge.
    const CUIRect rc(area.left - scroll_, area.top,
                     std::max(area.right, area.left - scroll_ + total + 1), area.bottom);
    render->DrawText(rc, text_, ResolveFont(), CurrentTextColor(),
                     text_style_ & ~(UI_TEXT_CENTER | UI_TEXT_RIGHT));
  }
  if (IsCaretShown()) {
    // The height is taken from a fixed character, so an empty box has a caret too. It is at least
    // 1 and no taller than the area.
    const long line = std::min(area.GetHeight(),
                               std::max(1L, vexa::ui::detail::MeasureText(ResolveFont(), "|").cy));
    const long x = area.left + caret_x - scroll_;
    const long top = area.top + (area.GetHeight() - line) / 2;
    const tagPOINT points[] = {{x, top}, {x, top + line}};
    render->DrawLine(points, 2, 1, CurrentTextColor());
  }
  render->PopClip();
}

const char* CUIScrollBar::GetClass() const { return "ScrollBarUI"; }

void* CUIScrollBar::GetInterface(const char* name) {
  return Is(name, "ScrollBar") ? this : CUIControl::GetInterface(name);
}
