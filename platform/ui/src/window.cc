/*
 * Implements the window: it lays out and paints a tree of controls into a canvas, turns native
 * input into control events, and keeps process-wide lists of live windows and watchers. Invalidate
 * and NeedUpdateLayout record what is pending and post one Paint to the loop for a shown native
 * window; Paint lays out, draws the dirty area and passes the canvas on to that window. Control
 * positions are logical units, and DeviceSize and ToDevice turn them into pixels. Handlers may
 * delete controls or the window itself, so input paths recheck alive_ or the control pointers,
 * which ReapControl clears.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "backend.h"
#include "native.h"
#include "timer_queue.h"
#include "vexa/trace/trace.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_timer.h"
#include "vexa/ui/ui_window.h"
#include "vexa/utility/strings.h"

namespace {

std::atomic<CUIWindow::PaintObserver> g_paint_observer{nullptr};

// Runs fn on the loop once no call of another thread waits for the loop,
// so that work for later (a warm-up) does not delay a caller that waits
// now. It lets such calls go first at most `yields` times.
void PostBehindCalls(std::function<void()> fn, int yields = 8) {
  vexa::ui::detail::GetBackend().Post([fn = std::move(fn), yields]() mutable {
    // With the default of 8, fn is posted again at most eight times and runs on the ninth turn at
    // the latest, even if calls keep coming.
    if (yields > 0 && CUIApp::GetBridge().QueuedCount() > 0) {
      PostBehindCalls(std::move(fn), yields - 1);
      return;
    }
    fn();
  });
}

// Live windows by name, newest last (UI thread only).
std::multimap<std::string, CUIWindow*>& Registry() {
  static std::multimap<std::string, CUIWindow*> windows;
  return windows;
}

void Unregister(CUIWindow* window) {
  auto& r = Registry();
  for (auto it = r.begin(); it != r.end();) {
    // erase returns the next entry; stepping on from an erased iterator would be invalid.
    it = it->second == window ? r.erase(it) : std::next(it);
  }
}

CUIRect Union(const CUIRect& a, const CUIRect& b) {
  // An empty rectangle adds nothing; taking its coordinates into the minimum would stretch the
  // result towards its corner.
  if (a.IsEmpty()) return b;
  if (b.IsEmpty()) return a;
  return CUIRect(std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                 std::max(a.bottom, b.bottom));
}

}  // namespace

// alive_ shares this window's address. Posted work and input handlers hold weak copies of it,
// which expire once the window is destroyed.
CUIWindow::CUIWindow() : alive_(std::make_shared<CUIWindow*>(this)) {
  GlobalManager::AddWindowRef();
}

CUIWindow::~CUIWindow() {
  if (native_) native_->ReturnFocus();
  // UpdatePressOutsideWatch goes by this flag, so clearing it first takes the window off the
  // watcher list, where its pointer would otherwise dangle.
  press_outside_watched_ = false;
  UpdatePressOutsideWatch();
  SetMonitorsWatched(false);
  Unregister(this);
  vexa::ui::detail::KillWindowTimers(this);
  root_.reset();  // controls reap themselves from this window while it is whole
  native_.reset();
  GlobalManager::ReleaseWindowRef();
}

namespace {

// The shown windows that watch presses outside them (UI thread only).
std::vector<CUIWindow*>& PressOutsideWatchers() {
  static std::vector<CUIWindow*> watchers;
  return watchers;
}

bool InAnyShownWindow(int x, int y) {
  for (const auto& [name, window] : Registry()) {
    // Hidden and virtual windows cover nothing on the display.
    if (!window->IsShow() || window->GetNativeId() == 0) continue;
    const tagPOINT at = window->GetWindowPos();
    const tagSIZE size = window->GetDeviceSize();
    // The right and bottom edges are outside: a window at x = 100 that is 50 wide covers 100 to
    // 149.
    if (x >= at.x && x < at.x + size.cx && y >= at.y && y < at.y + size.cy) return true;
  }
  return false;
}

void OnDisplayPress(int x, int y) {
  // A press in one of this program's own shown windows is not outside, so using a second window
  // does not dismiss the watching one.
  if (InAnyShownWindow(x, y)) return;
  // A watcher may hide (or delete) others: each is looked up again.
  const std::vector<CUIWindow*> watchers = PressOutsideWatchers();
  for (CUIWindow* window : watchers) {
    auto& now = PressOutsideWatchers();
    if (std::find(now.begin(), now.end(), window) != now.end()) window->OnPressOutside();
  }
}

}  // namespace

namespace {

// The windows that watch the display's monitors (UI thread only).
std::vector<CUIWindow*>& MonitorWatchers() {
  static std::vector<CUIWindow*> watchers;
  return watchers;
}

void OnMonitorsChange() {
  // A watcher may delete others: each is looked up again.
  const std::vector<CUIWindow*> watchers = MonitorWatchers();
  for (CUIWindow* window : watchers) {
    auto& now = MonitorWatchers();
    if (std::find(now.begin(), now.end(), window) != now.end()) window->OnMonitorsChanged();
  }
}

}  // namespace

void CUIWindow::SetMonitorsWatched(bool watched) {
  // Besides saving work, this keeps push_back from listing the window twice.
  if (watched == monitors_watched_) return;
  monitors_watched_ = watched;
  auto& watchers = MonitorWatchers();
  const bool was_watching = !watchers.empty();
  if (watched) {
    watchers.push_back(this);
  } else {
    watchers.erase(std::remove(watchers.begin(), watchers.end(), this), watchers.end());
  }
  // The display tells its changes only while someone watches.
  if (watchers.empty() == was_watching) {
    // Reached only when the list went from empty to filled or back, because empty() now equals
    // having had watchers before. An empty function ends the watch.
    vexa::ui::detail::WatchDisplayMonitors(watchers.empty() ? std::function<void()>()
                                                            : OnMonitorsChange);
  }
}

std::vector<CUIRect> CUIWindow::GetMonitorRects() {
  return vexa::ui::detail::DisplayMonitorRects();
}

void CUIWindow::SetPressOutsideWatched(bool watched) {
  press_outside_watched_ = watched;
  UpdatePressOutsideWatch();
}

// The window is listed while the watch is wanted, the window is shown and it has a native window.
// Close, Show and Minimize call this after changing shown_ or native_; new code that changes them
// must do the same.
void CUIWindow::UpdatePressOutsideWatch() {
  auto& watchers = PressOutsideWatchers();
  const bool was_watching = !watchers.empty();
  const auto at = std::find(watchers.begin(), watchers.end(), this);
  const bool watch = press_outside_watched_ && shown_ && native_;
  // At most one of these two branches runs, so the iterator is not used after push_back may have
  // invalidated it.
  if (watch && at == watchers.end()) watchers.push_back(this);
  if (!watch && at != watchers.end()) watchers.erase(at);
  // The display is asked for its presses only while someone watches.
  if (watchers.empty() == was_watching) {
    vexa::ui::detail::WatchDisplayPresses(watchers.empty() ? std::function<void(int, int)>()
                                                           : OnDisplayPress);
  }
}

CUIWindow* CUIWindow::FindWindow(const std::string& name) {
  auto& r = Registry();
  auto range = r.equal_range(name);
  // A multimap puts an equal key behind those already there, so the entry before the range's end
  // is the newest window of that name.
  return range.first == range.second ? nullptr : std::prev(range.second)->second;
}

bool CUIWindow::Create(CUIWindow* parent, const char* name, int x, int y, int cx, int cy) {
  SetParent(parent);
  if (name) name_ = name;
  pos_ = tagPOINT{x, y};
  // With both sides 0 or less the window keeps the size it had, for example from the size
  // attribute.
  if (cx > 0 || cy > 0) size_ = tagSIZE{cx, cy};
  // Returning 0 from OnCreate refuses the window before it is registered or has a native window.
  if (OnCreate(nullptr) == 0) return false;
  // A second Create, perhaps with another name, replaces the old entry instead of adding one.
  Unregister(this);
  Registry().emplace(name_, this);
  dpi_.SetScale(vexa::ui::detail::GetScreenAt(pos_, true).scale);
  vexa::ui::detail::NoteWindowGeometry();
  if (!IsVirtualWindow()) native_ = vexa::ui::detail::CreateNativeWindow(this);
  ApplyNativeState();
  // The native window may start on a screen with another pixel ratio than ratio_; the size is then
  // applied again for it.
  if (native_ && native_->PixelRatio() != ratio_)
    OnNativeScreenChanged(dpi_.GetDPI(), native_->PixelRatio());
  NeedUpdateLayout();
  return true;
}

void CUIWindow::Close() {
  if (!created_) return;
  ReturnKeyboardFocus();
  shown_ = false;
  if (native_) native_->SetVisible(false);
  // Must come before native_ is reset: ReleaseCanvas takes a window without one for virtual and
  // keeps its buffer.
  ReleaseCanvas();
  native_.reset();
  // Sees native_ gone and shown_ false, and so takes the window off the watcher list.
  UpdatePressOutsideWatch();
  Unregister(this);
  OnDestroy();
  created_ = false;
}

void CUIWindow::ApplyNativeState() {
  if (!native_) return;
  native_->SetPopup(type_ == UI_WINDOW_TYPE_POPUP);
  native_->SetTransientParent(parent_ ? parent_->native_.get() : nullptr);
  native_->Move(static_cast<int>(pos_.x), static_cast<int>(pos_.y));
  ResizeNative();
}

void CUIWindow::LinkResources() {
  resources_.SetStyles(styles_, parent_ && !styles_ ? &parent_->resources_ : nullptr);
}

tagSIZE CUIWindow::DeviceSize() const {
  // Rounds to the nearest pixel: at a device scale of 1.5, 101 units become lround(151.5) = 152.
  return tagSIZE{std::lround(size_.cx * GetDeviceScaleX()),
                 std::lround(size_.cy * GetDeviceScaleY())};
}

CUIRect CUIWindow::ToDevice(const CUIRect& r) const {
  const double sx = GetDeviceScaleX(), sy = GetDeviceScaleY();
  // Edges are rounded, not widths, so neighbours still meet: at scale 1.25, 0..10 and 10..20
  // become 0..13 and 13..25.
  return CUIRect(std::lround(r.left * sx), std::lround(r.top * sy), std::lround(r.right * sx),
                 std::lround(r.bottom * sy));
}

void CUIWindow::ResizeNative() {
  if (!native_) return;
  const tagSIZE device = DeviceSize();
  native_->Resize(static_cast<int>(device.cx), static_cast<int>(device.cy), scale_x_);
  // The new size may reach past the edge of the screen, so the position is fitted again.
  if (shown_) Place(pos_.x, pos_.y);
}

void CUIWindow::Place(long x, long y) {
  const vexa::ui::detail::ScreenInfo screen =
      native_ ? vexa::ui::detail::GetScreenAt(tagPOINT{x, y}, true)
              : vexa::ui::detail::ScreenInfo();
  if (screen.real) {
    // The screen at the requested point takes the whole window.
    const CUIRect& area = screen.available;
    const tagSIZE device = DeviceSize();
    // The far edge is fitted first and the near edge last, so an oversized window keeps its left
    // and top on the screen: 2000 pixels on an area 0..1920 gives min(x, -80), then max(0, -80) =
    // 0.
    x = std::max(area.left, std::min(x, area.right - device.cx));
    y = std::max(area.top, std::min(y, area.bottom - device.cy));
  }
  pos_ = tagPOINT{x, y};
  vexa::ui::detail::NoteWindowGeometry();
  if (native_) native_->Move(static_cast<int>(x), static_cast<int>(y));
}

int CUIWindow::OnCreate(CUIRender* render) {
  (void)render;
  created_ = true;
  return 1;
}

void CUIWindow::AttachRoot(std::unique_ptr<CUIControl> root) {
  // These point into the old tree, which the assignment to root_ below deletes.
  capture_ = hover_ = focus_ = nullptr;
  slider_ = nullptr;
  root_ = std::move(root);
  if (root_) root_->SetOwnWindow(this, nullptr, true);
  NeedUpdateLayout();
  Invalidate(CUIRect(0, 0, size_.cx, size_.cy));
}

CUIControl* CUIWindow::FindControl(const char* name) const {
  return root_ ? root_->FindControl(name) : nullptr;
}

CUIControl* CUIWindow::FindControl(const tagPOINT& pt) const {
  if (!root_) return nullptr;
  // The test compares against control positions, which are stale while a layout is pending; hence
  // the cast in a const method.
  const_cast<CUIWindow*>(this)->UpdateLayout();
  // Later siblings are drawn over earlier ones, so they win the hit.
  std::function<CUIControl*(CUIControl*)> hit = [&](CUIControl* c) -> CUIControl* {
    // A hidden or disabled control takes its whole subtree out of the search.
    if (!c->IsVisibleSelf() || !c->IsEnabled()) return nullptr;
    auto* box = static_cast<CUIContainer*>(c->GetInterface("Container"));
    for (int i = c->GetCount() - 1; i >= 0; --i) {
      CUIControl* child = c->GetItemAt(i);
      if (box && !box->ShowsChild(child)) continue;  // not shown whole: not there
      if (CUIControl* found = hit(child)) return found;
    }
    // Children were tried first, so a control that ignores the mouse still lets them be hit, and a
    // child reaching outside its parent is found there too.
    return c->IsMouseEnabled() && c->GetPos().PtInRect(pt) ? c : nullptr;
  };
  return hit(root_.get());
}

// The window holds plain pointers to controls, and this clears those to one that goes away.
// Handlers may delete controls in the middle of a dispatch, and the code after it relies on
// finding null here. A new member that points to a control needs its line too.
void CUIWindow::ReapControl(CUIControl* control) {
  vexa::ui::detail::KillControlTimers(control);
  if (capture_ == control) capture_ = nullptr;
  if (hover_ == control) hover_ = nullptr;
  if (focus_ == control) focus_ = nullptr;
  if (slider_ == control) slider_ = nullptr;
}

// The handlers run before this returns, whatever async says: first the sender's OnNotify, then the
// window's Notify.
void CUIWindow::SendNotify(CUIControl* sender, unsigned int type, WPARAM w, LPARAM l, bool async) {
  (void)async;
  tagTNotifyUI msg;
  msg.nType = type;
  msg.pSender = sender;
  msg.dwTimestamp = vexa::ui::NowMs();
  msg.ptMouse = last_mouse_;
  msg.wParam = w;
  msg.lParam = l;
  if (sender) sender->OnNotify(&msg);
  Notify(msg);
}

void CUIWindow::Notify(tagTNotifyUI& msg) { LoopDispatch(msg); }

int CUIWindow::SetTimer(CUIControl* control, unsigned int elapse_ms) {
  // 0 can stand for no timer because AddTimer gives out positive ids only.
  if (!control) return 0;
  return vexa::ui::detail::AddTimer(this, control, elapse_ms);
}

bool CUIWindow::KillTimer(CUIControl* control, int id) {
  return vexa::ui::detail::KillTimer(this, control, id);
}

void CUIWindow::KillTimer(CUIControl* control) { vexa::ui::detail::KillControlTimers(control); }

// RunDueTimers calls this after it has set the timer's next due time, so the handler may kill the
// timer. The id reaches the control in wParam.
void CUIWindow::OnTimer(CUIControl* control, int id) {
  tagTEventUI event;
  event.Type = UIEVENT_TIMER;
  event.pSender = control;
  event.dwTimestamp = vexa::ui::NowMs();
  event.ptMouse = last_mouse_;
  event.wParam = static_cast<WPARAM>(id);
  control->Event(event);
}

void CUIWindow::DispatchPointer(CUIControl* target, int type, const tagTEventUI& source) {
  if (!target) return;
  tagTEventUI event = source;
  event.Type = type;
  event.pSender = target;
  if (event.dwTimestamp == 0) event.dwTimestamp = vexa::ui::NowMs();
  target->m_ptLastMouse = event.ptMouse;
  // The handler may delete target, so nothing here touches it afterwards.
  target->Event(event);
}

bool CUIWindow::OnButtonPress(const tagTEventUI& event, void* extra) {
  (void)extra;
  last_mouse_ = event.ptMouse;
  CUIControl* target = FindControl(event.ptMouse);
  capture_ = target;
  slider_ = nullptr;
  // The nearest container with sliding enabled, the target itself included, follows the pointer
  // while the button is down.
  for (CUIControl* c = target; c; c = c->GetParent()) {
    auto* box = static_cast<CUIContainer*>(c->GetInterface("Container"));
    if (box && box->IsSliderEnabled()) {
      slider_ = box;
      box->BeginSlide(event.ptMouse);
      break;
    }
  }
  if (!target) return false;
  // The focus handlers may delete the target. ReapControl then clears capture_, which is why the
  // following lines use capture_ and not target.
  SetFocus(target);
  if (capture_) capture_->SetPressed(true);
  DispatchPointer(capture_, UIEVENT_BUTTONDOWN, event);
  return true;
}

bool CUIWindow::OnButtonRelease(const tagTEventUI& event) {
  last_mouse_ = event.ptMouse;
  // The release goes to the control that took the press, even if the pointer has left it since.
  CUIControl* target = capture_ ? capture_ : FindControl(event.ptMouse);
  capture_ = nullptr;
  slider_ = nullptr;
  if (target) {
    target->SetPressed(false);
    DispatchPointer(target, UIEVENT_BUTTONUP, event);
  }
  UpdateHover(event);  // enter and leave were held back while captured
  // Only the pointer's value is tested, as the handlers may have deleted the control.
  return target != nullptr;
}

bool CUIWindow::OnMouseMove(const tagTEventUI& event) {
  last_mouse_ = event.ptMouse;
  // While a control holds the pointer it keeps getting the moves, also
  // outside itself, and sees no leave until the button comes up.
  if (!capture_) UpdateHover(event);
  if (capture_ && slider_) static_cast<CUIContainer*>(slider_)->SlideTo(event.ptMouse);
  // Chosen after UpdateHover, whose handlers may have changed or cleared hover_.
  CUIControl* target = capture_ ? capture_ : hover_;
  DispatchPointer(target, UIEVENT_MOUSEMOVE, event);
  return target != nullptr;
}

void CUIWindow::UpdateHover(const tagTEventUI& event) {
  CUIControl* over = FindControl(event.ptMouse);
  if (over == hover_) return;
  CUIControl* old = hover_;
  // Set before the leave event goes out: if its handler deletes the new control, ReapControl
  // clears hover_ and the enter event below has no target.
  hover_ = over;
  DispatchPointer(old, UIEVENT_MOUSELEAVE, event);
  // The leave handler may have deleted the control the pointer is over.
  if (old && hover_ == over) SendNotify(old, DUI_MSGTYPE_MOUSELEAVE);
  DispatchPointer(hover_, UIEVENT_MOUSEENTER, event);
  // The enter handler may have deleted the control or moved the hover on, so hover_ is compared
  // once more.
  if (hover_ && hover_ == over) SendNotify(hover_, DUI_MSGTYPE_MOUSEENTER);
}

void CUIWindow::OnMouseLeaveWindow() {
  // During a capture the leave waits for the release, where UpdateHover sends it.
  if (capture_ || !hover_) return;
  tagTEventUI event;
  event.ptMouse = last_mouse_;
  CUIControl* old = hover_;
  hover_ = nullptr;
  DispatchPointer(old, UIEVENT_MOUSELEAVE, event);
  // The leave handler may have deleted the control.
  std::function<bool(CUIControl*)> holds = [&](CUIControl* c) {
    // old is compared but not dereferenced, so the search works even when the control is already
    // deleted.
    if (c == old) return true;
    for (int i = 0; i < c->GetCount(); ++i) {
      if (holds(c->GetItemAt(i))) return true;
    }
    return false;
  };
  if (root_ && holds(root_.get())) SendNotify(old, DUI_MSGTYPE_MOUSELEAVE);
}

void CUIWindow::SetFocus(CUIControl* control) {
  if (focus_ == control) return;
  tagTEventUI event;
  event.ptMouse = last_mouse_;
  CUIControl* old = focus_;
  // The new control is in place before the old one hears of its loss. The second dispatch reads
  // focus_ afresh, so it sends nothing if the first handler deleted the new control.
  focus_ = control;
  DispatchPointer(old, UIEVENT_KILLFOCUS, event);
  DispatchPointer(focus_, UIEVENT_SETFOCUS, event);
}

bool CUIWindow::TakeKeyboardFocus() { return native_ && native_->TakeFocus(); }

void CUIWindow::ReturnKeyboardFocus() {
  if (native_) native_->ReturnFocus();
  // Updates the state at once, without waiting for the native window to report the loss.
  OnNativeFocus(false);
}

void CUIWindow::OnNativeFocus(bool focused) {
  // Ignores repeats, such as a native report that arrives after ReturnKeyboardFocus has already
  // cleared the flag.
  if (keyboard_focus_ == focused) return;
  keyboard_focus_ = focused;
  // The focused control shows or hides its caret.
  if (focus_) focus_->Invalidate();
  // Lost to another window: refuse the focus again, as before the press.
  if (!focused && native_) native_->ReturnFocus();
  if (update_pending_ && shown_) Paint();
}

void CUIWindow::OnNativeKey(WPARAM key, const std::string& text) {
  CUIControl* target = focus_;
  if (!target || !target->IsVisible() || !target->IsEnabled()) return;
  // A handler may delete this window or the control (a key that closes).
  std::weak_ptr<CUIWindow*> alive = alive_;
  // alive is tested first because focus_ belongs to a window that may be gone. A changed focus
  // also ends the text, so the rest is not typed for a control that lost it.
  auto still_there = [&] { return !alive.expired() && focus_ == target; };
  tagTEventUI event;
  event.Type = UIEVENT_KEYDOWN;
  event.pSender = target;
  event.dwTimestamp = vexa::ui::NowMs();
  event.ptMouse = last_mouse_;
  event.wParam = key;
  target->Event(event);
  // One character event per code point of the UTF-8 text.
  for (const char* p = text.c_str(); *p != '\0' && still_there();) {
    unsigned code = 0;
    p = vexa::helper::utf8_get_char(p, &code);
    event.Type = UIEVENT_CHAR;
    event.wParam = code;
    // chKey holds a single UTF-16 unit; a code point such as U+1F600 leaves it 0 and is found in
    // wParam.
    event.chKey = code < 0x10000 ? static_cast<char16_t>(code) : 0;
    target->Event(event);
  }
  if (!alive.expired() && update_pending_ && shown_) Paint();
}

void CUIWindow::Show(bool show) {
  if (!show) ReturnKeyboardFocus();
  shown_ = show;
  if (native_) {
    if (show) {
      // Placed and painted while still invisible, so the window does not appear with an old
      // picture or in an old place.
      Place(pos_.x, pos_.y);
      Paint();
    }
    native_->SetVisible(show);
    if (!show) ReleaseCanvas();
  }
  UpdatePressOutsideWatch();
  OnShow(&show);
}

void CUIWindow::ShowPop() {
  SetType(UI_WINDOW_TYPE_POPUP);
  Show(true);
}

void CUIWindow::SetType(int type) {
  type_ = type;
  if (native_) native_->SetPopup(type_ == UI_WINDOW_TYPE_POPUP);
}

void CUIWindow::SetParent(CUIWindow* parent) {
  parent_ = parent;
  LinkResources();
  if (native_) native_->SetTransientParent(parent_ ? parent_->native_.get() : nullptr);
}

// Unlike Show(false), this keeps the canvas and does not call OnShow.
void CUIWindow::Minimize() {
  ReturnKeyboardFocus();
  shown_ = false;
  if (native_) native_->SetVisible(false);
  UpdatePressOutsideWatch();
}

void CUIWindow::MoveWindow(int x, int y) {
  Place(x, y);
  // Place may have moved the window back onto its screen, so pos_ can differ from x and y by now.
  OnWindowMove();
}

bool CUIWindow::FitsDevice(const tagSIZE& logical, double sx, double sy) const {
  // ratio_ is multiplied in here, so callers pass scales without it. On false they return and
  // leave the size and scale as they were.
  const double w = static_cast<double>(logical.cx) * sx * ratio_,
               h = static_cast<double>(logical.cy) * sy * ratio_;
  if (w <= kMaxWindowSide && h <= kMaxWindowSide) return true;
  VEXA_ERROR("window %s: %.0fx%.0f pixels refused, a side may have %ld at most ", name_.c_str(), w,
             h, kMaxWindowSide);
  return false;
}

void CUIWindow::ReSize(const tagSIZE& size) {
  if (!FitsDevice(size, scale_x_, scale_y_)) return;
  // Negative sides become 0, and Paint draws nothing for a window with a zero side.
  size_ = tagSIZE{std::max(0L, size.cx), std::max(0L, size.cy)};
  NeedUpdateLayout();
  Invalidate(CUIRect(0, 0, size_.cx, size_.cy));
  ResizeNative();
  OnSize();
  vexa::ui::detail::NoteWindowGeometry();
}

CUIRect CUIWindow::GetScreenRect() const {
  return vexa::ui::detail::GetScreenAt(pos_, created_).available;
}

bool CUIWindow::IsOnRealScreen() const {
  return native_ && vexa::ui::detail::GetScreenAt(pos_, created_).real;
}

CUIDpi* CUIWindow::GetDPIObj() { return &dpi_; }

void CUIWindow::SetWindowRoundedCorner(int radius) {
  rounded_corner_ = std::max(0, radius);
  Invalidate(CUIRect(0, 0, size_.cx, size_.cy));
}

void CUIWindow::SetWindowTransparent(double alpha) {
  const double next = std::clamp(alpha, 0.0, 1.0);
  // Compared after clamping, so 1.5 on an opaque window causes no repaint.
  if (next == alpha_) return;
  // Painted into the buffer, so virtual windows carry it too and a
  // compositing desktop blends the native window by its pixels' alpha.
  alpha_ = next;
  Invalidate(CUIRect(0, 0, size_.cx, size_.cy));
}

void CUIWindow::OnScaleChange(double sx, double sy, bool relayout) {
  // A factor of 0 or less counts as 1.0, each axis on its own: (0, 2) scales the height only.
  sx = sx > 0 ? sx : 1.0;
  sy = sy > 0 ? sy : 1.0;
  if (!FitsDevice(size_, sx, sy)) return;
  scale_x_ = sx;
  scale_y_ = sy;
  vexa::ui::detail::NoteWindowGeometry();
  if (relayout) NeedUpdateLayout();
  Invalidate(CUIRect(0, 0, size_.cx, size_.cy));
  ResizeNative();
  if (shown_) Paint();
}

void CUIWindow::BeginMoveDrag(void* data) {
  (void)data;
  if (native_) native_->StartSystemMove();
}

bool CUIWindow::CancelMoveDrag() { return native_ && native_->CancelMove(); }

// Decides whether a press here may drag the window. An empty spot counts as background, and so
// does a container, label or plain control that neither has an OnEvent handler nor lies in a
// sliding container.
bool CUIWindow::IsBackgroundAt(const tagPOINT& pt) const {
  CUIControl* target = FindControl(pt);
  for (CUIControl* c = target; c; c = c->GetParent()) {
    auto* box = static_cast<CUIContainer*>(c->GetInterface("Container"));
    if (box && box->IsSliderEnabled()) return false;  // the press scrolls it
  }
  if (!target) return true;
  if (target->OnEvent) return false;
  if (target->GetInterface("Button") || target->GetInterface("Edit") ||
      target->GetInterface("ScrollBar")) {
    return false;
  }
  if (target->GetInterface("Container") || target->GetInterface("Label")) return true;
  // Plain controls (spacers) are background; the others are a plug-in's.
  return std::strcmp(target->GetClass(), "ControlUI") == 0;
}

void CUIWindow::OnNativeDragged(int x, int y) {
  // Taken as it comes, without fitting it to a screen; that waits for OnNativeDragEnded, so the
  // window can cross from one screen to another.
  pos_ = tagPOINT{x, y};
  vexa::ui::detail::NoteWindowGeometry();
  OnWindowMove();
  DragingWindow();
}

void CUIWindow::OnNativeDragEnded() {
  // A window dropped partly off its screen comes back inside it.
  const tagPOINT at = pos_;
  Place(at.x, at.y);
  if (pos_.x != at.x || pos_.y != at.y) OnWindowMove();
  EndDragWindow();
}

void CUIWindow::Invalidate(const CUIRect& rc) {
  CUIRect r = rc;
  if (r.IsEmpty()) return;
  // One bounding box holds all changes: corners 0..10 and 90..100 together repaint the full 100 by
  // 100.
  dirty_ = Union(dirty_, r);
  update_pending_ = true;
  SchedulePaint();
}

void CUIWindow::SchedulePaint() {
  // A shown native window repaints once per turn of the loop, however many
  // controls changed in between.
  if (!native_ || !shown_ || paint_scheduled_) return;
  paint_scheduled_ = true;
  std::weak_ptr<CUIWindow*> alive = alive_;
  vexa::ui::detail::GetBackend().Post([alive] {
    if (std::shared_ptr<CUIWindow*> window = alive.lock()) {
      (*window)->paint_scheduled_ = false;
      // The flag is cleared before painting so that an Invalidate during Paint can post the next
      // one. The window may have been hidden since the post, so shown_ is tested again.
      if ((*window)->shown_) (*window)->Paint();
    }
  });
}

void CUIWindow::NeedUpdateLayout() {
  // Only what moves or changes repaints (SetPos and the controls
  // invalidate); the paint that follows lays out first.
  layout_pending_ = true;
  update_pending_ = true;
  SchedulePaint();
}

void CUIWindow::UpdateLayout() {
  if (!layout_pending_) return;
  // Cleared before SetPos, so a layout request made by a control during this pass is kept for the
  // next one.
  layout_pending_ = false;
  if (root_) root_->SetPos(CUIRect(0, 0, size_.cx, size_.cy), false);
}

bool CUIWindow::Paint() {
  // Has to come before dirty_ is read, since SetPos invalidates what it moves.
  UpdateLayout();
  const tagSIZE device = DeviceSize();
  if (device.cx <= 0 || device.cy <= 0 || !vexa::ui::detail::CanDraw()) return false;
  if (!canvas_) canvas_ = vexa::ui::detail::CreateCanvas(UseSharedMap());
  const bool resized = canvas_->Width() != device.cx || canvas_->Height() != device.cy;
  if (resized) {
    if (!canvas_->Resize(static_cast<int>(device.cx), static_cast<int>(device.cy))) return false;
    // After a resize the old pixels no longer fit, so partial changes grow to the whole window.
    dirty_ = CUIRect(0, 0, size_.cx, size_.cy);
  }
  CUIRect area = dirty_;
  // Clip the dirty area to the window; partial areas stay partial.
  area = CUIRect(std::max(0L, area.left), std::max(0L, area.top), std::min(size_.cx, area.right),
                 std::min(size_.cy, area.bottom));
  // Cleared before drawing, so what a control invalidates while it paints counts for the next
  // paint.
  dirty_ = CUIRect();
  update_pending_ = false;
  // Usual when a direct Paint, such as the one after a key or a click, ran ahead of the posted one
  // and left nothing to draw.
  if (area.IsEmpty()) return false;
  RenderInto(*canvas_, area);
  ++paint_count_;
  if (native_) native_->Update(*canvas_, ToDevice(area));
  return true;
}

// Draws a hidden native window once into a canvas that is then thrown away. It leaves canvas_
// alone and clears neither dirty_ nor update_pending_, so the first Show still paints. It does
// nothing if the window is gone or shown when its turn comes.
void CUIWindow::ScheduleWarmUp() {
  std::weak_ptr<CUIWindow*> alive = alive_;
  PostBehindCalls([alive] {
    std::shared_ptr<CUIWindow*> window = alive.lock();
    if (!window) return;
    CUIWindow& w = **window;
    const tagSIZE device = w.DeviceSize();
    if (!w.native_ || w.shown_ || device.cx <= 0 || device.cy <= 0 ||
        !vexa::ui::detail::CanDraw()) {
      return;
    }
    std::unique_ptr<vexa::ui::detail::Canvas> canvas =
        vexa::ui::detail::CreateCanvas(/*shared_map=*/false);
    if (!canvas || !canvas->Resize(static_cast<int>(device.cx), static_cast<int>(device.cy))) {
      return;
    }
    w.UpdateLayout();
    w.RenderInto(*canvas, CUIRect(0, 0, w.size_.cx, w.size_.cy));
  });
}

