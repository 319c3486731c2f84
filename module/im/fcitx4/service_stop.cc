/*
 * Asks the bus daemon who owns the service names, to end those owners or to tell whether the panel
 * service can be had. The lookups block the caller, each up to its own bound. StopSessionServices
 * tries each name in turn through one held connection, and a name without an owner, or one that is
 * refused, does not keep the next from being tried.
 */
#include "service_stop.h"

#include <dbus/dbus.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "vexa/panel_dbus/dbus_panel.h"
#include "vexa/panel_dbus/panel_caller.h"
#include "vexa/trace/trace.h"

namespace vexa::fcitx4 {
namespace {

// Bounds each call, not the whole: three names with up to three lookups each can hold the caller
// for nearly 18 s.
constexpr int kCallTimeoutMs = 2000;

// One reference to the connection to use, dropped at scope end.
class Bus {
 public:
  explicit Bus(DBusConnection* lent) {
    // The extra reference lets the destructor unref in both cases; without it, it would drop the
    // lender's own.
    if (lent != nullptr) {
      connection_ = dbus_connection_ref(lent);
      return;
    }
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_bus_get(DBUS_BUS_SESSION, &error);
    if (connection_ == nullptr) VEXA_ERROR("no session bus: [%s] ", error.message);
    dbus_error_free(&error);
  }
  ~Bus() {
    if (connection_ != nullptr) dbus_connection_unref(connection_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  DBusConnection* get() const { return connection_; }

 private:
  DBusConnection* connection_ = nullptr;
};

int PidFdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// False also when the pinned process has already exited.
bool PidFdSignal(int fd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
}

// Signals the owner of `name` when it runs under our uid. The process is
// pinned by a pidfd and the owner asked again afterwards, so a process id
// recycled in between is never hit.
bool StopOwner(DBusConnection* connection, const char* name) {
  uint32_t pid = 0, uid = 0;
  if (!vexa::panel::bus_daemon::UnixProcessId(connection, name, pid, kCallTimeoutMs) ||
      !vexa::panel::bus_daemon::UnixUser(connection, name, uid, kCallTimeoutMs)) {
    return false;  // no owner
  }
  // A name may be owned by this very process; signalling it would end Fcitx 4 itself.
  if (uid != static_cast<uint32_t>(getuid()) || pid == 0 || static_cast<pid_t>(pid) == getpid()) {
    VEXA_ERROR("owner of %s is not ours to end: pid %u, uid %u ", name, pid, uid);
    return false;
  }
  const int fd = PidFdOpen(static_cast<pid_t>(pid));
  if (fd < 0) return false;
  uint32_t again = 0;
  bool sent = false;
  // If pid 4120 exits before the pidfd is opened and the number is reused, this lookup finds no
  // owner or another pid, and nothing is sent.
  if (vexa::panel::bus_daemon::UnixProcessId(connection, name, again, kCallTimeoutMs) &&
      again == pid) {
    sent = PidFdSignal(fd, SIGTERM);
  }
  close(fd);
  VEXA_TRACE("func:%s, name: [%s], pid: [%u], signalled: [%d] ", "StopOwner", name, pid,
             sent ? 1 : 0);
  return sent;
}

}  // namespace

int StopSessionServices(DBusConnection* connection) {
  Bus bus(connection);
  if (bus.get() == nullptr) return 0;
  int stopped = 0;
  for (const char* name : {"com.vexa.panel", "com.vexa.engine", "com.vexa.hotkey"}) {
    if (StopOwner(bus.get(), name)) ++stopped;
  }
  return stopped;
}

int PanelServiceReachable(DBusConnection* connection) {
  // Only -1 leads on to the activatable question; other results go back as they are.
  const int owner = vexa::panel::CDBusPanel::check_service_has_owner();
  if (owner != -1) return owner;
  Bus bus(connection);
  if (bus.get() == nullptr) return -3;
  return vexa::panel::bus_daemon::IsActivatable(bus.get(), "com.vexa.panel", kCallTimeoutMs) ? 0
                                                                                             : -1;
}

}  // namespace vexa::fcitx4
