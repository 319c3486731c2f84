/*
 * Plays the server side of two Wayland protocols, with window and output state that a test
 * scripts. Each public action becomes a closure that Post queues and RunTasks runs on the
 * event-loop thread, where the bind and request callbacks run too, so the window and output state
 * needs no lock. An action updates the stored state and sends the matching event to the resources
 * already bound. A client that binds later is sent the stored state instead, so tests may act
 * before or after it connects.
 */
#include "test_compositor.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>

#include "kde-output-device-v2-server-protocol.h"
#include "ukui-window-management-server-protocol.h"

namespace {

// Valid only for manager and window resources; an output resource carries its tagOutput as user
// data.
TestCompositor* Owner(wl_resource* r) {
  return static_cast<TestCompositor*>(wl_resource_get_user_data(r));
}

// ukui_window: every request accepted and ignored, but destroy.
void Ignore(wl_client*, wl_resource*) {}
void IgnoreUU(wl_client*, wl_resource*, uint32_t, uint32_t) {}
void IgnoreGeometry(wl_client*, wl_resource*, wl_resource*, uint32_t, uint32_t, uint32_t,
                    uint32_t) {}
void IgnoreO(wl_client*, wl_resource*, wl_resource*) {}
// A received descriptor belongs to the handler, so ignoring the request still means closing it.
void IgnoreFd(wl_client*, wl_resource*, int32_t fd) { close(fd); }
void IgnoreS(wl_client*, wl_resource*, const char*) {}
void Destroy(wl_client*, wl_resource* r) { wl_resource_destroy(r); }
const struct ukui_window_interface kWindowImpl = {
    IgnoreUU, IgnoreGeometry, IgnoreGeometry, IgnoreO, Ignore,  Ignore,  Ignore, Destroy, IgnoreFd,
    IgnoreS,  Ignore,         IgnoreS,        IgnoreS, IgnoreS, IgnoreO, Ignore, Ignore};

// Runs on a destroy request and on client disconnect alike; without it later events would go to a
// freed resource.
void WindowGone(wl_resource* r) {
  for (auto& w : Owner(r)->windows_) std::erase(w.resources, r);
}

void ShowDesktop(wl_client*, wl_resource*, uint32_t) {}
// For an unknown uuid the object is still created, but it is not registered and gets no events.
void CreateWindow(wl_client* client, wl_resource* manager, uint32_t id, const char* uuid) {
  TestCompositor* self = Owner(manager);
  wl_resource* r = wl_resource_create(client, &ukui_window_interface, 1, id);
  wl_resource_set_implementation(r, &kWindowImpl, self, WindowGone);
  // Like a real compositor, a new window object starts with the window's
  // current state.
  if (TestCompositor::tagWindow* w = self->Find(uuid)) {
    w->resources.push_back(r);
    if (w->placed) ukui_window_send_geometry(r, w->x, w->y, 640, 480);
    ukui_window_send_state_changed(r, w->active ? 1u : 0u);
  }
}
const struct ukui_window_management_interface kManagerImpl = {ShowDesktop, CreateWindow};

void ManagerGone(wl_resource* r) { std::erase(Owner(r)->managers_, r); }

void BindManager(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* self = static_cast<TestCompositor*>(data);
  wl_resource* r =
      wl_resource_create(client, &ukui_window_management_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kManagerImpl, self, ManagerGone);
  self->managers_.push_back(r);
  for (const auto& w : self->windows_)
    ukui_window_management_send_window_created(r, w.uuid.c_str());
}

// Values are sent once, at bind, and done closes the batch. The scale travels as 24.8 fixed point:
// 1.75 becomes 448.
void BindOutput(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* out = static_cast<TestCompositor::tagOutput*>(data);
  wl_resource* r =
      wl_resource_create(client, &kde_output_device_v2_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, nullptr, out, nullptr);
  kde_output_device_v2_send_geometry(r, 0, 0, out->width, out->height, 0, "make", "model", 0);
  kde_output_device_v2_send_scale(r, wl_fixed_from_double(out->scale));
  kde_output_device_v2_send_uuid(r, out->uuid.c_str());
  kde_output_device_v2_send_done(r);
}

}  // namespace