void CUIWindow::ReleaseCanvas() {
  // A virtual window's buffer is what its readers get, and a shared map's
  // name may be held by another process: both keep theirs.
  if (!native_ || !canvas_ || UseSharedMap()) return;
  canvas_.reset();
  // The picture went with the canvas, so a paint is owed before anyone can read or show it again.
  update_pending_ = true;
}

size_t CUIWindow::GetCanvasBytes() const {
  return canvas_ ? static_cast<size_t>(canvas_->ByteCount()) : 0;
}

void CUIWindow::OnNativePainted() {
  // Loaded once into a local, so the observer cannot become null between the test and the call.
  if (PaintObserver observer = g_paint_observer.load()) observer(this);
}

void CUIWindow::SetPaintObserver(PaintObserver observer) { g_paint_observer = observer; }

// Keeps the skin store that is current now; RenderInto and ReadResourceTextFile put it in scope
// while they run.
void CUIWindow::TakeCurrentSkin() { skin_ = vexa::ui::detail::CurrentSkinStore(); }

bool CUIWindow::ReadResourceTextFile(const char* path, std::string& text) const {
  vexa::ui::detail::ScopedSkin scope(skin_.get());
  return CResourceMgr::ReadResourceTextFile(path, text);
}

void CUIWindow::RenderInto(vexa::ui::detail::Canvas& canvas, const CUIRect& area) {
  vexa::ui::detail::ScopedSkin scope(skin_.get());
  std::unique_ptr<CUIRender> render =
      canvas.Begin(area, GetDeviceScaleX(), GetDeviceScaleY(), rounded_corner_, alpha_);
  // A hidden root draws nothing, yet OnAfterPaint still gets its turn on the canvas.
  if (render && root_ && root_->IsVisibleSelf()) root_->DoPaint(render.get(), area);
  if (render) OnAfterPaint(render.get(), area);
}

