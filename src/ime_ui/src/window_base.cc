/*
 * Connects framework windows to the panel. Touches come in as device pixels, become pointer events
 * in layout coordinates and go to the framework. After such an event the window tells the panel if
 * there is something new to draw. In the other direction, creation, showing, resizing and dragging
 * are reported through the notify object under m_strWndName, which Create sets before anything is
 * reported. The notify pointer may be null, and the window then works without reports. Presses
 * additionally go to a process-wide list of watchers. The static helpers place a composition bar
 * next to its keyboard.
 */
#include "window_base.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <utility>
#include <vector>

#include "vexa/trace/trace.h"
#include "vexa/ui/ui_builder.h"
#include "window_config.h"

DUI_BEGIN_MESSAGE_MAP(WindowHandlerBase, CWindowImpBase)
DUI_ON_MSGTYPE(NOTIFY_IME_CUSTOM_KEY_CLICK, OnCustomKeyClick)
DUI_END_MESSAGE_MAP()

WindowHandlerBase::WindowHandlerBase(CImeNotify* notify, CUIWindow* owner) {
  // A window with an owner takes over the owner's style manager and font face names, so both draw
  // alike.
  if (owner) {
    SetStyleCustom(owner->GetStyleCustom());
    if (StyleManager* styles = owner->GetStyleCustom()) {
      GetResourceMgr().SetConfigFontFaceNameMap(styles->GetConfigFontFaceName());
    }
  }
  m_pImeCallback = notify;
}

WindowHandlerBase::~WindowHandlerBase() = default;

// The result is a bare pointer that FindCtl casts to T without a check, so kind must name the
// interface of T. With a null kind the pointer is a CUIControl, and T must be that type.
void* WindowHandlerBase::LookUp(const char* name, const char* kind, CUIControl* scope) {
  CUIControl* c = scope ? scope->FindSubControl(name) : FindControl(name);
  void* found = c ? (kind ? c->GetInterface(kind) : c) : nullptr;
  if (!found) {
    VEXA_ERROR("window %s: skin has no %s control \"%s\"; its feature is off ",
               GetWindowName().c_str(), kind ? kind : "", name ? name : "");
  }
  return found;
}

bool WindowHandlerBase::Create() {
  // Must precede the framework's Create, since OnCreate reports under this name.
  m_strWndName = GetNotifyWndName();
  return CWindowImpBase::Create(nullptr, m_strWndName.c_str(), 0, 0, 0, 0);
}

void WindowHandlerBase::GetWindowSize(tagSIZE& size) { size = GetDeviceSize(); }

// Does nothing for a hidden window or one without pending changes, so callers may use it after an
// event without checking first.
void WindowHandlerBase::NotifyUpdateUI() {
  if (IsShow() && IsUpdatePending() && m_pImeCallback)
    m_pImeCallback->UpdateUi(m_strWndName.c_str());
}

namespace {

tagTEventUI PointerEvent(int type, int x, int y, double sx, double sy) {
  tagTEventUI event;
  event.Type = type;
  // Device pixels divided by the device scale, rounded to the nearest: at scale 1.5, x = 300
  // becomes 200 and x = 301 becomes 201. The scales must not be zero.
  event.ptMouse = tagPOINT{std::lround(x / sx), std::lround(y / sy)};
  return event;
}

}  // namespace

namespace {

// The press watchers (UI thread only).
std::vector<std::pair<void*, WindowHandlerBase::PressWatcher>>& PressWatchers() {
  static std::vector<std::pair<void*, WindowHandlerBase::PressWatcher>> watchers;
  return watchers;
}

}  // namespace

void WindowHandlerBase::WatchPresses(void* watcher, PressWatcher call) {
  // Duplicates are not checked: a watcher added twice is called twice, and one UnwatchPresses
  // removes both entries.
  PressWatchers().emplace_back(watcher, call);
}

void WindowHandlerBase::UnwatchPresses(void* watcher) {
  auto& watchers = PressWatchers();
  watchers.erase(std::remove_if(watchers.begin(), watchers.end(),
                                [watcher](const auto& w) { return w.first == watcher; }),
                 watchers.end());
}