TestCompositor::TestCompositor(const std::string& socket, bool ukui) {
  display_ = wl_display_create();
  // On this return ok_ stays false and no thread starts, which is why the destructor tests each
  // member.
  if (display_ == nullptr || wl_display_add_socket(display_, socket.c_str()) != 0) return;
  if (ukui) {
    manager_global_ =
        wl_global_create(display_, &ukui_window_management_interface, 1, this, BindManager);
  }
  task_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  task_source_ = wl_event_loop_add_fd(wl_display_get_event_loop(display_), task_fd_,
                                      WL_EVENT_READABLE, RunTasks, this);
  ok_ = (!ukui || manager_global_ != nullptr) && task_source_ != nullptr;
  // Started last, so the global and the task source are set up before the loop runs.
  thread_ = std::thread([this] { wl_display_run(display_); });
}

TestCompositor::~TestCompositor() {
  if (thread_.joinable()) {
    // Terminating as a task keeps the call on the loop's thread, after all tasks queued earlier.
    Post([this] { wl_display_terminate(display_); });
    thread_.join();
  }
  if (task_source_ != nullptr) wl_event_source_remove(task_source_);
  if (display_ != nullptr) {
    // Runs WindowGone and ManagerGone, which still need windows_ and managers_.
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
  }
  if (task_fd_ >= 0) close(task_fd_);
}

void TestCompositor::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued before the eventfd write, so a wakeup always finds its task.
    tasks_.push_back(std::move(task));
  }
  const uint64_t one = 1;
  (void)!write(task_fd_, &one, sizeof one);
}

int TestCompositor::RunTasks(int fd, uint32_t, void* data) {
  auto* self = static_cast<TestCompositor*>(data);
  // The counter is reset before the queue is taken. In the other order, a task posted in between
  // would lose its wakeup. Three posts may give one read of 3 and one batch of three tasks.
  uint64_t count = 0;
  (void)!read(fd, &count, sizeof count);
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    tasks.swap(self->tasks_);
  }
  // Runs unlocked, so a task could call Post itself without deadlock.
  for (auto& task : tasks) task();
  wl_display_flush_clients(self->display_);
  return 0;
}

// The pointer lasts only until windows_ next grows; null means an unknown uuid.
TestCompositor::tagWindow* TestCompositor::Find(const std::string& uuid) {
  for (tagWindow& w : windows_) {
    if (w.uuid == uuid) return &w;
  }
  return nullptr;
}

void TestCompositor::AddWindow(const std::string& uuid) {
  Post([this, uuid] {
    windows_.push_back({uuid, {}, false, 0, 0, false});
    for (wl_resource* m : managers_) ukui_window_management_send_window_created(m, uuid.c_str());
  });
}

void TestCompositor::SetGeometry(const std::string& uuid, int x, int y) {
  Post([this, uuid, x, y] {
    if (tagWindow* w = Find(uuid)) {
      w->placed = true, w->x = x, w->y = y;
      for (wl_resource* r : w->resources) ukui_window_send_geometry(r, x, y, 640, 480);
    }
  });
}

// Other windows keep their state: activating one does not deactivate the rest.
void TestCompositor::SetActive(const std::string& uuid, bool active) {
  Post([this, uuid, active] {
    if (tagWindow* w = Find(uuid)) {
      w->active = active;
      for (wl_resource* r : w->resources) ukui_window_send_state_changed(r, active ? 1u : 0u);
    }
  });
}

// Nothing is stored: the window stays listed, and later geometry is still sent.
void TestCompositor::Unmap(const std::string& uuid) {
  Post([this, uuid] {
    if (tagWindow* w = Find(uuid)) {
      for (wl_resource* r : w->resources) ukui_window_send_unmapped(r);
    }
  });
}

void TestCompositor::AddOutput(int id, double scale, int physical_width, int physical_height) {
  Post([this, id, scale, physical_width, physical_height] {
    auto out = std::make_unique<tagOutput>();
    out->owner = this, out->scale = scale, out->width = physical_width;
    out->height = physical_height, out->uuid = "output-" + std::to_string(id);
    // The global keeps the raw pointer for BindOutput; moving the unique_ptr into the map leaves
    // that address unchanged.
    out->global =
        wl_global_create(display_, &kde_output_device_v2_interface, 2, out.get(), BindOutput);
    outputs_[id] = std::move(out);
  });
}

void TestCompositor::RemoveOutput(int id) {
  Post([this, id] {
    auto found = outputs_.find(id);
    if (found == outputs_.end()) return;
    // Goes before the erase, since the global's bind data points at the tagOutput being freed.
    wl_global_destroy(found->second->global);
    outputs_.erase(found);
  });
}
