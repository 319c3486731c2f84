// Windows.
//
// CUIWindow holds a control tree, its timers, its notification dispatch and
// the pointer routing to controls. CWindowImpBase builds the tree from the
// layout file its GetSkinFile names (through the resource manager, so folder,
// package and zip skins look the same), then calls InitWindow and OnCreate.
// The native window and painting live behind a backend; without one a window
// keeps its state (shown, size, position) as a model only.
//
// Thread safety: UI thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "vexa/ui/ui_control.h"
#include "vexa/ui/ui_notify.h"
#include "vexa/ui/ui_resource.h"

class CUIRender;
class StyleManager;

// Window types (SetType).
constexpr int UI_WINDOW_TYPE_POPUP = 4;
constexpr int UI_WINDOW_TYPE_IME = 8;

class CUIDpi {
 public:
  // Scale factor of the window's screen (1.0 at 96 dpi).
  double GetDPI() const { return scale_; }
  void SetScale(double scale) { scale_ = scale > 0 ? scale : 1.0; }

 private:
  double scale_ = 1.0;
};

class IDialogBuilderCallback {
 public:
  virtual ~IDialogBuilderCallback() = default;
  // A control for a layout tag the framework does not know, or null.
  virtual CUIControl* CreateControl(const char* tag) = 0;
};

class CUIWindow : public CNotifyPump {
 public:
  CUIWindow();
  ~CUIWindow() override;
  CUIWindow(const CUIWindow&) = delete;
  CUIWindow& operator=(const CUIWindow&) = delete;

  virtual std::string GetWindowName() const { return name_; }
  virtual const char* GetWindowClassName() const { return "uiwindow"; }

  // Creates the window. The base keeps name, position and size.
  virtual bool Create(CUIWindow* parent, const char* name, int x, int y, int cx, int cy);
  virtual void Close();
  bool IsCreated() const { return created_; }

  // Tree. The window owns the root; AttachRoot replaces (and deletes) an
  // earlier root, sets every control's window and runs their Init.
  void AttachRoot(std::unique_ptr<CUIControl> root);
  CUIControl* GetRoot() const { return root_.get(); }
  CUIControl* FindControl(const char* name) const;
  // The deepest visible, enabled, mouse-taking control at pt, or null.
  CUIControl* FindControl(const tagPOINT& pt) const;
  // Called by a control being deleted: forgets every reference to it.
  void ReapControl(CUIControl* control);

  // Notifications: the sender's OnNotify handlers, then Notify. async is
  // accepted for compatibility and delivered synchronously.
  void SendNotify(CUIControl* sender, unsigned int type, WPARAM w = 0, LPARAM l = 0,
                  bool async = false);
  virtual void Notify(tagTNotifyUI& msg);

  // Timers: every period a UIEVENT_TIMER event (wParam the id) goes to the
  // control through OnTimer. Returns the id (> 0), or 0 when refused.
  int SetTimer(CUIControl* control, unsigned int elapse_ms);
  bool KillTimer(CUIControl* control, int id);
  void KillTimer(CUIControl* control);
  virtual void OnTimer(CUIControl* control, int id);

  // Pointer input (event Type 13 press, 14 release, 9 move; ptMouse the
  // position in window coordinates). true when a control took the event.
  virtual bool OnButtonPress(const tagTEventUI& event, void* extra = nullptr);
  virtual bool OnButtonRelease(const tagTEventUI& event);
  virtual bool OnMouseMove(const tagTEventUI& event);
  virtual void OnMouseLeaveWindow() {}
  CUIControl* GetFocus() const { return focus_; }
  void SetFocus(CUIControl* control);

  // Window state.
  virtual void Show(bool show);
  virtual void ShowPop();
  bool IsShow() const { return shown_; }
  void SetType(int type) { type_ = type; }
  int GetType() const { return type_; }
  void SetParent(CUIWindow* parent) { parent_ = parent; }
  CUIWindow* GetParent() const { return parent_; }
  virtual void MoveWindow(int x, int y);
  tagPOINT GetWindowPos() const { return pos_; }
  virtual void ReSize(const tagSIZE& size);
  tagSIZE GetSize() const { return size_; }
  tagSIZE GetInitSize() const { return init_size_; }
  void SetInitSize(const tagSIZE& size) { init_size_ = size; }
  virtual CUIRect GetScreenRect() const;
  void Minimize() { shown_ = false; }
  void SetWindowRoundedCorner(int radius) { rounded_corner_ = radius; }
  void SetWindowTransparent(double alpha) { alpha_ = alpha; }
  virtual void OnScaleChange(double sx, double sy, bool relayout);
  double GetScaleX() const { return scale_x_; }
  double GetScaleY() const { return scale_y_; }
  virtual bool IsVirtualWindow() const { return false; }
  virtual bool UseSharedMap() { return false; }
  virtual void BeginMoveDrag(void* data);
  virtual void EndDragWindow() {}
  virtual void DragingWindow() {}
  virtual void OnWindowMove() {}
  virtual void OnSize() {}
  // Native window created; answer 1. The base records the creation.
  virtual int OnCreate(CUIRender* render);
  virtual void OnDestroy() {}

  // Update-pending state: a control asked for a repaint that has not happened.
  void Invalidate(const CUIRect& rc);
  bool IsUpdatePending() const { return update_pending_; }
  void ClearUpdatePending() { update_pending_ = false; }

  // Window attributes of the layout's root element ("size", ...).
  virtual void SetWindowAttribute(const char* name, const char* value);

  // Styles (not owned) and the window's resource manager.
  void SetStyleCustom(StyleManager* styles) { styles_ = styles; }
  StyleManager* GetStyleCustom() const { return styles_; }
  CResourceMgr& GetResourceMgr() { return resources_; }
  CUIDpi* GetDPIObj() { return &dpi_; }

 protected:
  std::string name_;
  bool created_ = false;

 private:
  void DispatchPointer(CUIControl* target, int type, const tagTEventUI& event);
  void UpdateHover(const tagTEventUI& event);

  std::unique_ptr<CUIControl> root_;
  CUIControl* capture_ = nullptr;
  CUIControl* hover_ = nullptr;
  CUIControl* focus_ = nullptr;
  CUIWindow* parent_ = nullptr;
  StyleManager* styles_ = nullptr;
  CResourceMgr resources_;
  CUIDpi dpi_;
  tagPOINT last_mouse_;
  tagPOINT pos_;
  tagSIZE size_;
  tagSIZE init_size_;
  bool shown_ = false;
  bool update_pending_ = false;
  int type_ = 0;
  int rounded_corner_ = 0;
  double alpha_ = 1.0;
  double scale_x_ = 1.0;
  double scale_y_ = 1.0;
};

// A window built from a layout file.
class CWindowImpBase : public CUIWindow, public IDialogBuilderCallback {
 public:
  // Loads the layout (GetSkinFolder + GetSkinFile), InitWindow, OnCreate.
  // False, with an error line, when the layout is missing or malformed.
  bool Create(CUIWindow* parent, const char* name, int x, int y, int cx, int cy) override;
  // Rebuilds the tree from the layout and runs InitWindow again.
  virtual bool ReloadSkin(const char* skin = nullptr);

  virtual std::string GetSkinFolder() { return ""; }
  virtual std::string GetSkinFile() = 0;
  virtual void InitWindow() {}
  CUIControl* CreateControl(const char* tag) override {
    (void)tag;
    return nullptr;
  }

  DUI_DECLARE_MESSAGE_MAP()

 private:
  bool LoadLayout();
};