bool WindowHandlerBase::OnButtonPress(const tagTEventUI& event, void* extra) {
  // A watcher may close windows, never this one: the press goes on.
  const auto watchers = PressWatchers();
  // Runs over a copy, because a watcher may add or remove watchers while it is called, which would
  // invalidate iterators of the real list. An entry removed meanwhile is still called in this
  // round.
  for (const auto& [watcher, call] : watchers) call(watcher, this, event.ptMouse);
  return CWindowImpBase::OnButtonPress(event, extra);
}

// The null window marks a press outside, and the point (0, 0) carries no position.
void WindowHandlerBase::OnPressOutside() {
  const auto watchers = PressWatchers();
  for (const auto& [watcher, call] : watchers) call(watcher, nullptr, tagPOINT{0, 0});
}

bool WindowHandlerBase::TouchDown(int x, int y) {
  VEXA_TRACE("ui TouchDown x = %d, y = %d ", x, y);
  const bool r =
      OnButtonPress(PointerEvent(UIEVENT_BUTTONDOWN, x, y, GetDeviceScaleX(), GetDeviceScaleY()));
  NotifyUpdateUI();
  VEXA_TRACE("ui TouchDown x = %d, y = %d end ", x, y);
  return r;
}

bool WindowHandlerBase::TouchUp(int x, int y) {
  VEXA_TRACE("ui TouchUp x = %d, y = %d ", x, y);
  const bool r =
      OnButtonRelease(PointerEvent(UIEVENT_BUTTONUP, x, y, GetDeviceScaleX(), GetDeviceScaleY()));
  NotifyUpdateUI();
  VEXA_TRACE("ui TouchUp x = %d, y = %d end ", x, y);
  return r;
}

bool WindowHandlerBase::TouchMove(int x, int y) {
  const bool r =
      OnMouseMove(PointerEvent(UIEVENT_MOUSEMOVE, x, y, GetDeviceScaleX(), GetDeviceScaleY()));
  NotifyUpdateUI();
  return r;
}

// The first call adapts the window before anything else, even when it hides. An AdapteToScrean
// override has to set m_bAdapted itself, or adaptation runs again on the next call.
void WindowHandlerBase::Show(bool show) {
  if (!m_bAdapted) {
    const tagSIZE initial = GetInitSize();
    if (HasOwnAdaptation()) {
      AdapteToScrean(initial);
    } else {
      m_bAdapted = true;
    }
  }
  // Repeating the present state sends no report to the panel, but showing again still renews the
  // window type.
  if (IsShow() == show) {
    if (show) SetType(UI_WINDOW_TYPE_IME);
    return;
  }
  CWindowImpBase::Show(show);
  if (show) SetType(UI_WINDOW_TYPE_IME);
  if (m_pImeCallback) m_pImeCallback->ShowWindow(m_strWndName.c_str(), show);
}

void WindowHandlerBase::ReSize(const tagSIZE& size) {
  CWindowImpBase::ReSize(size);
  tagSIZE device;
  // Goes through the virtual GetWindowSize, so a subclass that overrides it also decides what the
  // panel is told.
  GetWindowSize(device);
  VEXA_TRACE("-----------ReSize window %s, w = %ld, h = %ld ", m_strWndName.c_str(), device.cx,
             device.cy);
  if (m_pImeCallback) {
    m_pImeCallback->SizeChanged(m_strWndName.c_str(), static_cast<int>(device.cx),
                                static_cast<int>(device.cy));
  }
  NotifyUpdateUI();
}

// Take a logical width of 400, a window scale of 1 and a device scale of 2: the toolkit's ratio is
// 2. For 1200 device pixels the new window scale is 1200 / (400 * 2) = 1.5, and 400 * 1.5 * 2
// gives 1200 again.
void WindowHandlerBase::ScaleTo(const tagSIZE& device_size) {
  const tagSIZE logical = GetSize();
  // Without a size on both sides there is no ratio to compute, and a zero logical size would
  // divide by zero. The scale then stays as it was.
  if (logical.cx <= 0 || logical.cy <= 0 || device_size.cx <= 0 || device_size.cy <= 0) return;
  // The toolkit's own pixel ratio stays; the window's scale makes up the rest.
  const double rx = GetDeviceScaleX() / GetScaleX(), ry = GetDeviceScaleY() / GetScaleY();
  OnScaleChange(static_cast<double>(device_size.cx) / (logical.cx * rx),
                static_cast<double>(device_size.cy) / (logical.cy * ry), true);
}

