// The "com.vexa.hotkey" service thread. It waits on its connection's
// descriptor and a wake-up descriptor (stop, or messages that a blocking call
// read), serves one message at a time, and serves method calls only while it
// owns its name and only to callers of this process's uid.
#include "hotkey_service.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

#include "bus.h"
#include "registry.h"
#include "vexa/remote/caller_check.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/switches.h"

namespace vexa::helper {
namespace {

constexpr const char kName[] = "com.vexa.hotkey";
constexpr const char kPath[] = "/com/vexa/hotkey";
constexpr const char kInterface[] = "com.vexa.hotkey";
constexpr const char kIntrospectable[] = "org.freedesktop.DBus.Introspectable";
constexpr const char kBusName[] = "org.freedesktop.DBus";
constexpr const char kPanelName[] = "com.vexa.panel";

// Introspection answers by object path. Each parent names just its next child, so a browser can
// walk from "/" down to kPath. The text is kept by hand: a method added to dispatch has to be
// added here too.
const std::map<std::string, const char*>& introspection() {
  static const std::map<std::string, const char*> table = {
      {"/", "<node><node name='com'/></node>"},
      {"/com", "<node><node name='vexa'/></node>"},
      {"/com/vexa", "<node><node name='hotkey'/></node>"},
      {kPath,
       "<node>  <interface name='com.vexa.hotkey'>    <method name='BindByUID'>      <arg "
       "name='uid' direction='in' type='s'/>      <arg name='success' direction='out' "
       "type='b'/>    </method>    <method name='GetIDList'>      <arg name='hotkeys' "
       "direction='out' type='a{ss}'/>    </method>    <method name='ExecuteID'>      <arg "
       "name='id' direction='in' type='s'/>      <arg name='success' direction='out' "
       "type='b'/>    </method>  </interface>  <interface "
       "name='org.freedesktop.DBus.Introspectable'>    <method name='Introspect'>      <arg "
       "name='data' direction='out' type='s'/>    </method>  </interface></node>"},
  };
  return table;
}

// Takes the reply over and only queues it; the flush in run writes it out. libdbus holds its own
// reference while the message is queued, so ours may go at once. A null reply, from a failed
// allocation, is dropped.
void send(DBusConnection* c, bus::Message reply) {
  if (reply) dbus_connection_send(c, reply.get(), nullptr);
}

void reply_error(DBusConnection* c, DBusMessage* call, const char* name, const char* text) {
  send(c, bus::Message(dbus_message_new_error(call, name, text)));
}

void reply_bool(DBusConnection* c, DBusMessage* call, bool value) {
  bus::Message reply(dbus_message_new_method_return(call));
  // libdbus reads a boolean argument through a pointer to its own 32-bit type, so the address of a
  // C++ bool would not do.
  dbus_bool_t answer = value ? TRUE : FALSE;
  if (reply) dbus_message_append_args(reply.get(), DBUS_TYPE_BOOLEAN, &answer, DBUS_TYPE_INVALID);
  send(c, std::move(reply));
}

// The first argument when it is a string, else null.
const char* string_argument(DBusMessage* call) {
  DBusMessageIter iter;
  if (!dbus_message_iter_init(call, &iter) ||
      dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
    return nullptr;
  }
  // The text stays inside the message, so it is valid only as long as the caller holds `call`.
  const char* text = nullptr;
  dbus_message_iter_get_basic(&iter, &text);
  return text;
}

void handle_introspect(DBusConnection* c, DBusMessage* call) {
  VEXA_TRACE("dbus message is method call for org.freedesktop.DBus.Introspectable's Introspect ");
  const char* path = dbus_message_get_path(call);
  // A call without a path is looked up as "", which is not in the table, and so ends as an unknown
  // object.
  auto found = introspection().find(path != nullptr ? path : "");
  if (found == introspection().end()) {
    VEXA_ERROR("unknown path: [%s] ", path != nullptr ? path : "");
    reply_error(c, call, DBUS_ERROR_UNKNOWN_OBJECT, "no such object");
    return;
  }
  bus::Message reply(dbus_message_new_method_return(call));
  const char* data = found->second;
  if (reply) dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &data, DBUS_TYPE_INVALID);
  send(c, std::move(reply));
}

void handle_get_id_list(DBusConnection* c, DBusMessage* call) {
  VEXA_TRACE("dbus message is method call for com.vexa.hotkey's GetIDList ");
  VEXA_TRACE("handle_get_hotkey_id_list start ");
  bus::Message reply(dbus_message_new_method_return(call));
  if (!reply) return;
  // The reply is one array with a dictionary entry per binding. Containers nest, so each entry is
  // closed before the next opens, and the array is closed last. With no bindings the caller gets
  // an empty array.
  DBusMessageIter args, array;
  dbus_message_iter_init_append(reply.get(), &args);
  if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{ss}", &array)) return;
  for (const auto& [id, shortcut] : HotkeyRegistry::instance().shortcuts()) {
    DBusMessageIter entry;
    const char* key = id.c_str();
    const char* value = shortcut.c_str();
    if (!dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
        !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) ||
        !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &value) ||
        !dbus_message_iter_close_container(&array, &entry)) {
      dbus_message_iter_abandon_container(&args, &array);
      // The half-built reply is never sent: its holder frees it on return, and the caller gets
      // this error in its place.
      reply_error(c, call, DBUS_ERROR_NO_MEMORY, "no memory");
      return;
    }
    VEXA_TRACE("append an pair, id: [%s], key: [%s] ", key, value);
  }
  if (!dbus_message_iter_close_container(&args, &array)) return;
  send(c, std::move(reply));
  VEXA_TRACE("handle_get_hotkey_id_list finished ");
}

