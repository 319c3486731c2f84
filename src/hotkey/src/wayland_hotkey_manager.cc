// Wayland backend: shortcuts registered with kglobalaccel. The listener
// thread waits on the connection's descriptor and a wake-up descriptor, takes
// queued messages and follows the owner of "org.kde.kglobalaccel", so that a
// "globalShortcutPressed" from any other sender is ignored.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bus.h"
#include "hotkey_manager.h"
#include "registry.h"
#include "vexa/trace/trace.h"

namespace vexa::helper {
namespace {

constexpr const char kKGlobalAccel[] = "org.kde.kglobalaccel";
constexpr const char kComponentInterface[] = "org.kde.kglobalaccel.Component";
// Names no sender, so signals of this interface from any client on the bus can arrive; handle()
// compares the sender with m_owner for that reason.
constexpr const char kSignalRule[] = "type='signal',interface='org.kde.kglobalaccel.Component'";
constexpr const char kOwnerRule[] =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.kde.kglobalaccel'";

// The unique name that owns kglobalaccel now; empty when none does.
std::string query_owner(DBusConnection* c) {
  // Errors are not collected: a service that is not running, a timeout and a malformed reply all
  // end in an empty string, which handle() treats as "accept no one".
  bus::Message m(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetNameOwner"));
  const char* name = kKGlobalAccel;
  if (!m || !dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    return "";
  }
  bus::Message reply(
      dbus_connection_send_with_reply_and_block(c, m.get(), DBUS_TIMEOUT_USE_DEFAULT, nullptr));
  const char* owner = nullptr;
  if (!reply ||
      !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
    return "";
  }
  // `owner` points into the reply; the returned std::string is built before the reply is released.
  return owner;
}

}  // namespace

WaylandHotkeyManager::WaylandHotkeyManager() {
  // m_error is reused by each init(), and libdbus functions require an initialised, unset error on
  // entry.
  dbus_error_init(&m_error);
  VEXA_TRACE_SHORT("wayland hotkeymanager will start. ");
}

WaylandHotkeyManager::~WaylandHotkeyManager() {
  cleanup();
  dbus_error_free(&m_error);
}

// Subscribes before it asks for the owner, so a change of owner during the query is queued as a
// signal and corrects m_owner once the listener dispatches it. A second call on a live connection
// does nothing. The listener is not started here but by the first successful bind().
bool WaylandHotkeyManager::init() {
  VEXA_TRACE_SHORT("wayland hotkeymanager init. ");
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_connection != nullptr) return true;
  dbus_error_free(&m_error);
  DBusConnection* c = bus::open_session(&m_error);
  if (c == nullptr) {
    VEXA_ERROR("DBus connection error: %s ", m_error.message);
    dbus_error_free(&m_error);
    return false;
  }
  VEXA_TRACE_SHORT("Adding DBus signal match: %s ", kSignalRule);
  dbus_bus_add_match(c, kSignalRule, &m_error);
  // Skipped when the first match failed, because libdbus must not be given an error that is
  // already set.
  if (!dbus_error_is_set(&m_error)) dbus_bus_add_match(c, kOwnerRule, &m_error);
  // Non-blocking, so reading it with nothing pending returns at once instead of stalling the
  // listener.
  m_wake_fd = dbus_error_is_set(&m_error) ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake_fd < 0) {
    VEXA_ERROR("Failed to add general signal match: %s ",
               dbus_error_is_set(&m_error) ? m_error.message : std::strerror(errno));
    dbus_error_free(&m_error);
    bus::close_session(c);
    return false;
  }
  // Messages that a blocking call on another thread reads are queued for the
  // listener; this wakes it for them. The listener dispatches (never pops)
  // them: a reply to a call another thread waits for goes to that call.
  bus::wake_on_queued(c, m_wake_fd);
  if (!dbus_connection_add_filter(c, on_message, this, nullptr)) {
    VEXA_ERROR("Failed to add the signal filter ");
    close(m_wake_fd);
    m_wake_fd = -1;
    bus::close_session(c);
    return false;
  }
  m_owner = query_owner(c);
  // Set last, since a non-null m_connection is what the other methods take as "initialised".
  m_connection = c;
  return true;
}

