// Windows.
//
// CUIWindow holds a control tree, its timers, its notification dispatch and
// the pointer routing to controls. CWindowImpBase builds the tree from the
// layout file its GetSkinFile names (through the resource manager, so folder,
// package and zip skins look the same), then calls InitWindow and OnCreate.
// Each window lays its tree out and paints it into a pixel buffer of its
// own (GetRenderData). With the application object (CUIApp::Init) and
// unless it is virtual, a window also has a native window: a frameless tool
// window that stays on top and never takes the keyboard focus. Without the
// application a window keeps its state (shown, size, position) as a model.
//
// Scale model: sizes of the window API and of controls are logical (the
// skin's pixels); positions of windows (MoveWindow, GetWindowPos,
// GetScreenRect) are desktop pixels, the coordinates the front-ends send.
// The buffer and the native window are the logical size times the device
// scale (GetDeviceScaleX/Y): the window's own scale (OnScaleChange, which the
// IME windows derive from CUIDpi) times the toolkit's pixel ratio
// (QT_SCALE_FACTOR or a screen's device pixel ratio). CUIDpi leaves out what
// the toolkit applies, so no scale is applied twice; device pixels appear
// only inside painting and pointer input.
//
// Thread safety: UI thread only.
#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexa/ui/export.h"
#include "vexa/ui/ui_control.h"
#include "vexa/ui/ui_notify.h"
#include "vexa/ui/ui_resource.h"

class CUIRender;
class StyleManager;

namespace vexa::ui::detail {
struct SkinStore;
class Canvas;
class NativeWindow;
struct VEXA_UI_EXPORT NativeRetirer {
  void operator()(NativeWindow* w) const;
};
}  // namespace vexa::ui::detail

// Window types (SetType).
constexpr int UI_WINDOW_TYPE_POPUP = 4;
constexpr int UI_WINDOW_TYPE_IME = 8;

// The screen density of a window that the window applies itself: the scale
// of the screen the window is on (its logical DPI over 96, or the toolkit's
// device pixel ratio when that is larger) over the toolkit's ratio, which
// every window gets anyway; 1.0 without a screen.
class VEXA_UI_EXPORT CUIDpi {
 public:
  double GetDPI() const { return scale_; }
  int GetDPIValue() const { return static_cast<int>(scale_ * 96 + 0.5); }
  void SetScale(double scale) { scale_ = scale > 0 ? scale : 1.0; }

 private:
  double scale_ = 1.0;
};

class VEXA_UI_EXPORT IDialogBuilderCallback {
 public:
  virtual ~IDialogBuilderCallback() = default;
  // A control for a layout tag the framework does not know, or null.
  virtual CUIControl* CreateControl(const char* tag) = 0;
};

class VEXA_UI_EXPORT CUIWindow : public CNotifyPump {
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
  // The pointer left the native window: the control under it loses its
  // hover look (a held button keeps its capture until released).
  virtual void OnMouseLeaveWindow();
  CUIControl* GetFocus() const { return focus_; }
  void SetFocus(CUIControl* control);

  // Keyboard focus. A window never takes it by itself (the application
  // being typed into keeps it); an edit box the user pressed asks for it.
  // TakeKeyboardFocus remembers the window that had the focus and focuses
  // the native window (false without one); ReturnKeyboardFocus hands the
  // focus back to the window remembered, when this window still holds it.
  // Hiding, minimising or closing the window returns it too. Keys go to the
  // focused control (GetFocus) as UIEVENT_KEYDOWN and UIEVENT_CHAR events.
  bool TakeKeyboardFocus();
  void ReturnKeyboardFocus();
  // Whether the native window holds the keyboard focus now.
  bool HasKeyboardFocus() const { return keyboard_focus_; }
  // A key pressed in the native window: its UIKEY_* code (0 if none) and
  // the text it types (UTF-8, empty for none).
  void OnNativeKey(WPARAM key, const std::string& text);
  // The native window gained or lost the keyboard focus.
  void OnNativeFocus(bool focused);

