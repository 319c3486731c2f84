/*
 * Keeps a model of the compositor's windows and outputs, built from Wayland events, and answers
 * position and scale queries from it without a round trip. The static functions at the top adapt
 * the C listener tables to the On... handlers, which update windows_ and outputs_ and copy the
 * active window's place into x_, y_ and known_. The constructor connects and collects the initial
 * state on its own thread, and only then starts Dispatch, so handlers never run on two threads at
 * once. The destructor must stop and join that thread before Disconnect destroys the proxies.
 */
#include "waylandfocuswindowhelper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>

#include "kde-output-device-v2-client-protocol.h"
#include "ukui-window-management-client-protocol.h"
#include "vexa/trace/trace.h"

using Helper = UKUIWaylandFocusWindowPositionHelper;

namespace {

// The data pointer is the `this` given to each add_listener call.
Helper* Self(void* data) { return static_cast<Helper*>(data); }

void Global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  Self(data)->OnGlobal(name, interface, version);
}
void GlobalRemove(void* data, wl_registry*, uint32_t name) { Self(data)->OnGlobalRemove(name); }
const wl_registry_listener kRegistryListener = {Global, GlobalRemove};

// Events that are not used still get a handler, because libwayland aborts when an event arrives
// for a null slot.
void ShowDesktopChanged(void*, ukui_window_management*, uint32_t) {}
void StackingOrderChanged(void*, ukui_window_management*, const char*) {}
void WindowCreated(void* data, ukui_window_management*, const char* uuid) {
  Self(data)->OnWindowCreated(uuid);
}
const ukui_window_management_listener kManagementListener = {ShowDesktopChanged,
                                                             StackingOrderChanged, WindowCreated};

void Text(void*, ukui_window*, const char*) {}
void Nothing(void*, ukui_window*) {}
void StateChanged(void* data, ukui_window* w, uint32_t state) {
  Self(data)->OnWindowState(w, state);
}
void Unmapped(void* data, ukui_window* w) { Self(data)->OnWindowUnmapped(w); }
void ParentWindow(void*, ukui_window*, ukui_window*) {}
void Geometry(void* data, ukui_window* w, int32_t x, int32_t y, uint32_t, uint32_t) {
  Self(data)->OnWindowGeometry(w, x, y);
}
void Pid(void*, ukui_window*, uint32_t) {}
void Menu(void*, ukui_window*, const char*, const char*) {}
// Slots are matched by position to the protocol's event order, so an entry may be moved or
// replaced only along with the generated header. One function fills several slots where the
// signatures agree.
const ukui_window_listener kWindowListener = {
    Text,    Text, StateChanged, Text, Unmapped, Nothing, ParentWindow, Geometry,
    Nothing, Pid,  Text,         Text, Menu,     Text,    Text,         Text};

using Output = kde_output_device_v2;
void OutGeometry(void* data, Output* o, int32_t x, int32_t y, int32_t w, int32_t h, int32_t,
                 const char*, const char*, int32_t) {
  Self(data)->OnOutputGeometry(o, x, y, w, h);
}
void OutCurrentMode(void*, Output*, kde_output_device_mode_v2*) {}
void OutMode(void*, Output*, kde_output_device_mode_v2* mode) {
  // Modes are not followed: the proxy is dropped at once.
  if (mode != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(mode));
}
void OutDone(void*, Output*) {}
void OutScale(void* data, Output* o, wl_fixed_t factor) {
  // The factor comes as 24.8 fixed point: a raw 384 becomes 1.5.
  Self(data)->OnOutputScale(o, wl_fixed_to_double(factor));
}
void OutText(void*, Output*, const char*) {}
void OutInt(void*, Output*, int32_t) {}
void OutUint(void*, Output*, uint32_t) {}
void OutUuid(void* data, Output* o, const char* uuid) { Self(data)->OnOutputUuid(o, uuid); }
void OutUint3(void*, Output*, uint32_t, uint32_t, uint32_t) {}
void OutInt3(void*, Output*, int32_t, int32_t, int32_t) {}
const kde_output_device_v2_listener kOutputListener = {
    OutGeometry, OutCurrentMode, OutMode,  OutDone, OutScale, OutText, OutInt,  OutUuid, OutText,
    OutText,     OutUint,        OutUint,  OutUint, OutUint,  OutText, OutUint, OutUint, OutUint,
    OutUint,     OutText,        OutUint3, OutInt3, OutUint,  OutUint, OutUint};

}  // namespace

Helper::UKUIWaylandFocusWindowPositionHelper() { connectToWayland(); }