// Registers the action, sets its key, records the callback and makes sure the listener runs. An id
// that is already recorded is unbound first. The calls to the service block, so m_mutex is taken
// only for the last part.
bool WaylandHotkeyManager::bind(const char* id, const char* shortcut, hotkey_callback_t callback) {
  VEXA_TRACE("in the wayland environment ,will bind, id: [%s], shortcut: [%s] ", id, shortcut);
  if (m_connection == nullptr) return false;
  auto& registry = HotkeyRegistry::instance();
  std::string previous;
  if (registry.shortcut_of(id, previous)) {
    VEXA_TRACE_SHORT("will unbinding existing shortcut for id: %s and shortcut: %s ", id,
                     previous.c_str());
    unbind(id, previous.c_str());
  }
  if (!kde::register_component(m_connection, m_componentName, id, shortcut, m_componentPath)) {
    VEXA_ERROR("Failed to register component m_componentName: %s,id: %s, shortcut: %s ",
               m_componentName.c_str(), id, shortcut);
    return false;
  }
  int code = 0;
  if (!kde::parse_shortcut(shortcut, code)) {
    VEXA_ERROR("Failed to parse shortcut: %s ", shortcut);
    return false;
  }
  // Flags 8: set as the default shortcut; 2: make it the present one.
  if (!kde::set_shortcut(m_connection, m_componentName, id, shortcut, m_componentPath, code, 8) ||
      !kde::set_shortcut(m_connection, m_componentName, id, shortcut, m_componentPath, code, 2)) {
    VEXA_ERROR("Failed to activate shortcut,full_keycode: %d ", code);
    return false;
  }
  // Recorded only after both calls succeeded, and before the first listener starts, so the
  // listener finds the callback when it handles a press.
  registry.record(id, shortcut, callback);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_connection == nullptr) return false;  // cleaned up meanwhile
  // Must be true before the thread starts, or listen() would leave its loop at once.
  m_running = true;
  // One listener serves all bindings; later binds find it joinable and start no other.
  if (!m_listener.joinable()) {
    m_listener = std::thread(&WaylandHotkeyManager::listen, this);
    VEXA_TRACE_SHORT("listener thread created ");
  }
  return true;
}

// Only `id` selects the binding; `shortcut` is just logged. The registry entry goes after the
// service has confirmed, so a failed call leaves the callback in place.
bool WaylandHotkeyManager::unbind(const char* id, const char* shortcut) {
  VEXA_TRACE_SHORT("WaylandHotkeyManager unbind, id: %s, shortcut: %s ", id, shortcut);
  if (m_connection == nullptr) return false;
  if (!kde::unregister_shortcut(m_connection, m_componentName, id)) return false;
  VEXA_TRACE_SHORT("WaylandHotkeyManager unbind: success ");
  HotkeyRegistry::instance().erase(id);
  return true;
}