  // Window state. Show raises OnShow (param: a bool*, the new state).
  virtual void Show(bool show);
  CEventSource OnShow;
  virtual void ShowPop();
  bool IsShow() const { return shown_; }
  // UI_WINDOW_TYPE_IME (8) or UI_WINDOW_TYPE_POPUP (4).
  void SetType(int type);
  int GetType() const { return type_; }
  void SetParent(CUIWindow* parent);
  CUIWindow* GetParent() const { return parent_; }
  // Places the window's top left corner at (x, y), desktop pixels, moved
  // into the available area of the screen at that point where the window
  // would reach past it.
  virtual void MoveWindow(int x, int y);
  tagPOINT GetWindowPos() const { return pos_; }
  // Sizes whose device pixels (logical size times scale) exceed
  // kMaxWindowSide on a side are refused with an error line, by ReSize,
  // OnScaleChange and the layout's "size".
  virtual void ReSize(const tagSIZE& size);
  static constexpr long kMaxWindowSide = 16384;
  tagSIZE GetSize() const { return size_; }
  tagSIZE GetInitSize() const { return init_size_; }
  void SetInitSize(const tagSIZE& size) { init_size_ = size; }
  // The available area of the screen the window is on (of the primary
  // screen before it is placed); 1920x1080 without a display.
  virtual CUIRect GetScreenRect() const;
  // Whether the window shows on a real screen, one it is kept inside (not on
  // a headless platform's made-up screen, nor without a native window).
  bool IsOnRealScreen() const;
  void Minimize();
  // Corners outside the radius stay transparent.
  void SetWindowRoundedCorner(int radius);
  int GetWindowRoundedCorner() const { return rounded_corner_; }
  // Window opacity, 0 (invisible) to 1 (opaque): the buffer's pixels are
  // painted with it.
  void SetWindowTransparent(double alpha);
  double GetWindowTransparent() const { return alpha_; }
  // Sets the device scale: the buffer and the native window become the
  // logical size times the scale, fonts and images are drawn at it, and
  // the window repaints. relayout also lays the tree out again.
  virtual void OnScaleChange(double sx, double sy, bool relayout);
  double GetScaleX() const { return scale_x_; }
  double GetScaleY() const { return scale_y_; }
  // Desktop pixels per logical pixel: the scale times the pixel ratio.
  double GetDeviceScaleX() const { return scale_x_ * ratio_; }
  double GetDeviceScaleY() const { return scale_y_ * ratio_; }
  // The window's size on the desktop (logical size times device scale).
  tagSIZE GetDeviceSize() const { return DeviceSize(); }
  // A point of the window's layout (logical) on the desktop.
  tagPOINT ClientToDesktop(const tagPOINT& pt) const {
    return tagPOINT{pos_.x + std::lround(pt.x * GetDeviceScaleX()),
                    pos_.y + std::lround(pt.y * GetDeviceScaleY())};
  }
  // A virtual window has no native window: it only paints into its buffer.
  virtual bool IsVirtualWindow() const { return false; }
  // With a shared map the buffer lives in a memory file other processes
  // of the user can map (GetRenderSharedMapName).
  virtual bool UseSharedMap() { return false; }
  // While shown, a window that watches presses outside has OnPressOutside
  // called for every press on the display (X11) that lands in none of the
  // process's shown windows (presses in those go to them as usual).
  void SetPressOutsideWatched(bool watched);
  virtual void OnPressOutside() {}
  // A window that watches the monitors has OnMonitorsChanged called when the
  // display's monitors change (X11: one added, removed or moved).
  void SetMonitorsWatched(bool watched);
  virtual void OnMonitorsChanged() {}
  // The display's monitors, desktop pixels, the primary one first; none
  // when the display cannot tell.
  static std::vector<CUIRect> GetMonitorRects();
  // A movable window starts a move drag (BeginMoveDrag) when the pointer
  // presses its background: a place where no control takes the press (no
  // button, option, edit, scroll bar, sliding container, control of a
  // plug-in or control whose events someone handles), only containers,
  // labels and plain controls.
  void SetMovable(bool movable) { movable_ = movable; }
  bool IsMovable() const { return movable_; }
  // Whether a press at pt (logical) lands on the background.
  bool IsBackgroundAt(const tagPOINT& pt) const;
  // Moves the window with the pointer until the button is released. Where a
  // window manager can move the window it does; our unmanaged X11 windows
  // follow the pointer themselves, with the pointer grabbed. Each step of
  // the move calls DragingWindow, the release EndDragWindow, once the window
  // has been kept inside the screen it ended on.
  virtual void BeginMoveDrag(void* data);
  // Ends a move drag the window follows itself with the window back where
  // the drag began (then EndDragWindow, as a release would); false when no
  // such drag is going on.
  bool CancelMoveDrag();
  virtual void EndDragWindow() {}
  virtual void DragingWindow() {}
  virtual void OnWindowMove() {}
  virtual void OnSize() {}
  // Native window created; answer 1. The base records the creation.
  virtual int OnCreate(CUIRender* render);
  // Runs after the tree has painted the area (logical), on the same render:
  // for what a window draws over its controls.
  virtual void OnAfterPaint(CUIRender* render, const CUIRect& area) {
    (void)render;
    (void)area;
  }
  virtual void OnDestroy() {}