// Paints first when something is pending, which is how a virtual window gets its picture, since
// SchedulePaint posts nothing without a native window. The pixels stay the canvas's own, so use
// them before the next paint or resize. Returns -1 and leaves the outputs untouched when there is
// no picture.
int CUIWindow::GetRenderData(unsigned char*& pixels, int& width, int& height, int& size) {
  if (update_pending_ || !canvas_) Paint();
  if (!canvas_ || !canvas_->Bits()) return -1;
  pixels = canvas_->Bits();
  width = canvas_->Width();
  height = canvas_->Height();
  size = canvas_->ByteCount();
  return 0;
}

unsigned long CUIWindow::GetNativeId() const { return native_ ? native_->NativeId() : 0; }

std::string CUIWindow::GetRenderSharedMapName() const {
  // Empty until the first Paint has made the canvas.
  return canvas_ ? canvas_->SharedName() : "";
}

void CUIWindow::OnNativeExposed() {
  if (!canvas_ || update_pending_) {
    Invalidate(CUIRect(0, 0, size_.cx, size_.cy));
    Paint();
  } else if (native_) {
    // The picture is current, so it is shown again without running the controls' drawing. The
    // canvas size is in pixels already and needs no ToDevice.
    native_->Update(*canvas_, CUIRect(0, 0, canvas_->Width(), canvas_->Height()));
  }
}