void handle_execute_id(DBusConnection* c, DBusMessage* call) {
  VEXA_TRACE("dbus message is method call for com.vexa.hotkey's ExecuteID ");
  VEXA_TRACE("handle_execute_id start ");
  // Stays false for a missing or non-string argument, an unknown id and a binding without a
  // callback. True says that the callback was called, not that its action succeeded.
  bool answer = false;
  if (const char* id = string_argument(call)) {
    hotkey_callback_t callback = nullptr;
    if (HotkeyRegistry::instance().callback_of(id, callback) && callback != nullptr) {
      VEXA_TRACE_SHORT("found and execute id: [%s], will return true ", id);
      // Runs on the service thread before the reply is sent, so a slow callback holds up every
      // later message and also stop, which joins this thread.
      callback(id);
      answer = true;
    } else {
      VEXA_TRACE_SHORT("id: [%s] not found, will return false ", id);
    }
  }
  reply_bool(c, call, answer);
  VEXA_TRACE("handle_execute_id finished ");
}

void handle_bind_by_uid(DBusConnection* c, DBusMessage* call) {
  VEXA_TRACE("dbus message is method call for com.vexa.hotkey's BindByUID ");
  VEXA_TRACE("handle_bind_by_uid start ");
  const char* identity = string_argument(call);
  // A missing or non-string argument answers false without trying to bind. The binding itself runs
  // on the service thread.
  reply_bool(c, call, identity != nullptr && bind_screenshot_by_uid(identity));
  VEXA_TRACE("handle_bind_by_uid finished ");
}

// The service's view of its name and its callers.
struct tagServiceState {
  // The state lives on the stack of run and is used by the service thread alone, so it needs no
  // lock. The connection is closed by run.
  DBusConnection* connection = nullptr;
  bool owner = false;
  bool panel_gone = false;  // set once its SIGTERM went
  vexa::remote::CallerCheck callers;
};

bool caller_allowed(tagServiceState& state, DBusMessage* call) {
  // Asks the bus daemon which uid is behind the sender's unique name. This is a blocking round
  // trip; messages that arrive meanwhile are queued, and the loop finds them later.
  auto lookup = [&state](const std::string& sender, uid_t& uid) {
    DBusError error;
    dbus_error_init(&error);
    unsigned long found = dbus_bus_get_unix_user(state.connection, sender.c_str(), &error);
    // libdbus reports failure as the largest unsigned long. `uid` is written even then, so it
    // means something only when the lookup returns true.
    const bool ok = !dbus_error_is_set(&error) && found != static_cast<unsigned long>(-1);
    dbus_error_free(&error);
    uid = static_cast<uid_t>(found);
    return ok;
  };
  return state.callers.allowed(dbus_message_get_sender(call), lookup);
}

