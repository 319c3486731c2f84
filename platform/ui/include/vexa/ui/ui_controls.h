// The framework's built-in controls and containers (model only: layout
// geometry and painting are computed elsewhere).
//
// Thread safety: UI thread only.
#pragma once

#include <string>

#include "vexa/ui/export.h"
#include "vexa/ui/ui_control.h"
#include "vexa/ui/ui_resource.h"

class VEXA_UI_EXPORT CUILabel : public CUIControl {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  void SetAttribute(const char* name, const char* value) override;
  const std::string& GetFontId() const { return font_; }
  void SetFont(const char* id);
  uint32_t GetTextColor() const { return text_color_; }
  void SetTextColor(uint32_t argb);
  // The text colour of a selected option ("selectedtextcolor"); 0: the text
  // colour.
  uint32_t GetSelectedTextColor() const { return selected_text_color_; }
  void SetSelectedTextColor(uint32_t argb);
  // "textid": the id of the text in the skin's texts, kept for the controls
  // that look texts up by id.
  const std::string& GetTextId() const { return text_id_; }
  // "fonts": font ids in order of preference; the first the skin defines
  // becomes the label's font.
  void SetFonts(const char* ids);
  const CUIRect& GetTextPadding() const { return text_padding_; }
  void SetTextPadding(const CUIRect& rc);
  // UI_TEXT_* flags ("align": left, center, right; "valign": top, vcenter,
  // bottom). Default: left, vertically centred.
  unsigned int GetTextStyle() const { return text_style_; }
  void SetText(const char* text) override;
  // A dimension without a fixed size measures the text in the label's font
  // (plus text padding).
  tagSIZE EstimateSize(const tagSIZE& available) override;
  // The size the text takes in the label's font (its metrics, rounded up);
  // 0x0 without text or before the application is set up.
  tagSIZE GetTextSize() const;
  void PaintContent(CUIRender* render) override;

 protected:
  // The label's font from its window's resource manager, or null.
  const CUIFont* ResolveFont() const;
  // The colour the text is drawn in now: the disabled colour
  // ("disabledtextcolor") while disabled, when set.
  virtual uint32_t CurrentTextColor() const;
  std::string font_;
  std::string text_id_;
  uint32_t text_color_ = 0xff000000u;
  uint32_t selected_text_color_ = 0;
  uint32_t disabled_text_color_ = 0;
  CUIRect text_padding_;
  unsigned int text_style_ = 0x4;  // UI_TEXT_LEFT | UI_TEXT_VCENTER
};

// A label that reacts to the pointer: a press and a release inside it is a
// click (OnClick handlers, then the DUI_MSGTYPE_CLICK notification).
class VEXA_UI_EXPORT CUIButton : public CUILabel {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  void SetAttribute(const char* name, const char* value) override;
  void DoEvent(tagTEventUI& event) override;
  // Runs the click: false when the control is disabled or hidden.
  virtual bool Activate();

  unsigned int GetButtonState() const { return state_; }
  // Repaints when the state changes.
  void SetButtonState(unsigned int state);
  void SetEnabled(bool enabled) override;
  void SetNormalImage(const char* image) { normal_image_ = image ? image : ""; }
  void SetHotImage(const char* image) { hot_image_ = image ? image : ""; }
  void SetPushedImage(const char* image) { pushed_image_ = image ? image : ""; }
  const std::string& GetNormalImage() const { return normal_image_; }
  const std::string& GetHotImage() const { return hot_image_; }
  const std::string& GetPushedImage() const { return pushed_image_; }
  void PaintContent(CUIRender* render) override;

  CEventSource OnClick;

 protected:
  // Draws the image of the current state: disabled, pushed, selected,
  // focused, then normal; a state without an image of its own falls through
  // to the next. While hot (and not pushed) the hot image is drawn first,
  // under it, so that a hover highlight never hides the button's icon.
  void PaintStateImage(CUIRender* render, const std::string& selected,
                       const std::string& selected_pushed);
  unsigned int state_ = 0;
  std::string normal_image_, hot_image_, pushed_image_, focused_image_, disabled_image_;
};

