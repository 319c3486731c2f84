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

class CUIControl {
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

  // Geometry as stored; layouts compute it.
  const CUIRect& GetPos() const { return pos_; }
  virtual void SetPos(const CUIRect& rc, bool need_invalidate = true);
  int GetFixedWidth() const { return fixed_.cx; }
  int GetFixedHeight() const { return fixed_.cy; }
  void SetFixedWidth(int cx) { fixed_.cx = cx; }
  void SetFixedHeight(int cy) { fixed_.cy = cy; }
  const CUIRect& GetPadding() const { return padding_; }
  void SetPadding(const CUIRect& rc) { padding_ = rc; }

  // Marks the control's area for repainting in its window.
  virtual void Invalidate();
  // Partial invalidation request from a child (rc in window coordinates).
  virtual void SetInvalidate(bool full, const CUIRect& rc);
  virtual void DoPaint(CUIRender* render, const CUIRect& paint);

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
  CUIWindow* window_ = nullptr;
  CUIControl* parent_ = nullptr;
  std::vector<std::unique_ptr<CUIControl>> children_;

 private:
  bool initialised_ = false;
};