void follow_name(tagServiceState& state, DBusMessage* signal) {
  const char* sender = dbus_message_get_sender(signal);
  const char* name = nullptr;
  // Only the bus itself may change the ownership flag, and only for kName: the bus also announces
  // a connection's unique name with NameAcquired, which must not count as owning the service name.
  if (sender == nullptr || std::strcmp(sender, kBusName) != 0 ||
      !dbus_message_get_args(signal, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) ||
      std::strcmp(name, kName) != 0) {
    return;
  }
  // dispatch passes in just NameAcquired and NameLost, so anything but the first means the name is
  // lost.
  state.owner = dbus_message_is_signal(signal, kBusName, "NameAcquired");
  if (!state.owner) VEXA_ERROR("lost the name %s: not serving until it comes back ", kName);
}

// The panel service that started this one has left the bus (its Fcitx and
// so its user went, or the session ends): the shortcuts it bound serve
// nobody now. The host ends in order (it waits for SIGTERM); the next panel
// service has the bus start a new one when it binds again.
void follow_panel(tagServiceState& state, DBusMessage* signal) {
  const char* sender = dbus_message_get_sender(signal);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  // Only a departure passes. An old owner ":1.20" with an empty new one goes on; a start (empty to
  // ":1.21") and a handover (":1.20" to ":1.21") return here. panel_gone keeps the signal from
  // being sent twice.
  if (state.panel_gone || sender == nullptr || std::strcmp(sender, kBusName) != 0 ||
      !dbus_message_get_args(signal, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                             DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) ||
      std::strcmp(name, kPanelName) != 0 || *old_owner == '\0' || *new_owner != '\0') {
    return;
  }
  VEXA_TRACE_SHORT("%s left the bus: %s stops ", kPanelName, kName);
  state.panel_gone = true;
  // This only asks the host to end. The loop in run keeps serving until stop is called.
  kill(getpid(), SIGTERM);
}

void dispatch(tagServiceState& state, DBusMessage* message) {
  DBusConnection* c = state.connection;
  // Signals come before the ownership check because they are what sets state.owner: a queued
  // instance could otherwise never learn that the name is now its own.
  if (dbus_message_is_signal(message, kBusName, "NameOwnerChanged")) {
    follow_panel(state, message);
    return;
  }
  if (dbus_message_is_signal(message, kBusName, "NameAcquired") ||
      dbus_message_is_signal(message, kBusName, "NameLost")) {
    follow_name(state, message);
    return;
  }
  // Replies, errors and other signals expect no answer and are dropped.
  if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
  // Checked before the caller, so that an instance without the name refuses without a uid lookup.
  if (!state.owner) {
    reply_error(c, message, DBUS_ERROR_FAILED, "this instance does not own com.vexa.hotkey");
    return;
  }
  if (!caller_allowed(state, message)) {
    reply_error(c, message, DBUS_ERROR_ACCESS_DENIED, "not a caller of this user");
    return;
  }
  // Matched before the path is compared, since introspection also answers for the parents of
  // kPath.
  if (dbus_message_is_method_call(message, kIntrospectable, "Introspect")) {
    handle_introspect(c, message);
    return;
  }
  const char* path = dbus_message_get_path(message);
  const bool ours = path != nullptr && std::strcmp(path, kPath) == 0;
  // A call that leaves out its interface matches as well, because libdbus then assumes the one
  // given here.
  if (ours && dbus_message_is_method_call(message, kInterface, "GetIDList")) {
    handle_get_id_list(c, message);
  } else if (ours && dbus_message_is_method_call(message, kInterface, "ExecuteID")) {
    handle_execute_id(c, message);
  } else if (ours && dbus_message_is_method_call(message, kInterface, "BindByUID")) {
    handle_bind_by_uid(c, message);
  } else {
    reply_error(c, message, DBUS_ERROR_UNKNOWN_METHOD, "no such method on this object");
  }
}

}  // namespace