// A button with a selected state; options of one group (in one window) are
// mutually exclusive and a click selects; without a group a click toggles.
class VEXA_UI_EXPORT CUIOption : public CUIButton {
 public:
  ~CUIOption() override;
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  void SetAttribute(const char* name, const char* value) override;
  bool Activate() override;
  bool IsSelected() const { return selected_; }
  // Sends DUI_MSGTYPE_SELECTCHANGED (wParam 1 selected, 0 not) when the
  // state changes and notify is set.
  virtual bool Selected(bool selected, bool notify = true);
  const std::string& GetGroup() const { return group_; }
  void SetGroup(const char* group) { group_ = group ? group : ""; }
  void SetSelectedImage(const char* image) { selected_image_ = image ? image : ""; }
  const std::string& GetSelectedImage() const { return selected_image_; }
  void SetSelectedPushedImage(const char* image) { selected_pushed_image_ = image ? image : ""; }
  const std::string& GetSelectedPushedImage() const { return selected_pushed_image_; }
  void PaintContent(CUIRender* render) override;
  int GetBindTabIndex() const { return bind_tab_index_; }
  void BindTabIndex(int index) { bind_tab_index_ = index; }
  const std::string& GetBindTabLayoutName() const { return bind_tab_name_; }

 protected:
  uint32_t CurrentTextColor() const override;
  bool selected_ = false;
  std::string group_;
  std::string selected_image_;
  std::string selected_pushed_image_;
  int bind_tab_index_ = -1;
  std::string bind_tab_name_;

 private:
  void SelectBoundTab(bool notify);
};

// A one-line text box. A press on it gives its window the keyboard focus
// (CUIWindow::TakeKeyboardFocus) and places the caret; while the box is the
// window's focused control and the window holds the keyboard focus it shows
// the caret and takes keys: printable characters, Backspace, Delete, Left,
// Right, Home and End edit (each change sends DUI_MSGTYPE_TEXTCHANGED),
// Enter sends DUI_MSGTYPE_RETURN, and Escape, or the focus moving to another
// control, gives the keyboard focus back. The text is left-aligned and
// scrolls sideways to keep the caret in view; it holds at most "maxchar"
// characters (255 by default). SetText changes the text without a
// notification and puts the caret at its end.
class VEXA_UI_EXPORT CUIEdit : public CUILabel {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  void SetAttribute(const char* name, const char* value) override;
  std::string GetEditText() const { return GetText(); }
  void SetText(const char* text) override;
  // The caret as a byte offset into the text, always at the start of a
  // character.
  size_t GetCaret() const { return caret_; }
  void SetCaret(size_t offset);
  size_t GetMaxChar() const { return max_chars_; }
  void SetMaxChar(size_t count) { max_chars_ = count; }
  // Whether the caret shows: focused, in a window holding the keyboard.
  bool IsCaretShown() const;
  void DoEvent(tagTEventUI& event) override;
  void PaintContent(CUIRender* render) override;

 private:
  void OnKey(WPARAM key);
  void Insert(uint32_t code_point);
  void Changed();
  // The text area (position less text padding) and the text's left edge.
  CUIRect TextArea() const;
  long TextWidth(size_t bytes) const;
  size_t OffsetAt(long x) const;
  size_t caret_ = 0;
  long scroll_ = 0;  // pixels of text scrolled out on the left
  size_t max_chars_ = 255;
};

// The scroll bar a container paints along its right edge: the range and
// position mirror the container's vertical scrolling.
class VEXA_UI_EXPORT CUIScrollBar : public CUIControl {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  void SetScroolShow(bool show) { show_ = show; }
  bool IsScroolShow() const { return show_; }
  void SetScrollRange(int range) { range_ = range > 0 ? range : 0; }
  int GetScrollRange() const { return range_; }
  void SetScrollPos(int pos) { pos_value_ = pos < 0 ? 0 : (pos > range_ ? range_ : pos); }
  int GetScrollPos() const { return pos_value_; }
  // The thumb for the bar's current rectangle and a page of page pixels.
  CUIRect GetThumbRect(int page) const;
  void PaintContent(CUIRender* render) override;

  static constexpr int kWidth = 4;

 private:
  bool show_ = true;
  int range_ = 0;
  int pos_value_ = 0;
};

