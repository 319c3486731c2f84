// A small Wayland compositor for the focus-window helper's tests: it offers
// the UKUI window-management and KDE output-device globals and lets a test
// create, move, activate and unmap windows and add and remove outputs. It
// runs its event loop on a thread of its own; test actions are queued to
// that thread, since libwayland-server is not thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct wl_display;
struct wl_event_loop;
struct wl_event_source;
struct wl_global;
struct wl_resource;
struct wl_client;

class TestCompositor {
 public:
  // Listens on $XDG_RUNTIME_DIR/<socket>; offers the UKUI window-management
  // global when `ukui` is set (outputs come with AddOutput).
  explicit TestCompositor(const std::string& socket, bool ukui = true);
  ~TestCompositor();
  bool ok() const { return ok_; }

  void AddWindow(const std::string& uuid);
  void SetGeometry(const std::string& uuid, int x, int y);
  void SetActive(const std::string& uuid, bool active);
  void Unmap(const std::string& uuid);
  void AddOutput(int id, double scale, int physical_width = 300, int physical_height = 200);
  void RemoveOutput(int id);

  // Internals used by the protocol callbacks (compositor thread only).
  struct tagWindow {
    std::string uuid;
    std::vector<wl_resource*> resources;
    bool placed = false;  // a geometry was set
    int x = 0, y = 0;
    bool active = false;
  };
  struct tagOutput {
    TestCompositor* owner = nullptr;
    wl_global* global = nullptr;
    double scale = 1.0;
    int width = 0, height = 0;
    std::string uuid;
  };
  std::vector<wl_resource*> managers_;
  std::vector<tagWindow> windows_;
  std::map<int, std::unique_ptr<tagOutput>> outputs_;
  tagWindow* Find(const std::string& uuid);

 private:
  void Post(std::function<void()> task);
  static int RunTasks(int fd, uint32_t mask, void* data);

  wl_display* display_ = nullptr;
  wl_global* manager_global_ = nullptr;
  wl_event_source* task_source_ = nullptr;
  int task_fd_ = -1;
  bool ok_ = false;
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;  // guarded by mutex_
  std::thread thread_;
};