// True means only that the thread runs. Connection and name errors come up later in run, which
// logs them and ends the thread.
bool HotkeyService::start() {
  // Made before the thread, which hands it to libdbus and polls it. Non-blocking, so that a read
  // with nothing pending returns at once.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return false;
  stopping_ = false;
  try {
    thread_ = std::thread(&HotkeyService::run, this);
  } catch (const std::system_error&) {
    // Undone so that a later start begins afresh.
    close(wake_fd_);
    wake_fd_ = -1;
    return false;
  }
  return true;
}

// Does nothing when the thread was never started or is already joined. It must not be called on
// the service thread, which would then join itself.
void HotkeyService::stop() {
  if (!thread_.joinable()) return;
  // Set before the write, so that the woken loop sees it.
  stopping_ = true;
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
  // Closed only after the join, as the loop polls this descriptor and libdbus writes to it until
  // the connection is closed.
  close(wake_fd_);
  wake_fd_ = -1;
}

void HotkeyService::run() {
  DBusError error;
  dbus_error_init(&error);
  tagServiceState state;
  state.connection = bus::open_session(&error);
  if (state.connection == nullptr) {
    VEXA_ERROR("Connection Error (%s) ", error.message);
    dbus_error_free(&error);
    return;
  }
  DBusConnection* c = state.connection;
  // Installed before the first blocking call below: such a call may read other messages into the
  // queue, and the bus descriptor would no longer show them to poll.
  bus::wake_on_queued(c, wake_fd_);
  // Not ALLOW_REPLACEMENT: a second instance waits in the queue.
  const int result = dbus_bus_request_name(c, kName, DBUS_NAME_FLAG_REPLACE_EXISTING, &error);
  if (dbus_error_is_set(&error)) {
    VEXA_ERROR("Name Error (%s) ", error.message);
    dbus_error_free(&error);
    bus::close_session(c);
    return;
  }
  // A queued request leaves owner false; follow_name sets it when the bus hands the name over.
  state.owner = result == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER ||
                result == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER;
  if (state.owner) {
    VEXA_TRACE_SHORT("primary owner of %s ", kName);
  } else {
    VEXA_ERROR("%s has another owner: queued, not serving until the name comes ", kName);
  }
  // Ends with the panel service (follow_panel).
  dbus_bus_add_match(c,
                     "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                     "DBus',member='NameOwnerChanged',arg0='com.vexa.panel'",
                     &error);
  // Not fatal: the service still runs, but does not end with the panel.
  if (dbus_error_is_set(&error)) {
    VEXA_ERROR("cannot follow %s: %s ", kPanelName, error.message);
    dbus_error_free(&error);
  }
  if (_logging_enabled()) _trace("D-Bus Service com.vexa.hotkey running in thread. ");
  int bus_fd = -1;
  dbus_connection_get_unix_fd(c, &bus_fd);
  while (!stopping_) {
    // The queue is emptied before sleeping, since messages read during the calls above may already
    // wait in it.
    while (DBusMessage* raw = dbus_connection_pop_message(c)) {
      bus::Message message(raw);
      dispatch(state, message.get());
      // Checked after each message, so stop waits for one handler at most and not for the whole
      // queue.
      if (stopping_) break;
    }
    // Replies must go out before the sleep, as poll waits for input only.
    dbus_connection_flush(c);
    pollfd fds[2] = {{bus_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // No timeout, so only the bus, the eventfd or a signal ends the wait. After EINTR both revents
    // are still 0, and the turn goes on harmlessly.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      // One read resets the counter however many writes it holds: three wakes read as 3 and leave
      // 0. Unread, it would make every later poll return at once.
      uint64_t count;
      (void)!read(wake_fd_, &count, sizeof count);
    }
    // Reads what has arrived without waiting, and returns false once the connection is gone.
    // Messages queued here are dispatched at the top of the next turn.
    if (!dbus_connection_read_write(c, 0)) {
      // The session is over (a logout ends its bus): the host ends in order
      // (it waits for SIGTERM) rather than hold its grabs for a session that
      // is gone. A normal end, not an error.
      VEXA_TRACE_SHORT("the session bus went away: %s stops ", kName);
      kill(getpid(), SIGTERM);
      break;
    }
  }
  // Closing also gives up the name, so the bus can pass it to a queued instance.
  bus::close_session(c);
}

}  // namespace vexa::helper