class VEXA_UI_EXPORT CUIContainer : public CUIControl {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  void SetAttribute(const char* name, const char* value) override;
  const CUIRect& GetInset() const { return inset_; }
  void SetInset(const CUIRect& rc) { inset_ = rc; }
  int GetChildPadding() const { return child_padding_; }
  void SetChildPadding(int padding) { child_padding_ = padding; }
  void SetAdaptToChildSize(bool adapt) { adapt_to_child_ = adapt; }
  bool IsAdaptToChildSize() const { return adapt_to_child_; }
  void EnableVScrollBar(bool enable = true) { vscroll_enabled_ = enable; }
  void SetEnableSlider(bool enable) { slider_enabled_ = enable; }
  // "wholechildren": a child that the inset area (the scrolled view) shows
  // only in part is neither drawn nor hit, so a row never shows half an item.
  void SetWholeChildren(bool whole) { whole_children_ = whole; }
  bool IsWholeChildren() const { return whole_children_; }
  // Whether the container shows the child (see SetWholeChildren).
  bool ShowsChild(const CUIControl* child) const;
  // Created by EnableVScrollBar's first call; null before.
  CUIScrollBar* GetVerticalScrollBar();

  // Layout. A plain container gives each child the inset area (a floating
  // child its own position relative to the container).
  void SetPos(const CUIRect& rc, bool need_invalidate = true) override;
  // Fixed dimensions as they are; the others, with adapttochildsize, the
  // size of the content (children, paddings, inset), else 0.
  tagSIZE EstimateSize(const tagSIZE& available) override;
  void DoPaint(CUIRender* render, const CUIRect& paint) override;
  void DoEvent(tagTEventUI& event) override;

  // Scrolling. The position is the offset of the content from the inset
  // area's top-left corner, between 0 and the range (content size less the
  // inset area, never negative). Every change of position raises OnScroll
  // with a tagTEventUI of type UIEVENT_SCROLL (dx in wParam, dy in lParam,
  // as signed values); a layout that clamps the position raises
  // OnScrollUpdate (UIEVENT_SCROLLUPDATE) the same way.
  tagSIZE GetScrollPos() const { return scroll_pos_; }
  tagSIZE GetScrollRange() const { return scroll_range_; }
  void SetScrollPos(const tagSIZE& pos, bool notify = true);
  // A line is kLineStep pixels; a page the inset area's height or width.
  void LineUp();
  void LineDown();
  void LineLeft();
  void LineRight();
  void PageUp();
  void PageDown();
  void PageLeft();
  void PageRight();
  void MoveUp(int pixels);
  void MoveDown(int pixels);
  bool CanLineUp() const { return scroll_pos_.cy > 0; }
  bool CanLineDown() const { return scroll_pos_.cy < scroll_range_.cy; }
  bool CanPageUp() const { return CanLineUp(); }
  bool CanPageDown() const { return CanLineDown(); }
  bool CanPageLeft() const { return scroll_pos_.cx > 0; }
  bool CanPageRight() const { return scroll_pos_.cx < scroll_range_.cx; }
  // The index-th visible child (children hidden do not count), or null.
  CUIControl* GetVisbledItemAt(int index) const;
  // The inset area: where children are laid out and what scrolling shows.
  CUIRect GetClientRect() const;

  // Sliding: a press inside a container with "slider" set that moves
  // further than kSlideThreshold drags the content.
  bool IsSliderEnabled() const { return slider_enabled_; }
  bool IsSliding() const { return sliding_; }
  void BeginSlide(const tagPOINT& pt);
  void SlideTo(const tagPOINT& pt);

  static constexpr int kLineStep = 20;
  static constexpr int kSlideThreshold = 6;

  // Scrolling events (param: the tagTEventUI, dx in wParam, dy in lParam).
  CEventSource OnScroll;
  CEventSource OnScrollUpdate;