void WaylandHotkeyManager::listen() {
  VEXA_TRACE_SHORT("WaylandHotkeyManager DBus signal listener thread started ");
  // If the descriptor cannot be had, -1 is used, which poll() ignores; the loop then reacts to the
  // wake-up descriptor alone.
  const int bus_fd = [this] {
    int fd = -1;
    return dbus_connection_get_unix_fd(m_connection, &fd) ? fd : -1;
  }();
  while (m_running) {
    // Empties libdbus's queue before sleeping. Messages that are already queued in memory no
    // longer make the socket readable, so poll() would not report them.
    while (dbus_connection_dispatch(m_connection) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    pollfd fds[2] = {{bus_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
    // Waits without a timeout, so stopping depends on a write to m_wake_fd. An interrupted wait is
    // not an error and goes on.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      // Reading resets the eventfd counter to zero; otherwise poll() would return immediately on
      // every later pass. Several wake-ups add up, so three writes of 1 are taken by one read of
      // 3.
      uint64_t count;
      (void)!read(m_wake_fd, &count, sizeof count);
    }
    if (!m_running) break;
    // Timeout 0 only moves what the socket holds into the queue; the dispatch at the top of the
    // next pass delivers it.
    if (!dbus_connection_read_write(m_connection, 0)) break;  // the bus went away
  }
  VEXA_TRACE_SHORT("Signal listener thread exiting ");
}

// Adapts libdbus's C callback to the object that init() passed as user data. NOT_YET_HANDLED lets
// libdbus carry on with each message, which replies to pending calls need.
DBusHandlerResult WaylandHotkeyManager::on_message(DBusConnection*, DBusMessage* message,
                                                   void* self) {
  static_cast<WaylandHotkeyManager*>(self)->handle(message);
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void WaylandHotkeyManager::handle(DBusMessage* message) {
  if (dbus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged")) {
    const char* sender = dbus_message_get_sender(message);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    // The bus driver is the one sender with this name; ordinary clients appear under unique names
    // that start with a colon. The check keeps another client's signal from changing m_owner.
    if (sender != nullptr && std::strcmp(sender, "org.freedesktop.DBus") == 0 &&
        dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                              &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
        std::strcmp(name, kKGlobalAccel) == 0) {
      // Empty when the service has left the bus. If it goes from ":1.20" to "" and later to
      // ":1.57", presses are ignored in between and then accepted from ":1.57" only.
      m_owner = new_owner;
    }
    return;
  }
  if (!dbus_message_is_signal(message, kComponentInterface, "globalShortcutPressed")) return;
  const char* sender = dbus_message_get_sender(message);
  // The bus stamps messages with the sender's unique name, so the comparison is with the owner's
  // unique name and not with "org.kde.kglobalaccel".
  if (sender == nullptr || m_owner.empty() || m_owner != sender) {
    VEXA_ERROR("ignored globalShortcutPressed from [%s]: not the owner of %s ",
               sender != nullptr ? sender : "", kKGlobalAccel);
    return;
  }
  VEXA_TRACE_SHORT("Handling globalShortcutPressed signal ");
  VEXA_TRACE_SHORT("WaylandHotkeyManager handle_global_shortcuts_pressed. ");
  DBusMessageIter iter;
  if (!dbus_message_iter_init(message, &iter)) {
    VEXA_ERROR(
        "Failed to initialize message iterator for globalShortcutsPressed "
        "component_name ");
    return;
  }
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
    VEXA_ERROR("First argument of globalShortcutsPressed is not a string component_name ");
    return;
  }
  // This pointer and `id` below refer to memory inside the message and are valid only while it is
  // being handled.
  const char* component = nullptr;
  dbus_message_iter_get_basic(&iter, &component);
  if (!dbus_message_iter_next(&iter)) {
    VEXA_ERROR("No second argument in globalShortcutPressed id ");
    return;
  }
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
    VEXA_ERROR("Second argument of globalShortcutPressed is not a string id ");
    return;
  }
  const char* id = nullptr;
  dbus_message_iter_get_basic(&iter, &id);
  VEXA_TRACE_SHORT("globalShortcutPressed: component=%s, id=%s ", component, id);
  // The match rule also lets through the shortcuts of other applications' components, which are
  // dropped here.
  if (m_componentName != component) return;
  hotkey_callback_t callback = nullptr;
  if (!HotkeyRegistry::instance().callback_of(id, callback) || callback == nullptr) return;
  VEXA_TRACE_SHORT("Calling callback for action id: %s ", id);
  // Runs on the listener thread with the registry lock released. Further messages wait until the
  // callback returns.
  callback(id);
}

// The flag is cleared before the wake-up, so the listener sees it false when poll() returns.
// Without the write, join() could wait until the next bus message. m_wake_fd must still be open
// here.
void WaylandHotkeyManager::stop_listener() {
  m_running = false;
  if (!m_listener.joinable()) return;
  uint64_t one = 1;
  (void)!write(m_wake_fd, &one, sizeof one);
  m_listener.join();
}

// The listener is joined first because it uses the connection and the wake-up descriptor, both of
// which are released below. cleanup_component still needs the open connection; its result is
// ignored so that teardown goes on without the service. A repeated call, such as the destructor's
// after an explicit one, finds m_connection null and returns true.
bool WaylandHotkeyManager::cleanup() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_connection == nullptr) return true;
  stop_listener();
  dbus_connection_remove_filter(m_connection, on_message, this);
  kde::cleanup_component(m_connection);
  bus::close_session(m_connection);
  m_connection = nullptr;
  close(m_wake_fd);
  m_wake_fd = -1;
  return true;
}

}  // namespace vexa::helper