  // Update-pending state: a control asked for a repaint that has not happened.
  // Invalidated areas collect until the next paint repaints just them.
  void Invalidate(const CUIRect& rc);
  bool IsUpdatePending() const { return update_pending_; }
  void ClearUpdatePending() { update_pending_ = false; }
  // The area the next paint repaints (logical coordinates).
  CUIRect GetDirtyRect() const { return dirty_; }
  // Layout: NeedUpdateLayout marks the tree; UpdateLayout lays it out over
  // the window's logical size when marked (hit tests and paints call it).
  void NeedUpdateLayout();
  void UpdateLayout();
  // Lays out and repaints what is invalid into the buffer, and shows it in
  // the native window. Returns true when anything was painted.
  bool Paint();
  // On the loop's next turn, a hidden window draws itself once into a
  // buffer that it frees again: the images and glyphs of its first showing
  // load then, while the loop is idle, instead of when it is shown. Calls
  // that other threads wait for go first.
  void ScheduleWarmUp();
  // The buffer after a Paint: 32-bit premultiplied ARGB pixels in native
  // byte order (B, G, R, A on little-endian), rows of width * 4 bytes;
  // size is width * height * 4. Owned by the window, valid until its next
  // paint or resize. Answers 0, or -1 when the window has no buffer.
  int GetRenderData(unsigned char*& pixels, int& width, int& height, int& size);
  // "/proc/<pid>/fd/<n>" of the memory file holding the buffer when the
  // window uses a shared map, else "".
  std::string GetRenderSharedMapName() const;
  // The native window's X11 id (0 without a native window or off X11).
  unsigned long GetNativeId() const;
  // Repaints done (full or partial), for tests and statistics.
  uint64_t GetPaintCount() const { return paint_count_; }
  // Bytes of the window's own pixel buffer (0 when it holds none). A hidden
  // window with a native window holds none: the toolkit keeps the pixels it
  // shows, and the buffer is painted afresh when the window shows again.
  size_t GetCanvasBytes() const;
  // Called on the UI thread whenever a native window of any CUIWindow drew
  // its pixels (benchmarks time keys to repaints with it); null removes it.
  // Thread-safe.
  using PaintObserver = void (*)(CUIWindow* window);
  static void SetPaintObserver(PaintObserver observer);
  // The window of that name most recently created and still alive.
  static CUIWindow* FindWindow(const std::string& name);

  // Window attributes of the layout's root element ("size", ...).
  virtual void SetWindowAttribute(const char* name, const char* value);

