// The control object model.
//
// A CUIControl is a node of a window's control tree: it owns its children
// (deleted with it), knows its parent and its window, carries a name, a class
// text, attributes, text, user data, a tag, an index, a tool tip and its
// states. Every control may hold children; containers add layout on top.
//
// Thread safety: UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vexa/ui/export.h"
#include "vexa/ui/ui_event.h"
#include "vexa/ui/ui_notify.h"
#include "vexa/ui/ui_types.h"

class CUIWindow;
class CUIRender;

// Button state bits (CUIButton::GetButtonState).
constexpr unsigned int UISTATE_FOCUSED = 0x01;
constexpr unsigned int UISTATE_SELECTED = 0x02;
constexpr unsigned int UISTATE_DISABLED = 0x04;
constexpr unsigned int UISTATE_HOT = 0x08;
constexpr unsigned int UISTATE_PUSHED = 0x10;
constexpr unsigned int UISTATE_READONLY = 0x20;
constexpr unsigned int UISTATE_CAPTURED = 0x40;

class VEXA_UI_EXPORT CUIControl {
 public:
  CUIControl();
  virtual ~CUIControl();
  CUIControl(const CUIControl&) = delete;
  CUIControl& operator=(const CUIControl&) = delete;

  // Identity.
  virtual const char* GetClass() const;
  // The object seen as the named interface ("Control", "Label", ...), or null.
  virtual void* GetInterface(const char* name);
  const std::string& GetName() const { return name_; }
  void SetName(const char* name) { name_ = name ? name : ""; }

  // Tree. The control takes ownership of a child it accepts; a child still
  // held by a parent is refused (remove it with do_not_destroy first).
  virtual bool Add(CUIControl* child);
  virtual bool AddAt(CUIControl* child, int index);
  // Removes and deletes the child (unless do_not_destroy).
  virtual bool Remove(CUIControl* child, bool do_not_destroy = false);
  virtual bool RemoveAt(int index, bool do_not_destroy = false);
  virtual void RemoveAll();
  int GetCount() const { return static_cast<int>(children_.size()); }
  CUIControl* GetItemAt(int index) const;
  int GetItemIndex(CUIControl* child) const;
  CUIControl* GetParent() const { return parent_; }
  // The first control of this subtree (depth first, this one included) with
  // the name; null for an empty name.
  CUIControl* FindControl(const char* name);
  // As FindControl, below this control only.
  CUIControl* FindSubControl(const char* name);
  // Visits this control and its subtree depth first; stops when fn answers true.
  CUIControl* FindControlIf(const std::function<bool(CUIControl*)>& fn);

  // Window. REQUIRES: parent is null or an ancestor in the same window.
  // With init, Init() runs for this control and its subtree.
  virtual void SetOwnWindow(CUIWindow* window, CUIControl* parent, bool init = true);
  CUIWindow* GetOwnWindow() const { return window_; }
  // Attaches the control's event handlers; the builder calls it once the tree
  // is complete. Runs the OnInit source.
  virtual void Init();
  void DoInit();

  // Attributes. Unknown names are ignored.
  virtual void SetAttribute(const char* name, const char* value);
  // Applies the attributes of the named style of the window's style manager.
  virtual void SetStyle(const char* style);

  // Texts and data.
  virtual std::string GetText() const { return text_; }
  virtual void SetText(const char* text);
  std::string GetToolTip() const { return tooltip_; }
  void SetToolTip(const char* text) { tooltip_ = text ? text : ""; }
  std::string GetUserData() const { return userdata_; }
  void SetUserData(const char* text) { userdata_ = text ? text : ""; }
  uintptr_t GetTag() const { return tag_; }
  void SetTag(uintptr_t tag) { tag_ = tag; }
  int GetIndex() const { return index_; }
  void SetIndex(int index) { index_ = index; }

