// The hotkey binding thread: tells the session's hotkey service (com.vexa.hotkey,
// BindByUID) the key flow's full identity once at start, again whenever the
// screenshot shortcut settings change, and again when the service's name gets a new
// owner (a restarted service starts without bindings). The thread runs only while a
// call is due: it starts with a request and ends once the queue is empty.
//
// The owner watch: one thread per process, while at least one key flow's binding is
// armed, waits on a private bus connection (NameOwnerChanged of com.vexa.hotkey, and
// the owner at its start) and a wake-up descriptor; no timer runs. An owner other
// than the one that answered a key flow's last call queues that key flow's identity.
// The service that a first call activates may be seen before its answer arrives; that
// key flow then binds twice, which changes nothing.
//
// Thread safety: the binding thread shares only the hotkey queue and its flags with
// the key flow, all under hotkey_mutex_. A call waits for its reply in short slices and
// gives up when the key flow stops, so destruction never waits for a hanging service.
// The owner watch takes its own mutex, then a key flow's hotkey_mutex_, never the other
// way round; a key flow leaves the watch before its binding thread stops.
#include <dbus/dbus.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "keyflow_base/keyflow_p.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/shared_library.h"

namespace vexa::keyflow {
namespace {

constexpr const char* kService = "com.vexa.hotkey";
constexpr const char* kPath = "/com/vexa/hotkey";
constexpr const char* kInterface = "com.vexa.hotkey";
constexpr const char* kMethod = "BindByUID";
// libdbus' default reply time-out, and the slice in which a wait looks at the stop flag.
constexpr auto kCallTimeout = std::chrono::milliseconds(25000);
constexpr int kSliceMs = 50;

// libdbus is loaded by the first binding thread, not with the key flow: a
// process whose panels never show a window maps none of it (nor libsystemd
// and the compression and crypto libraries that come with it).
// clang-format off
#define VEXA_DBUS_FUNCTIONS(X)                                                         \
  X(bus_add_match) X(bus_get_private) X(bus_register) X(connection_close)             \
  X(connection_flush) X(connection_get_unix_fd) X(connection_open_private)            \
  X(connection_pop_message) X(connection_read_write)                                  \
  X(connection_read_write_dispatch) X(connection_send) X(connection_send_with_reply)  \
  X(connection_set_exit_on_disconnect) X(connection_unref) X(error_free) X(error_init) \
  X(message_append_args) X(message_copy) X(message_get_args) X(message_get_reply_serial) \
  X(message_get_sender)                                                               \
  X(message_is_signal) X(message_new_method_call) X(message_unref)                    \
  X(pending_call_cancel) X(pending_call_get_completed) X(pending_call_steal_reply)    \
  X(pending_call_unref) X(set_error_from_message) X(threads_init_default)
// clang-format on

struct DBusApi {
#define VEXA_DBUS_MEMBER(name) decltype(&dbus_##name) name = nullptr;
  VEXA_DBUS_FUNCTIONS(VEXA_DBUS_MEMBER)
#undef VEXA_DBUS_MEMBER
};

// Null when libdbus cannot be loaded (told once).
const DBusApi* Dbus() {
  static const DBusApi* const api = []() -> const DBusApi* {
    static vexa::helper::SharedLibrary library("libdbus-1.so.3",
                                               RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library.loaded()) {
      VEXA_ERROR("hotkey binding: libdbus cannot be loaded: %s ", library.error().c_str());
      return nullptr;
    }
    static DBusApi table;
    bool complete = true;
#define VEXA_DBUS_LOAD(name)                                           \
  table.name = library.symbol_as<decltype(table.name)>("dbus_" #name); \
  complete = complete && table.name != nullptr;
    VEXA_DBUS_FUNCTIONS(VEXA_DBUS_LOAD)
#undef VEXA_DBUS_LOAD
    if (!complete) {
      VEXA_ERROR("hotkey binding: libdbus lacks a function the binding calls ");
      return nullptr;
    }
    // Before any thread uses it: every binding thread asks for the table first.
    (void)table.threads_init_default();
    return &table;
  }();
  return api;
}

struct ConnectionCloser {
  void operator()(DBusConnection* c) const {
    Dbus()->connection_close(c);
    Dbus()->connection_unref(c);
  }
};
struct MessageUnref {
  void operator()(DBusMessage* m) const { Dbus()->message_unref(m); }
};
struct PendingUnref {
  void operator()(DBusPendingCall* p) const {
    Dbus()->pending_call_cancel(p);
    Dbus()->pending_call_unref(p);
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
DBusConnection* ConnectSessionBus(const DBusApi& api, DBusError* error) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') return api.bus_get_private(DBUS_BUS_SESSION, error);
  DBusConnection* c = api.connection_open_private(address, error);
  if (c == nullptr) return nullptr;
  if (!api.bus_register(c, error)) {
    api.connection_close(c);
    api.connection_unref(c);
    return nullptr;
  }
  return c;
}

Connection OpenSessionBus(const DBusApi& api) {
  DBusError error;
  api.error_init(&error);
  DBusConnection* c = ConnectSessionBus(api, &error);
  if (c == nullptr) {
    VEXA_TRACE("Connection Error (%s) ", error.message != nullptr ? error.message : "");
    api.error_free(&error);
    return nullptr;
  }
  // Losing the bus must never end the process hosting the key flow.
  api.connection_set_exit_on_disconnect(c, FALSE);
  return Connection(c);
}

// One BindByUID call; the reply's content is not read. Returns when the reply or an
// error arrives, the time-out passes, or the key flow stops: the unique name of the
// service that answered, else empty.
std::string send_bind_by_uid(const DBusApi* dbus, CBaseKeyFlow* flow, const std::string& identity,
                             BindingRecord* record, bool (*stopping)(CBaseKeyFlow*)) {
  if (dbus == nullptr || record == nullptr || !record->connection || !record->message) return {};
  const DBusApi& api = *dbus;
  Message call(api.message_copy(record->message.get()));
  if (!call) return {};
  const char* text = identity.c_str();
  if (!api.message_append_args(call.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) return {};
  DBusPendingCall* raw = nullptr;
  DBusConnection* c = record->connection.get();
  if (!api.connection_send_with_reply(c, call.get(), &raw,
                                      static_cast<int>(kCallTimeout.count())) ||
      raw == nullptr) {
    VEXA_TRACE("DBus call error: %s ", "cannot send");
    return {};
  }
  Pending pending(raw);
  while (!api.pending_call_get_completed(raw)) {
    if (stopping(flow)) return {};
    if (!api.connection_read_write_dispatch(c, kSliceMs)) break;
  }
  if (!api.pending_call_get_completed(raw)) {
    VEXA_TRACE("DBus call error: %s ", "disconnected");
    return {};
  }
  Message reply(api.pending_call_steal_reply(raw));
  if (!reply) return {};
  DBusError error;
  api.error_init(&error);
  if (api.set_error_from_message(&error, reply.get())) {
    VEXA_TRACE("DBus call error: %s ", error.message != nullptr ? error.message : "");
    api.error_free(&error);
    return {};
  }
  const char* sender = api.message_get_sender(reply.get());
  return sender != nullptr ? sender : "";
}

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kOwnerRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='com.vexa.hotkey'";

// The owner of the hotkey service that `message` from the bus tells of: the new owner
// of NameOwnerChanged, or the answer to the watch's own GetNameOwner (serial `asked`);
// else empty (also when the name has no owner).
std::string OwnerIn(const DBusApi& api, DBusMessage* message, dbus_uint32_t asked) {
  const char* sender = api.message_get_sender(message);
  if (sender == nullptr || std::strcmp(sender, kBusName) != 0) return {};
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* owner = nullptr;
  if (api.message_is_signal(message, kBusName, "NameOwnerChanged")) {
    if (!api.message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                              &old_owner, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID) ||
        std::strcmp(name, kService) != 0) {
      return {};
    }
    return owner;
  }
  if (asked == 0 || api.message_get_reply_serial(message) != asked ||
      !api.message_get_args(message, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
    return {};
  }
  return owner;
}

// Asks the bus for the current owner of the hotkey service; the serial of the call
// (0 when it could not go).
dbus_uint32_t AskOwner(const DBusApi& api, DBusConnection* c) {
  Message call(
      api.message_new_method_call(kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner"));
  const char* name = kService;
  dbus_uint32_t serial = 0;
  if (!call || !api.message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) ||
      !api.connection_send(c, call.get(), &serial)) {
    return 0;
  }
  return serial;
}

class OwnerWatch {
 public:
  static OwnerWatch& Instance() {
    // Never destroyed: key flows may outlive static destruction.
    static OwnerWatch* const watch = new OwnerWatch;
    return *watch;
  }

  void Add(KeyFlowPrivate* flow) {
    std::lock_guard<std::mutex> lock(mutex_);
    flows_.insert(flow);
    if (thread_.joinable()) return;
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      VEXA_ERROR("hotkey binding: no wake-up descriptor for the owner watch, errno: [%d] ", errno);
      return;
    }
    try {
      thread_ = std::thread(&OwnerWatch::Run, this, wake);
      wake_fd_ = wake;
    } catch (...) {
      VEXA_ERROR("hotkey binding: no thread for the owner watch ");
      close(wake);
    }
  }

  // After it returns the watch no longer touches `flow`; the last key flow joins the thread.
  void Remove(KeyFlowPrivate* flow) {
    std::thread thread;
    int wake = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flows_.erase(flow);
      if (!flows_.empty() || !thread_.joinable()) return;
      thread = std::move(thread_);
      wake = wake_fd_;
      wake_fd_ = -1;
    }
    const uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
    thread.join();
    close(wake);
  }

 private:
  void Run(int wake) {
    const DBusApi* api = Dbus();
    if (api == nullptr) return;
    Connection connection = OpenSessionBus(*api);
    if (!connection) return;
    DBusConnection* c = connection.get();
    // Without an error the rule goes out unanswered: nothing here waits for the bus.
    api->bus_add_match(c, kOwnerRule, nullptr);
    // Then the owner as it stands, for an owner that came before the rule: whatever
    // changes after the answer comes as a signal.
    const dbus_uint32_t asked = AskOwner(*api, c);
    api->connection_flush(c);
    int bus_fd = -1;
    if (!api->connection_get_unix_fd(c, &bus_fd)) return;
    for (;;) {
      while (DBusMessage* raw = api->connection_pop_message(c)) {
        Message message(raw);
        const std::string owner = OwnerIn(*api, raw, asked);
        if (owner.empty()) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        for (KeyFlowPrivate* flow : flows_) flow->RebindForNewOwner(owner);
      }
      pollfd fds[2] = {{bus_fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      // False once the bus has gone: the session is over.
      if (!api->connection_read_write(c, 0)) return;
    }
  }

  std::mutex mutex_;
  std::set<KeyFlowPrivate*> flows_;  // guarded by mutex_
  std::thread thread_;               // guarded by mutex_
  int wake_fd_ = -1;                 // guarded by mutex_
};

}  // namespace

bool KeyFlowPrivate::HotkeyStopRequested() {
  std::lock_guard<std::mutex> lock(hotkey_mutex_);
  return hotkey_stop_;
}

bool KeyFlowPrivate::TakeHotkeyIdentity(std::string& identity) {
  std::lock_guard<std::mutex> lock(hotkey_mutex_);
  if (hotkey_stop_ || hotkey_queue_.empty()) {
    // Nothing is due: the thread ends, and the next request starts another.
    hotkey_queue_.clear();
    hotkey_running_ = false;
    return false;
  }
  identity = *hotkey_queue_.begin();
  hotkey_queue_.erase(hotkey_queue_.begin());
  return true;
}

void CBaseKeyFlow::bind_hotkey_thread_func(CBaseKeyFlow* flow) {
  const DBusApi* api = Dbus();
  BindingRecord record;
  if (api != nullptr) record.connection = OpenSessionBus(*api);
  if (record.connection)
    record.message.reset(api->message_new_method_call(kService, kPath, kInterface, kMethod));
  auto stopping = [](CBaseKeyFlow* f) { return f->d_->HotkeyStopRequested(); };
  std::string next;
  // Without a bus every call due fails at once; a later change tries again.
  while (flow->d_->TakeHotkeyIdentity(next))
    flow->d_->NoteHotkeyAnswer(send_bind_by_uid(api, flow, next, &record, stopping));
}

namespace {
std::atomic<bool> g_binding_deferred{false};
}  // namespace

void CBaseKeyFlow::DeferHotkeyBinding(bool deferred) { g_binding_deferred = deferred; }

void CBaseKeyFlow::StartHotkeyBinding() { d_->StartHotkeyThread(true); }

void KeyFlowPrivate::StartHotkeyThread(bool now) {
  if (!now && g_binding_deferred) return;
  // Taken here, on the key flow's thread: the binding thread never reads the context
  // store, which the key flow's thread keeps writing.
  const std::string identity = q_->GetContextStringValue(t_context_id::initialize_uid_full);
  {
    std::lock_guard<std::mutex> lock(hotkey_mutex_);
    // One call at the first load, however often the settings are loaded.
    if (hotkey_armed_) return;
    hotkey_armed_ = true;
    QueueHotkeyIdentityLocked(identity);
    if (hotkey_stop_) return;
    hotkey_watched_ = true;
  }
  OwnerWatch::Instance().Add(this);
}

void KeyFlowPrivate::RequestHotkeyRebind() {
  const std::string identity = q_->GetContextStringValue(t_context_id::initialize_uid_full);
  std::lock_guard<std::mutex> lock(hotkey_mutex_);
  QueueHotkeyIdentityLocked(identity);
}

void KeyFlowPrivate::RebindForNewOwner(const std::string& owner) {
  std::lock_guard<std::mutex> lock(hotkey_mutex_);
  // The owner that answered the last call has the binding already.
  if (hotkey_identity_.empty() || owner == hotkey_answered_by_) return;
  VEXA_TRACE("com.vexa.hotkey has a new owner: binding again ");
  QueueHotkeyIdentityLocked(hotkey_identity_);
}

void KeyFlowPrivate::NoteHotkeyAnswer(const std::string& owner) {
  std::lock_guard<std::mutex> lock(hotkey_mutex_);
  hotkey_answered_by_ = owner;
}

void KeyFlowPrivate::QueueHotkeyIdentityLocked(const std::string& identity) {
  hotkey_identity_ = identity;
  hotkey_queue_.insert(identity);
  // Before the settings are loaded nothing is bound; the start sends what waits.
  if (!hotkey_armed_ || hotkey_stop_ || hotkey_running_) return;
  // A thread that found the queue empty has ended or is ending: joining it is quick.
  if (hotkey_thread_.joinable()) hotkey_thread_.join();
  try {
    hotkey_thread_ = std::thread(&CBaseKeyFlow::bind_hotkey_thread_func, q_);
    hotkey_running_ = true;
  } catch (...) {
    VEXA_ERROR("hotkey: no thread for the binding call ");
    hotkey_queue_.clear();
  }
}

void KeyFlowPrivate::StopHotkeyThread() {
  bool watched = false;
  {
    std::lock_guard<std::mutex> lock(hotkey_mutex_);
    watched = hotkey_watched_;
    hotkey_watched_ = false;
  }
  // First: once out of the watch, no other thread queues a call for this key flow.
  if (watched) OwnerWatch::Instance().Remove(this);
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(hotkey_mutex_);
    hotkey_stop_ = true;
    thread = std::move(hotkey_thread_);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace vexa::keyflow