void CUIWindow::OnNativeMoved(int x, int y) {
  // Only recorded: going through Place would answer each reported move with another Move.
  pos_ = tagPOINT{x, y};
  vexa::ui::detail::NoteWindowGeometry();
  OnWindowMove();
}

void CUIWindow::OnNativeScreenChanged(double scale, double ratio) {
  dpi_.SetScale(scale);
  // FitsDevice multiplies by the old ratio_, so it is divided out here: at scale 1, going from
  // ratio 2 to 3 passes 1.5, and 1.5 * 2 gives the wanted 3.
  if (ratio <= 0 || ratio == ratio_ ||
      !FitsDevice(size_, scale_x_ * ratio / ratio_, scale_y_ * ratio / ratio_))
    return;
  ratio_ = ratio;
  vexa::ui::detail::NoteWindowGeometry();
  Invalidate(CUIRect(0, 0, size_.cx, size_.cy));
  ResizeNative();
  if (shown_) Paint();
}

void CUIWindow::OnNativePointer(int type, double x, double y) {
  tagTEventUI event;
  event.Type = type;
  // Controls work in logical units: at a device scale of 2, pixel 101 becomes lround(50.5) = 51.
  event.ptMouse = tagPOINT{std::lround(x / GetDeviceScaleX()), std::lround(y / GetDeviceScaleY())};
  event.dwTimestamp = vexa::ui::NowMs();
  // A handler may delete this window (a click that closes it).
  std::weak_ptr<CUIWindow*> alive = alive_;
  if (type == UIEVENT_BUTTONDOWN) {
    // Decided before the press is delivered, since its handlers may change or delete what lies
    // under the pointer.
    const bool drag = movable_ && native_ && IsBackgroundAt(event.ptMouse);
    OnButtonPress(event);
    if (drag && !alive.expired()) BeginMoveDrag(nullptr);
  } else if (type == UIEVENT_BUTTONUP) {
    OnButtonRelease(event);
  } else {
    OnMouseMove(event);
  }
  if (!alive.expired() && update_pending_) Paint();
}

