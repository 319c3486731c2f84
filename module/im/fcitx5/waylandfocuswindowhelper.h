// Where the focused window is on a UKUI Wayland desktop, and the scale its
// outputs use: on Wayland an application's cursor rectangle is relative to
// its own window. The helper follows the UKUI window-management protocol
// (active window and its geometry) and KDE's output-device protocol (output
// scales) on a Wayland connection of its own, dispatched by a thread of its
// own. Without a display, or on a compositor without the protocols, it
// answers (0, 0) and 1.0, and says that it learned no position: callers must
// not take (0, 0) for the place of a window.
//
// Thread safety: the dispatch thread writes the lists and the position under
// mutex_; focusWindowPosition and scaleFactor may be called from any thread.
// The destructor wakes the dispatch thread and joins it before anything is
// freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct wl_display;
struct wl_registry;
struct ukui_window_management;
struct ukui_window;
struct kde_output_device_v2;

class UKUIWaylandFocusWindowPositionHelper {
 public:
  UKUIWaylandFocusWindowPositionHelper();
  ~UKUIWaylandFocusWindowPositionHelper();
  UKUIWaylandFocusWindowPositionHelper(const UKUIWaylandFocusWindowPositionHelper&) = delete;
  UKUIWaylandFocusWindowPositionHelper& operator=(const UKUIWaylandFocusWindowPositionHelper&) =
      delete;

  void connectToWayland();
  std::pair<int, int> focusWindowPosition();
  // The focused window's position when the compositor told it (an active
  // window whose geometry arrived); false, x and y untouched, when it is
  // unknown.
  bool learnedFocusWindowPosition(int& x, int& y);
  // The largest scale of the outputs, never below 1.0.
  double scaleFactor();
  bool connected() const { return display_ != nullptr; }

  struct tagWindow {
    ukui_window* proxy = nullptr;
    std::string uuid;
    int32_t x = -1, y = -1;
    bool placed = false;  // a geometry event arrived
    bool active = false;
  };
  struct tagOutput {
    kde_output_device_v2* proxy = nullptr;
    std::string uuid;
    int32_t x = 0, y = 0, physical_width = 0, physical_height = 0;
    double scale = 1.0;
    uint32_t name = 0;  // registry name of the output global
  };

  // Event handlers (called by the protocol listeners on the dispatching thread).
  void OnGlobal(uint32_t name, const char* interface, uint32_t version);
  void OnGlobalRemove(uint32_t name);
  void OnWindowCreated(const char* uuid);
  void OnWindowState(ukui_window* window, uint32_t state);
  void OnWindowGeometry(ukui_window* window, int32_t x, int32_t y);
  void OnWindowUnmapped(ukui_window* window);
  void OnOutputGeometry(kde_output_device_v2* output, int32_t x, int32_t y, int32_t w, int32_t h);
  void OnOutputScale(kde_output_device_v2* output, double scale);
  void OnOutputUuid(kde_output_device_v2* output, const char* uuid);

 private:
  void Dispatch();
  void Disconnect();
  tagWindow* FindWindow(ukui_window* proxy);       // REQUIRES: mutex_ held
  tagOutput* FindOutput(kde_output_device_v2* p);  // REQUIRES: mutex_ held

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  ukui_window_management* window_management_ = nullptr;
  std::mutex mutex_;
  std::vector<tagWindow> windows_;  // guarded by mutex_
  std::vector<tagOutput> outputs_;  // guarded by mutex_
  int32_t x_ = 0, y_ = 0;           // guarded by mutex_
  bool known_ = false;              // x_, y_ came from the compositor; guarded by mutex_
  std::thread thread_;
  std::atomic<bool> running_{false};
  int wake_fd_ = -1;  // eventfd that ends the dispatch thread's wait
};
