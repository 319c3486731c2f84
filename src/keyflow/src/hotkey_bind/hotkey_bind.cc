// The hotkey binding thread: tells the session's hotkey service (com.vexa.hotkey,
// BindByUID) the key flow's full identity once at start and again whenever the
// screenshot shortcut settings change.
//
// Thread safety: the thread shares only the hotkey queue and the stop flag with the
// key flow, both under hotkey_mutex_. A call waits for its reply in short slices and
// gives up when the key flow stops, so destruction never waits for a hanging service.
#include <dbus/dbus.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "keyflow_base/keyflow_p.h"
#include "trace.h"

namespace vexa::keyflow {
namespace {

constexpr const char* kService = "com.vexa.hotkey";
constexpr const char* kPath = "/com/vexa/hotkey";
constexpr const char* kInterface = "com.vexa.hotkey";
constexpr const char* kMethod = "BindByUID";
// libdbus' default reply time-out, and the slice in which a wait looks at the stop flag.
constexpr auto kCallTimeout = std::chrono::milliseconds(25000);
constexpr int kSliceMs = 50;

struct ConnectionCloser {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
struct PendingUnref {
  void operator()(DBusPendingCall* p) const {
    dbus_pending_call_cancel(p);
    dbus_pending_call_unref(p);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;
using Pending = std::unique_ptr<DBusPendingCall, PendingUnref>;

// The private session-bus connection and the call template of one binding thread.
struct BindingRecord {
  Connection connection;
  Message message;
};

// The address is read from the environment on every open (libdbus' own session lookup
// remembers the first one it saw for the life of the process).
DBusConnection* ConnectSessionBus(DBusError* error) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0')
    return dbus_bus_get_private(DBUS_BUS_SESSION, error);
  DBusConnection* c = dbus_connection_open_private(address, error);
  if (c == nullptr) return nullptr;
  if (!dbus_bus_register(c, error)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return nullptr;
  }
  return c;
}

Connection OpenSessionBus() {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* c = ConnectSessionBus(&error);
  if (c == nullptr) {
    VEXA_TRACE("Connection Error (%s) ", error.message != nullptr ? error.message : "");
    dbus_error_free(&error);
    return nullptr;
  }
  // Losing the bus must never end the process hosting the key flow.
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  return Connection(c);
}

// One BindByUID call; the reply's content is not read. Returns when the reply or an
// error arrives, the time-out passes, or the key flow stops.
void send_bind_by_uid(CBaseKeyFlow* flow, const std::string& identity, BindingRecord* record,
                      bool (*stopping)(CBaseKeyFlow*)) {
  if (record == nullptr || !record->connection || !record->message) return;
  Message call(dbus_message_copy(record->message.get()));
  if (!call) return;
  const char* text = identity.c_str();
  if (!dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) return;
  DBusPendingCall* raw = nullptr;
  DBusConnection* c = record->connection.get();
  if (!dbus_connection_send_with_reply(c, call.get(), &raw,
                                       static_cast<int>(kCallTimeout.count())) ||
      raw == nullptr) {
    VEXA_TRACE("DBus call error: %s ", "cannot send");
    return;
  }
  Pending pending(raw);
  while (!dbus_pending_call_get_completed(raw)) {
    if (stopping(flow)) return;
    if (!dbus_connection_read_write_dispatch(c, kSliceMs)) break;
  }
  if (!dbus_pending_call_get_completed(raw)) {
    VEXA_TRACE("DBus call error: %s ", "disconnected");
    return;
  }
  Message reply(dbus_pending_call_steal_reply(raw));
  DBusError error;
  dbus_error_init(&error);
  if (reply && dbus_set_error_from_message(&error, reply.get())) {
    VEXA_TRACE("DBus call error: %s ", error.message != nullptr ? error.message : "");
    dbus_error_free(&error);
  }
}

}  // namespace

bool KeyFlowPrivate::HotkeyStopRequested() {
  std::lock_guard<std::mutex> lock(hotkey_mutex_);
  return hotkey_stop_;
}

bool KeyFlowPrivate::WaitForHotkeyIdentity(std::string& identity) {
  std::unique_lock<std::mutex> lock(hotkey_mutex_);
  hotkey_cv_.wait(lock, [this] { return hotkey_stop_ || !hotkey_queue_.empty(); });
  if (hotkey_stop_) return false;
  identity = *hotkey_queue_.begin();
  hotkey_queue_.erase(hotkey_queue_.begin());
  return true;
}

void CBaseKeyFlow::bind_hotkey_thread_func(CBaseKeyFlow* flow) {
  std::string identity;
  {
    std::lock_guard<std::mutex> lock(flow->d_->hotkey_mutex_);
    identity = flow->d_->hotkey_start_identity_;
  }
  BindingRecord record;
  record.connection = OpenSessionBus();
  if (!record.connection) return;
  record.message.reset(dbus_message_new_method_call(kService, kPath, kInterface, kMethod));
  if (!record.message) return;
  auto stopping = [](CBaseKeyFlow* f) { return f->d_->HotkeyStopRequested(); };
  send_bind_by_uid(flow, identity, &record, stopping);
  std::string next;
  while (flow->d_->WaitForHotkeyIdentity(next)) send_bind_by_uid(flow, next, &record, stopping);
}

void KeyFlowPrivate::StartHotkeyThread() {
  // One binding thread per key flow, however often the settings are loaded.
  if (hotkey_thread_.joinable()) return;
  {
    // Taken here, on the key flow's thread: the binding thread never reads the context
    // store, which the key flow's thread keeps writing.
    std::lock_guard<std::mutex> lock(hotkey_mutex_);
    hotkey_stop_ = false;
    hotkey_start_identity_ = q_->GetContextStringValue(t_context_id::initialize_uid_full);
  }
  dbus_threads_init_default();
  hotkey_thread_ = std::thread(&CBaseKeyFlow::bind_hotkey_thread_func, q_);
}

void KeyFlowPrivate::StopHotkeyThread() {
  {
    std::lock_guard<std::mutex> lock(hotkey_mutex_);
    hotkey_stop_ = true;
  }
  hotkey_cv_.notify_all();
  if (hotkey_thread_.joinable()) hotkey_thread_.join();
}

}  // namespace vexa::keyflow