  // Styles (not owned) and the window's resource manager.
  void SetStyleCustom(StyleManager* styles) {
    styles_ = styles;
    LinkResources();
  }
  StyleManager* GetStyleCustom() const { return styles_; }
  CResourceMgr& GetResourceMgr() { return resources_; }
  // Reads a resource of the skin this window was built from (a window set
  // that loads another skin later does not change it).
  bool ReadResourceTextFile(const char* path, std::string& text) const;
  // Takes the skin the process loaded last as this window's skin; layout
  // loading does it.
  void TakeCurrentSkin();
  CUIDpi* GetDPIObj();

  // Called by the native window (UI thread).
  void OnNativeExposed();
  void OnNativePainted();
  void OnNativeMoved(int x, int y);
  void OnNativeScreenChanged(double scale, double ratio);
  // Pointer input in device pixels from the native window.
  void OnNativePointer(int type, double x, double y);
  // A move drag of the native window: it is at (x, y) (desktop pixels), or
  // the button was released.
  void OnNativeDragged(int x, int y);
  void OnNativeDragEnded();
  // A wheel turn (delta > 0: away from the user) scrolls the innermost
  // container under the point with UIEVENT_SCROLLWHEEL (lParam the delta).
  void OnNativeWheel(double x, double y, int delta);

 protected:
  const vexa::ui::detail::SkinStore* GetSkinStore() const { return skin_.get(); }
  std::string name_;
  bool created_ = false;

 private:
  void ApplyNativeState();
  void LinkResources();
  bool FitsDevice(const tagSIZE& logical, double sx, double sy) const;
  void RenderInto(vexa::ui::detail::Canvas& canvas, const CUIRect& area);
  tagSIZE DeviceSize() const;
  CUIRect ToDevice(const CUIRect& logical) const;
  void ResizeNative();
  // Frees the buffer of a window the desktop does not show (see
  // GetCanvasBytes); the next paint repaints it whole.
  void ReleaseCanvas();
  // Moves to (x, y) kept inside the screen's available area.
  void Place(long x, long y);
  std::unique_ptr<vexa::ui::detail::Canvas> canvas_;
  std::unique_ptr<vexa::ui::detail::NativeWindow, vexa::ui::detail::NativeRetirer> native_;
  void SchedulePaint();
  CUIRect dirty_;
  bool layout_pending_ = true;
  bool paint_scheduled_ = false;
  // Lives as long as the window: a posted paint checks it first.
  std::shared_ptr<CUIWindow*> alive_;
  uint64_t paint_count_ = 0;

  void DispatchPointer(CUIControl* target, int type, const tagTEventUI& event);
  void UpdateHover(const tagTEventUI& event);

  std::unique_ptr<CUIControl> root_;
  std::shared_ptr<const vexa::ui::detail::SkinStore> skin_;
  CUIControl* capture_ = nullptr;
  CUIControl* hover_ = nullptr;
  CUIControl* focus_ = nullptr;
  CUIControl* slider_ = nullptr;  // a container with "slider" the press may drag
  CUIWindow* parent_ = nullptr;
  StyleManager* styles_ = nullptr;
  CResourceMgr resources_;
  CUIDpi dpi_;
  tagPOINT last_mouse_;
  tagPOINT pos_;
  tagSIZE size_;
  tagSIZE init_size_;
  bool shown_ = false;
  bool movable_ = false;
  bool press_outside_watched_ = false;
  bool monitors_watched_ = false;
  // Joins or leaves the windows watching presses outside, as shown.
  void UpdatePressOutsideWatch();
  bool keyboard_focus_ = false;
  bool update_pending_ = false;
  int type_ = 0;
  int rounded_corner_ = 0;
  double alpha_ = 1.0;
  double scale_x_ = 1.0;
  double scale_y_ = 1.0;
  double ratio_ = 1.0;  // the toolkit's pixel ratio (native window's screen)
};

// A window built from a layout file.
class VEXA_UI_EXPORT CWindowImpBase : public CUIWindow, public IDialogBuilderCallback {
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
