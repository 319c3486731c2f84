// The base of every IME window: joins the framework window to the panel. It
// reports creation, showing, resizing, dragging and fresh content through
// CImeNotify under the window's name, turns the panel's touch coordinates
// into pointer events, adapts the window to the screen on its first showing
// and turns custom-key clicks into CustomKeyClick.
//
// Sizes: the layout stays at its logical size; adapting to the screen only
// changes the window's scale. Everything reported to the panel (SizeChanged,
// GetWindowSize) is in device pixels, logical size times scale, and the
// panel's touch coordinates are device pixels too.
//
// Thread safety: UI thread only.
#pragma once

#include <string>

#include "vexa/ime_ui/ui_callback.h"
#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_window.h"

class WindowHandlerBase : public CWindowImpBase {
 public:
  WindowHandlerBase(CImeNotify* notify, CUIWindow* owner);
  ~WindowHandlerBase() override;

  virtual std::string GetNotifyWndName() { return GetWindowName(); }
  virtual bool DoSetPage(const std::string& page) {
    (void)page;
    return false;
  }
  // Device pixels.
  virtual void GetWindowSize(tagSIZE& size);
  virtual const char* GetCurrentPage() { return nullptr; }
  virtual void AdapteToScrean(const tagSIZE& initial) {
    (void)initial;
    m_bAdapted = true;
  }

  using CWindowImpBase::Create;
  bool Create();
  void SetImeNotify(CImeNotify* notify) { m_pImeCallback = notify; }
  CImeNotify* GetImeNotify() const { return m_pImeCallback; }
  void NotifyUpdateUI();
  bool TouchDown(int x, int y);
  bool TouchUp(int x, int y);
  bool TouchMove(int x, int y);
  bool IsAdapted() const { return m_bAdapted; }
  bool IsWindowCreated() const { return m_bCreated; }
  // Whether this class has an AdapteToScrean of its own.
  virtual bool HasOwnAdaptation() const { return false; }

  void Show(bool show) override;
  void ReSize(const tagSIZE& size) override;
  // A press in any IME window of the process is told to the watchers first
  // (the status bar closes its pop-ups on a press outside them).
  bool OnButtonPress(const tagTEventUI& event, void* extra = nullptr) override;
  using PressWatcher = void (*)(void* watcher, CUIWindow* window, const tagPOINT& pt);
  static void WatchPresses(void* watcher, PressWatcher call);
  // A press outside every window of the process: the watchers learn of it
  // with no window (for the windows that watch presses outside).
  void OnPressOutside() override;
  static void UnwatchPresses(void* watcher);
  void BeginMoveDrag(void* data) override;
  void EndDragWindow() override;
  void DragingWindow() override;
  int OnCreate(CUIRender* render) override;
  bool UseSharedMap() override;
  void OnTimer(CUIControl* control, int id) override;
  bool ReloadSkin(const char* skin = nullptr) override;

  // Scales the layout so that the window shows at size (device pixels);
  // the logical size stays.
  void ScaleTo(const tagSIZE& device_size);

  // Places a keyboard at (x, y), desktop pixels, with its composition bar
  // (when it has one) just above it, both on the screen.
  static void MoveBelowBar(WindowHandlerBase& keyboard, WindowHandlerBase* bar, int x, int y);
  // The composition bar just above the keyboard where it is; just below it
  // when there is no room above (a keyboard at the screen's top edge stays
  // there, flush, and the bar covers none of its keys).
  static void PlaceBarOf(const CUIWindow& keyboard, WindowHandlerBase* bar);
  // The height `window` shows in device pixels: a toolkit that scales by
  // itself shows whole pixels of its own, so the device height is rounded
  // to them.
  static long ShownHeight(const CUIWindow& window);

 protected:
  void OnCustomKeyClick(tagTNotifyUI& msg);
  // Looks a control up by name and kind (framework interface name, or null
  // for any). A skin that lacks it, or has it of another kind, disables the
  // feature: an error line, and null.
  template <class T>
  T* FindCtl(const char* name, const char* kind, CUIControl* scope = nullptr) {
    return static_cast<T*>(LookUp(name, kind, scope));
  }
  void* LookUp(const char* name, const char* kind, CUIControl* scope);

  CImeNotify* m_pImeCallback = nullptr;
  std::string m_strWndName;
  bool m_bCreated = false;
  bool m_bAdapted = false;

  DUI_DECLARE_MESSAGE_MAP()
};

namespace stdex {
std::string string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace stdex