Helper::~UKUIWaylandFocusWindowPositionHelper() {
  // The flag is cleared before the write so that the thread, once woken, already sees it. The
  // eventfd is closed after the join, since poll may still be using it until then.
  running_ = false;
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  Disconnect();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Helper::connectToWayland() {
  VEXA_TRACE("func:%s, connect to wayland ", "connectToWayland");
  // With nullptr libwayland takes the display from the environment.
  display_ = wl_display_connect(nullptr);
  if (display_ == nullptr) {
    VEXA_TRACE("func:%s, wl_display_connect failed ", "connectToWayland");
    return;
  }
  registry_ = wl_display_get_registry(display_);
  if (registry_ == nullptr) {
    VEXA_TRACE("func:%s, wl_display_get_registry failed ", "connectToWayland");
    wl_display_disconnect(display_);
    // Resetting display_ makes connected() answer false and turns the later Disconnect into a
    // no-op.
    display_ = nullptr;
    return;
  }
  wl_registry_add_listener(registry_, &kRegistryListener, this);
  // Globals, then the initial events of what was bound, then those of the
  // windows announced meanwhile.
  for (int i = 0; i < 3; ++i) wl_display_roundtrip(display_);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return;  // no way to stop a thread: stay without one
  // Must be set before the thread starts, or Dispatch could find it false and return at once.
  running_ = true;
  thread_ = std::thread(&Helper::Dispatch, this);
}

// Reads and dispatches events until the destructor wakes it or the
// connection fails; the last known position and outputs stay in use.
void Helper::Dispatch() {
  const int fd = wl_display_get_fd(display_);
  while (running_) {
    // prepare_read refuses while events are still queued. Dispatching them first keeps poll from
    // sleeping on events that have already been read from the socket.
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) return;
    }
    // Handlers send requests such as binding a global or creating a window object; unflushed, they
    // would stay in the buffer while poll waits for answers to them.
    wl_display_flush(display_);
    // There is no timeout, so a write to wake_fd_ is what ends the wait on a silent connection.
    pollfd fds[] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0 || !running_ || (fds[1].revents & POLLIN)) {
      // Each successful prepare_read has to be paired with a read or a cancel. After a failed
      // poll, for instance one interrupted by a signal, the loop prepares anew.
      wl_display_cancel_read(display_);
      if (ready < 0 && running_) continue;
      return;
    }
    if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) {
      return;
    }
  }
}

void Helper::Disconnect() {
  if (display_ == nullptr) return;
  // The proxies go before the display, because they belong to its connection. display_ being set
  // implies that registry_ is too, as connectToWayland clears display_ when it gets no registry.
  std::lock_guard<std::mutex> lock(mutex_);
  for (tagWindow& w : windows_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(w.proxy));
  for (tagOutput& o : outputs_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(o.proxy));
  windows_.clear();
  outputs_.clear();
  if (window_management_ != nullptr) {
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(window_management_));
  }
  wl_registry_destroy(registry_);
  wl_display_disconnect(display_);
  display_ = nullptr, registry_ = nullptr, window_management_ = nullptr;
}

// Gives the stored pair whether or not it is current: (0, 0) before anything was learned, and the
// previous window's place while the active one has no geometry yet. Use learnedFocusWindowPosition
// to tell these cases apart.
std::pair<int, int> Helper::focusWindowPosition() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {x_, y_};
}

bool Helper::learnedFocusWindowPosition(int& x, int& y) {
  // The flag and both coordinates are read under one lock, so they belong to the same update.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!known_) return false;
  x = x_, y = y_;
  return true;
}

double Helper::scaleFactor() {
  std::lock_guard<std::mutex> lock(mutex_);
  double factor = 1.0;
  // A physical size KWin does not know (-1, as for virtual outputs and
  // screens without one in their EDID) still comes with a real scale.
  for (const tagOutput& o : outputs_) {
    // Outputs at 1.25 and 2.0 give 2.0; a single one at 0.75 gives 1.0, the starting value.
    if (o.scale > 0) factor = std::max(factor, o.scale);
  }
  return factor;
}