void CUIWindow::OnNativeWheel(double x, double y, int delta) {
  if (delta == 0) return;
  const tagPOINT pt{std::lround(x / GetDeviceScaleX()), std::lround(y / GetDeviceScaleY())};
  // The innermost container under the pointer gets the wheel and the search ends there; outer
  // containers are not offered the event.
  for (CUIControl* c = FindControl(pt); c; c = c->GetParent()) {
    if (!c->GetInterface("Container")) continue;
    tagTEventUI event;
    event.Type = UIEVENT_SCROLLWHEEL;
    event.pSender = c;
    event.ptMouse = pt;
    event.dwTimestamp = vexa::ui::NowMs();
    event.lParam = delta;
    std::weak_ptr<CUIWindow*> alive = alive_;
    c->Event(event);
    if (alive.expired()) return;
    break;
  }
  if (update_pending_) Paint();
}

void CUIWindow::SetWindowAttribute(const char* name, const char* value) {
  if (!name) return;
  if (std::strcmp(name, "size") == 0) {
    // A missing or unreadable side becomes 0, so "400" gives 400 by 0.
    const tagSIZE size = ParseSizeString(value);
    if (!FitsDevice(size, 1.0, 1.0)) return;
    init_size_ = size;
    size_ = init_size_;
    vexa::ui::detail::NoteWindowGeometry();
    NeedUpdateLayout();
    Invalidate(CUIRect(0, 0, size_.cx, size_.cy));
  } else if (std::strcmp(name, "roundcorner") == 0) {
    // Only the first number is used: "8,4" gives a radius of 8.
    rounded_corner_ = ParseSizeString(value).cx;
  }
}