 protected:
  // Records the content size of a layout pass, clamps the position into
  // the new range (raising OnScrollUpdate when it moved) and places the
  // scroll bar.
  void FinishLayout(const tagSIZE& content);
  // Lays out the floating children (position relative to the inset area).
  void PlaceFloats(const CUIRect& area);
  // Size of the children's content for the adapt-to-child estimate.
  virtual tagSIZE EstimateContent(const tagSIZE& available);
  void RaiseScroll(CEventSource& source, int type, long dx, long dy);
  tagSIZE scroll_pos_;
  tagSIZE scroll_range_;
  tagSIZE content_;
  bool sliding_ = false;
  bool slide_armed_ = false;
  tagPOINT slide_origin_;
  tagSIZE slide_origin_pos_;
  CUIRect inset_;
  int child_padding_ = 0;
  bool adapt_to_child_ = false;
  bool vscroll_enabled_ = false;
  bool slider_enabled_ = false;
  bool whole_children_ = false;
  std::unique_ptr<CUIScrollBar> vscroll_;
};

// Children one below the other: fixed heights as they are, heights the
// children estimate next, and what is left shared equally by the others.
// Widths: fixed, else the full inset width.
class VEXA_UI_EXPORT CUIVerticalLayout : public CUIContainer {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  void SetPos(const CUIRect& rc, bool need_invalidate = true) override;

 protected:
  tagSIZE EstimateContent(const tagSIZE& available) override;
};

// The same along the horizontal axis.
class VEXA_UI_EXPORT CUIHorizontalLayout : public CUIContainer {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  void SetPos(const CUIRect& rc, bool need_invalidate = true) override;

 protected:
  tagSIZE EstimateContent(const tagSIZE& available) override;
};

class VEXA_UI_EXPORT CUITileLayout : public CUIContainer {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  void SetAttribute(const char* name, const char* value) override;
  int GetColumns() const { return columns_; }
  void SetColumns(int n) { columns_ = n > 0 ? n : 1; }
  int GetRows() const { return rows_; }
  void SetRows(int n) { rows_ = n > 0 ? n : 0; }
  // The direct child with that name, or null.
  CUIControl* GetItemByName(const char* name) const;
  // Cells: columns across the inset width (less child paddings); cell
  // height the inset height divided by rows when rows are set, else the
  // tallest fixed or estimated height of the row's items (else the cell
  // width). Rows beyond the inset height scroll.
  void SetPos(const CUIRect& rc, bool need_invalidate = true) override;

 protected:
  tagSIZE EstimateContent(const tagSIZE& available) override;

 private:
  int columns_ = 1;
  int rows_ = 0;
};

// Shows one child at a time. Selecting sends DUI_MSGTYPE_TABSELECT
// (wParam the new index, lParam the old one) when notify is set.
class VEXA_UI_EXPORT CUITabLayout : public CUIContainer {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  void SetAttribute(const char* name, const char* value) override;
  bool Add(CUIControl* child) override;
  bool AddAt(CUIControl* child, int index) override;
  bool Remove(CUIControl* child, bool do_not_destroy = false) override;
  void RemoveAll() override;
  virtual bool SelectItem(int index, bool notify = true);
  bool SelectItem(CUIControl* control, bool notify = true);
  int GetCurSel() const { return cur_sel_; }
  CUIControl* GetCurSelItem() const { return GetItemAt(cur_sel_); }
  int GetLastSel() const { return last_sel_; }

 private:
  void ShowOnly(int index);
  int wanted_sel_ = -1;  // "selectedid" waiting for its child
  int cur_sel_ = -1;
  int last_sel_ = -1;
};

class CListLabelElementUI;

// A vertical list of elements; one element is selected at a time.
// Selecting sends DUI_MSGTYPE_ITEMSELECT (wParam new index, lParam old).
class VEXA_UI_EXPORT CListUI : public CUIVerticalLayout {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  virtual bool SelectItem(int index, bool take_focus = false, bool notify = true);
  int GetCurSel() const { return cur_sel_; }
  // Called by an element on its click.
  void OnElementClick(CListLabelElementUI* element);

 private:
  int cur_sel_ = -1;
};

// An element of a CListUI. A click sends DUI_MSGTYPE_ITEMCLICK and selects
// it; a click on the element already selected sends DUI_MSGTYPE_ITEMRECLICK.
class VEXA_UI_EXPORT CListLabelElementUI : public CUIButton {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  bool Activate() override;
  bool IsSelected() const { return selected_; }
  void SetSelectedState(bool selected) { selected_ = selected; }

 private:
  bool selected_ = false;
};