  // States.
  bool IsVisible() const;  // this control and every ancestor visible
  bool IsVisibleSelf() const { return visible_; }
  virtual void SetVisible(bool visible);
  bool IsEnabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled);
  bool IsMouseEnabled() const { return mouse_enabled_; }
  void SetMouseEnabled(bool enabled) { mouse_enabled_ = enabled; }
  // Pressed: the pointer went down on this control and has not come up.
  // The window keeps it; a control may set or clear it for its own needs.
  bool IsPressed() const { return pressed_; }
  void SetPressed(bool pressed) { pressed_ = pressed; }
  bool IsFocused() const;
  void SetFocus();
  bool IsFloat() const { return float_; }

  // Geometry in window coordinates; the window's layout pass computes it
  // (SetPos of a container lays its children out).
  const CUIRect& GetPos() const { return pos_; }
  virtual void SetPos(const CUIRect& rc, bool need_invalidate = true);
  // Fixed sizes (0: sized by the layout) and the outer padding a layout
  // keeps around the control.
  int GetFixedWidth() const { return fixed_.cx; }
  int GetFixedHeight() const { return fixed_.cy; }
  void SetFixedWidth(int cx);
  void SetFixedHeight(int cy);
  const CUIRect& GetPadding() const { return padding_; }
  void SetPadding(const CUIRect& rc);
  // Position of a floating control relative to its parent's top-left corner.
  void SetFixedXYCurrent(const tagPOINT& xy);
  tagPOINT GetFixedXY() const { return fixed_xy_; }
  // The size the control wants for the available size: the fixed sizes,
  // and 0 for a dimension the layout decides.
  virtual tagSIZE EstimateSize(const tagSIZE& available);
  // The window lays its tree out again before the next hit test or paint.
  void NeedUpdate();
  void NeedParentUpdate() { NeedUpdate(); }
  // True when the whole control lies inside the visible part of every
  // scrolling ancestor (and is visible).
  bool IsAreaVisible() const;
  // True while (and after, until the next press) the pointer pressed on
  // this control slides a scrolling ancestor instead of clicking.
  bool IsPressedSlider() const;

  // Appearance (attributes bkcolor, bordercolor, bordersize, borderround).
  uint32_t GetBkColor() const { return bk_color_; }
  void SetBkColor(uint32_t argb);
  const std::string& GetBkImage() const { return bk_image_; }
  void SetBkImage(const char* image);

  // Marks the control's area for repainting in its window.
  virtual void Invalidate();
  // The same for the control and its whole subtree.
  void InvalidateTree();
  // Partial invalidation request from a child (rc in window coordinates).
  virtual void SetInvalidate(bool full, const CUIRect& rc);
  // Paints the control (background, border, its own content) and then its
  // visible children. paint is the area being repainted.
  virtual void DoPaint(CUIRender* render, const CUIRect& paint);
  // The control's own content between background and children.
  virtual void PaintContent(CUIRender* render) { (void)render; }

  // Events: runs OnEvent's handlers, then DoEvent unless one answered false.
  void Event(tagTEventUI& event);
  virtual void DoEvent(tagTEventUI& event);
  // The last pointer position the control saw (window coordinates).
  tagPOINT m_ptLastMouse;

  CEventSource OnInit;
  CEventSource OnDestroy;
  CEventSource OnEvent;
  CEventSource OnNotify;         // notifications whose sender is this control
  CEventSource OnVisibleChange;  // visibility changed; param: this control
  CEventSource OnSize;

 protected:
  // Background, own content and border; then the visible children that
  // overlap paint.
  void PaintSelf(CUIRender* render);
  void PaintChildren(CUIRender* render, const CUIRect& paint);
  // Draws an image by skin name or resource name; false when it is missing.
  bool DrawImage(CUIRender* render, const CUIRect& rc, const std::string& name);
  void NotifyWindow(unsigned int type, WPARAM w = 0, LPARAM l = 0);

  std::string name_;
  std::string text_;
  std::string tooltip_;
  std::string userdata_;
  uintptr_t tag_ = 0;
  int index_ = -1;
  bool visible_ = true;
  bool enabled_ = true;
  bool mouse_enabled_ = true;
  bool float_ = false;
  bool pressed_ = false;
  CUIRect pos_;
  tagSIZE fixed_;
  CUIRect padding_;
  tagPOINT fixed_xy_;
  uint32_t bk_color_ = 0;
  uint32_t border_color_ = 0;
  int border_size_ = 0;
  int border_round_ = 0;
  std::string bk_image_;
  CUIWindow* window_ = nullptr;
  CUIControl* parent_ = nullptr;
  std::vector<std::unique_ptr<CUIControl>> children_;

 private:
  bool initialised_ = false;
};