void WindowHandlerBase::MoveBelowBar(WindowHandlerBase& keyboard, WindowHandlerBase* bar, int x,
                                     int y) {
  // The qualified name skips virtual dispatch, so a keyboard whose own MoveWindow calls this
  // function does not recurse.
  keyboard.WindowHandlerBase::MoveWindow(x, y);
  // The keyboard itself may have been kept inside the screen.
  PlaceBarOf(keyboard, bar);
}

// With ratio 1.5, a height of 100 is 66.67 toolkit pixels, rounded to 67, which shows as 100.5 and
// is returned as 101. At a ratio of 1 or less the device height is returned as it is.
long WindowHandlerBase::ShownHeight(const CUIWindow& window) {
  const long height = window.GetDeviceSize().cy;
  const double ratio = window.GetScaleY() > 0 ? window.GetDeviceScaleY() / window.GetScaleY() : 1.0;
  if (ratio <= 1.0) return height;
  return std::lround(static_cast<double>(std::lround(static_cast<double>(height) / ratio)) * ratio);
}

// With the screen top at 0 and a bar 60 high, a keyboard at y = 500 puts the bar at 440. A
// keyboard at y = 30 would put it at -30, so it goes below instead, at 30 plus the keyboard's
// height. ShownHeight keeps rounding from opening a gap or an overlap above the keyboard.
void WindowHandlerBase::PlaceBarOf(const CUIWindow& keyboard, WindowHandlerBase* bar) {
  if (!bar) return;
  const tagPOINT at = keyboard.GetWindowPos();
  long y = at.y - ShownHeight(*bar);
  if (y < keyboard.GetScreenRect().top) y = at.y + keyboard.GetDeviceSize().cy;
  bar->MoveWindow(static_cast<int>(at.x), static_cast<int>(y));
}

void WindowHandlerBase::BeginMoveDrag(void* data) {
  CWindowImpBase::BeginMoveDrag(data);
  if (m_pImeCallback) m_pImeCallback->BeginDragWindow(m_strWndName.c_str());
}

void WindowHandlerBase::EndDragWindow() {
  if (m_pImeCallback) m_pImeCallback->EndDragWindow(m_strWndName.c_str());
}

void WindowHandlerBase::DragingWindow() {
  if (m_pImeCallback) m_pImeCallback->DragingWindow(m_strWndName.c_str());
}

int WindowHandlerBase::OnCreate(CUIRender* render) {
  VEXA_TRACE("window %s created ", m_strWndName.c_str());
  if (m_pImeCallback) m_pImeCallback->CreateRealWindow(m_strWndName.c_str());
  // Set before the framework's OnCreate, so code running inside it already sees the window as
  // created and ReloadSkin does not refuse for that reason.
  m_bCreated = true;
  CWindowImpBase::OnCreate(render);
  NotifyUpdateUI();
  return 1;
}

bool WindowHandlerBase::UseSharedMap() { return WindowConfig::Instance().UseShareMap(); }

// A timer may change what a control shows without any touch, so pending changes are reported here
// too.
void WindowHandlerBase::OnTimer(CUIControl* control, int id) {
  CWindowImpBase::OnTimer(control, id);
  NotifyUpdateUI();
}

bool WindowHandlerBase::ReloadSkin(const char* skin) {
  // Before creation, or without a root control, there is no skin to replace, and the framework is
  // not called.
  if (!m_bCreated || !GetRoot()) return false;
  const bool ok = CWindowImpBase::ReloadSkin(skin);
  NotifyUpdateUI();
  return ok;
}

void WindowHandlerBase::OnCustomKeyClick(tagTNotifyUI& msg) {
  if (m_pImeCallback && msg.pSender) m_pImeCallback->CustomKeyClick(msg.pSender->GetName().c_str());
}

// Formats twice, first to measure and then to write. For "%d-%s" with 12 and "ab" the length is 5,
// the buffer gets 6 bytes for the closing NUL, and the string is cut back to 5. A null format, an
// empty result and a formatting error all give an empty string.
std::string stdex::string_format(const char* format, ...) {
  if (!format) return "";
  va_list args;
  va_start(args, format);
  // A va_list cannot be read a second time after vsnprintf has used it, so the measuring pass
  // consumes a copy.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}
