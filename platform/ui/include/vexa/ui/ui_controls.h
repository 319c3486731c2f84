// The framework's built-in controls and containers (model only: layout
// geometry and painting are computed elsewhere).
//
// Thread safety: UI thread only.
#pragma once

#include <string>

#include "vexa/ui/ui_control.h"

class CUILabel : public CUIControl {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  void SetAttribute(const char* name, const char* value) override;
  const std::string& GetFontId() const { return font_; }
  uint32_t GetTextColor() const { return text_color_; }

 protected:
  std::string font_;
  uint32_t text_color_ = 0;
  CUIRect text_padding_;
};

// A label that reacts to the pointer: a press and a release inside it is a
// click (OnClick handlers, then the DUI_MSGTYPE_CLICK notification).
class CUIButton : public CUILabel {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  void SetAttribute(const char* name, const char* value) override;
  void DoEvent(tagTEventUI& event) override;
  // Runs the click: false when the control is disabled or hidden.
  virtual bool Activate();

  unsigned int GetButtonState() const { return state_; }
  void SetButtonState(unsigned int state) { state_ = state; }
  void SetNormalImage(const char* image) { normal_image_ = image ? image : ""; }
  void SetHotImage(const char* image) { hot_image_ = image ? image : ""; }
  void SetPushedImage(const char* image) { pushed_image_ = image ? image : ""; }
  const std::string& GetNormalImage() const { return normal_image_; }
  const std::string& GetHotImage() const { return hot_image_; }
  const std::string& GetPushedImage() const { return pushed_image_; }

  CEventSource OnClick;

 protected:
  unsigned int state_ = 0;
  std::string normal_image_, hot_image_, pushed_image_;
};

// A button with a selected state; options of one group (in one window) are
// mutually exclusive and a click selects; without a group a click toggles.
class CUIOption : public CUIButton {
 public:
  ~CUIOption() override;
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  void SetAttribute(const char* name, const char* value) override;
  bool Activate() override;
  bool IsSelected() const { return selected_; }
  // Sends DUI_MSGTYPE_SELECTCHANGED when the state changes and notify is set.
  virtual bool Selected(bool selected, bool notify = true);
  const std::string& GetGroup() const { return group_; }
  void SetGroup(const char* group) { group_ = group ? group : ""; }
  void SetSelectedImage(const char* image) { selected_image_ = image ? image : ""; }
  const std::string& GetSelectedImage() const { return selected_image_; }
  int GetBindTabIndex() const { return bind_tab_index_; }
  void BindTabIndex(int index) { bind_tab_index_ = index; }
  const std::string& GetBindTabLayoutName() const { return bind_tab_name_; }

 protected:
  bool selected_ = false;
  std::string group_;
  std::string selected_image_;
  int bind_tab_index_ = -1;
  std::string bind_tab_name_;
};

class CUIEdit : public CUILabel {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  std::string GetEditText() const { return GetText(); }
};

class CUIScrollBar : public CUIControl {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  void SetScroolShow(bool show) { show_ = show; }
  bool IsScroolShow() const { return show_; }

 private:
  bool show_ = true;
};

class CUIContainer : public CUIControl {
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
  // Created by EnableVScrollBar's first call; null before.
  CUIScrollBar* GetVerticalScrollBar();

  // Scrolling events (param: the tagTEventUI, dx in wParam, dy in lParam).
  CEventSource OnScroll;
  CEventSource OnScrollUpdate;

 protected:
  CUIRect inset_;
  int child_padding_ = 0;
  bool adapt_to_child_ = false;
  bool vscroll_enabled_ = false;
  bool slider_enabled_ = false;
  std::unique_ptr<CUIScrollBar> vscroll_;
};

class CUIVerticalLayout : public CUIContainer {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
};

class CUIHorizontalLayout : public CUIContainer {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
};

class CUITileLayout : public CUIContainer {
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

 private:
  int columns_ = 1;
  int rows_ = 0;
};

// Shows one child at a time. Selecting sends DUI_MSGTYPE_TABSELECT
// (wParam the new index, lParam the old one) when notify is set.
class CUITabLayout : public CUIContainer {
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
class CListUI : public CUIVerticalLayout {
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
class CListLabelElementUI : public CUIButton {
 public:
  const char* GetClass() const override;
  void* GetInterface(const char* name) override;
  bool Activate() override;
  bool IsSelected() const { return selected_; }
  void SetSelectedState(bool selected) { selected_ = selected; }

 private:
  bool selected_ = false;
};