void Helper::OnGlobal(uint32_t name, const char* interface, uint32_t version) {
  if (interface == nullptr) return;
  const std::string which = interface;
  if (which == ukui_window_management_interface.name) {
    // A global may not be bound above the version the compositor announces, and the cap keeps
    // newer compositors at the version used here. An output announced at 5 is bound at 2, one
    // announced at 1 stays at 1.
    auto* wm = static_cast<ukui_window_management*>(wl_registry_bind(
        registry_, name, &ukui_window_management_interface, std::min(version, 1u)));
    if (wm == nullptr) return;
    // Events are dispatched on this same thread, so none can be delivered between the bind and the
    // listener being set.
    ukui_window_management_add_listener(wm, &kManagementListener, this);
    std::lock_guard<std::mutex> lock(mutex_);
    window_management_ = wm;
  } else if (which == kde_output_device_v2_interface.name) {
    auto* output = static_cast<kde_output_device_v2*>(
        wl_registry_bind(registry_, name, &kde_output_device_v2_interface, std::min(version, 2u)));
    if (output == nullptr) return;
    kde_output_device_v2_add_listener(output, &kOutputListener, this);
    std::lock_guard<std::mutex> lock(mutex_);
    // The scale counts as 1.0 until the output's scale event arrives; the registry name is kept
    // because a removal reports nothing else.
    outputs_.push_back({output, "", 0, 0, 0, 0, 1.0, name});
  }
}

void Helper::OnGlobalRemove(uint32_t name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Outputs alone are looked up by registry name; the removal of another global ends at the check
  // below.
  auto found = std::find_if(outputs_.begin(), outputs_.end(),
                            [name](const tagOutput& o) { return o.name == name; });
  if (found == outputs_.end()) return;
  wl_proxy_destroy(reinterpret_cast<wl_proxy*>(found->proxy));
  outputs_.erase(found);
}

void Helper::OnWindowCreated(const char* uuid) {
  if (window_management_ == nullptr || uuid == nullptr) return;
  ukui_window* window = ukui_window_management_create_window(window_management_, uuid);
  if (window == nullptr) return;
  ukui_window_add_listener(window, &kWindowListener, this);
  std::lock_guard<std::mutex> lock(mutex_);
  // The window starts unplaced and inactive; (-1, -1) is a filler that is not copied to x_, y_
  // while placed is false.
  windows_.push_back({window, uuid, -1, -1, false, false});
}

// The pointer leads into the vector, so it is valid only while mutex_ stays held: adding or
// erasing a window may move the elements.
Helper::tagWindow* Helper::FindWindow(ukui_window* proxy) {
  for (tagWindow& w : windows_) {
    if (w.proxy == proxy) return &w;
  }
  return nullptr;
}

Helper::tagOutput* Helper::FindOutput(kde_output_device_v2* proxy) {
  for (tagOutput& o : outputs_) {
    if (o.proxy == proxy) return &o;
  }
  return nullptr;
}

void Helper::OnWindowState(ukui_window* window, uint32_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  tagWindow* w = FindWindow(window);
  if (w == nullptr) return;
  // Bit 0 marks the active window: state 5 is active, state 4 is not.
  w->active = (state & 1u) != 0;
  // Losing activity leaves x_, y_ and known_ alone, so the last place stands until another window
  // becomes active.
  if (!w->active) return;
  // A window that became active before its geometry arrived is somewhere
  // unknown: its place is learned with the geometry, never guessed.
  if (w->placed) {
    x_ = w->x, y_ = w->y, known_ = true;
  } else {
    known_ = false;
  }
}

void Helper::OnWindowGeometry(ukui_window* window, int32_t x, int32_t y) {
  std::lock_guard<std::mutex> lock(mutex_);
  tagWindow* w = FindWindow(window);
  if (w == nullptr) return;
  // The place is stored for inactive windows too, so that OnWindowState can use it at once when
  // one is activated.
  w->x = x, w->y = y, w->placed = true;
  // Completes the case where activation came first: known_ was false, and a geometry of (200, 100)
  // now makes that the learned position.
  if (w->active) x_ = x, y_ = y, known_ = true;
}

void Helper::OnWindowUnmapped(ukui_window* window) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(windows_.begin(), windows_.end(),
                            [window](const tagWindow& w) { return w.proxy == window; });
  if (found == windows_.end()) return;
  // This runs inside an event of the very proxy it destroys; libwayland keeps the object's memory
  // until the handler has returned.
  wl_proxy_destroy(reinterpret_cast<wl_proxy*>(found->proxy));
  windows_.erase(found);
}

void Helper::OnOutputGeometry(kde_output_device_v2* output, int32_t x, int32_t y, int32_t w,
                              int32_t h) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An event for an output no longer in the list is ignored.
  if (tagOutput* o = FindOutput(output))
    o->x = x, o->y = y, o->physical_width = w, o->physical_height = h;
}

void Helper::OnOutputScale(kde_output_device_v2* output, double scale) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tagOutput* o = FindOutput(output)) o->scale = scale;
}

void Helper::OnOutputUuid(kde_output_device_v2* output, const char* uuid) {
  // A std::string cannot be assigned from a null pointer.
  if (uuid == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (tagOutput* o = FindOutput(output)) o->uuid = uuid;
}
