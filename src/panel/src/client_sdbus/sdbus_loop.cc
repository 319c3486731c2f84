// CSBUSPanelExtend0: an sd-event loop on a worker thread for the connection
// of an sd-bus panel client.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "client_sdbus/sdbus_transport.h"
#include "vexa/panel_dbus/sdbus_panel.h"
#include "vexa/trace/trace.h"

namespace vexa::panel {
namespace {

// Runs on the worker: stop() wrote the wake-up descriptor. The connection
// leaves the loop first: sd-bus closes a connection whose loop exits.
int on_wake(sd_event_source* source, int fd, uint32_t, void* bus) {
  uint64_t count = 0;
  // Reading resets the eventfd counter; a read interrupted by a signal is repeated.
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  sd_bus_detach_event(static_cast<sd_bus*>(bus));
  return sd_event_exit(sd_event_source_get_event(source), 0);
}

}  // namespace

// Takes its own reference, so the bus object outlives the panel's hold on it. Without a connection
// to take, start() gives up.
CSBUSPanelExtend0::CSBUSPanelExtend0(CSDBusPanel* panel) {
  sd_bus* bus = panel != nullptr ? panel->transport_->bus() : nullptr;
  if (bus != nullptr) bus_ = sd_bus_ref(bus);
  VEXA_TRACE("CSBUSPanelExtend0 created ");
}

// The worker must be joined before the reference it works with is released.
CSBUSPanelExtend0::~CSBUSPanelExtend0() {
  stop();
  if (bus_ != nullptr) sd_bus_unref(bus_);
}

// Sets up the loop, its wake-up source and the bus on the calling thread, and starts the worker
// only when all three succeed. A failure undoes the earlier steps, so a later call can try again.
void CSBUSPanelExtend0::start() {
  if (running_) {
    VEXA_TRACE("CSBUSPanelExtend0 already running ");
    return;
  }
  if (bus_ == nullptr) {
    VEXA_ERROR("sd-bus or sd-event is null, exiting event loop ");
    return;
  }
  int r = sd_event_new(&event_);
  if (r < 0) {
    VEXA_ERROR("Failed to create errno: %d) ", -r);
    event_ = nullptr;
    return;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Both failures end up in r as a negative errno: a failed eventfd() with EMFILE gives -EMFILE,
  // and adding the source is then skipped.
  r = wake_fd_ < 0 ? -errno
                   : sd_event_add_io(event_, &wake_source_, wake_fd_, EPOLLIN, on_wake, bus_);
  if (r >= 0) {
    r = sd_bus_attach_event(bus_, event_, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) VEXA_ERROR("Failed to attach bus to sd-event: %d ", -r);
  } else {
    VEXA_ERROR("Failed to create errno: %d) ", -r);
  }
  if (r < 0) {
    // The source goes before the descriptor it watches is closed; the unref calls accept null and
    // return null.
    wake_source_ = sd_event_source_unref(wake_source_);
    event_ = sd_event_unref(event_);
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
    return;
  }
  stop_requested_ = false;
  running_ = true;
  thread_ = std::thread(&CSBUSPanelExtend0::event_loop_func, this);
  VEXA_TRACE("CSBUSPanelExtend0 started ");
}

void CSBUSPanelExtend0::event_loop_func() {
  VEXA_TRACE("CSBUSPanelExtend0 thread started, entering message processing loop ");
  if (bus_ == nullptr || event_ == nullptr) {
    VEXA_ERROR("sd-bus or sd-event is null, exiting event loop ");
    return;
  }
  // Blocks until on_wake asks for the exit or the loop fails. After a failure running_ stays true,
  // so stop() still joins and cleans up.
  int r = sd_event_loop(event_);
  if (r < 0) VEXA_ERROR("sd_event_loop failed, errno: %d) ", -r);
  VEXA_TRACE("CSBUSPanelExtend0 thread exited ");
}

// Returns once the worker has ended, so it must not be called from a callback on the worker, which
// cannot join itself.
void CSBUSPanelExtend0::stop() {
  if (!running_) return;
  VEXA_TRACE("CSBUSPanelExtend0 stopping... ");
  stop_requested_ = true;
  // sd-event is not thread-safe: the worker itself exits its loop when the
  // descriptor becomes readable.
  const uint64_t one = 1;
  // The eventfd keeps its count, so the wake-up is not lost if the worker has yet to enter its
  // loop.
  while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  // Does nothing after on_wake has detached the bus; it matters when the loop ended with an error.
  sd_bus_detach_event(bus_);
  wake_source_ = sd_event_source_unref(wake_source_);
  event_ = sd_event_unref(event_);
  close(wake_fd_);
  wake_fd_ = -1;
  running_ = false;
  VEXA_TRACE("CSBUSPanelExtend0 stopped ");
}

}  // namespace vexa::panel
