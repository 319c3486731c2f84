/*
 * Carries the panel's calls and signals over a libdbus connection that is private, shared by the
 * process or lent by the host. initialize() sets up the connection, the match rules, the filter
 * and the known owner; detach() undoes whatever part of that exists, so setup can be repeated.
 * Calls put the identity first and go out blocking, as a DbusAsyncCall holding its pending call
 * until the answer or a cancel, or with no answer wanted. Replies are checked against the method
 * table's signature before they are read, and incoming signals are handed to the core, which is
 * given the sender for its own filtering.
 */
#include "client_dbus/dbus_transport.h"

#include <cstring>

#include "vexa/panel_dbus/dbus_panel.h"
#include "vexa/trace/trace.h"

namespace vexa::panel::client {
namespace {

// The rule names no sender, so a signal from any connection using this interface and path can
// arrive; the filter passes the sender on to the core.
constexpr const char kSignalRule[] =
    "type='signal',interface='com.vexa.panel',path='/com/vexa/panel'";
// arg0 narrows the bus daemon's broadcasts to changes of the panel's own name.
constexpr const char kOwnerRule[] =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='com.vexa.panel'";
// A local error name that no bus reply is expected to carry. failure_result() compares against it
// to answer -1, so every place that fails to build or queue a message must use this constant.
constexpr const char kBuildFailed[] = "vexa.NoMemory";

// Appends the identity and then the arguments in order: a key call with {'u', "", 30} gets the
// signature "su". On false the message is only partly filled and the caller must drop it.
bool append_args(DBusMessage* m, const std::string& uid, const std::vector<tagArg>& args) {
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  const char* text = uid.c_str();
  if (!dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text)) return false;
  for (const auto& a : args) {
    bool ok = true;
    if (a.type == 's') {
      text = a.text.c_str();
      ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text);
    } else if (a.type == 'u') {
      dbus_uint32_t v = static_cast<dbus_uint32_t>(a.number);
      ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &v);
    } else if (a.type == 'b') {
      // A D-Bus boolean must be exactly 0 or 1, so any other number is reduced to one of them
      // first.
      dbus_bool_t v = a.number != 0;
      ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &v);
    } else {
      // Every type letter other than 's', 'u' and 'b' ends up here and is sent as a signed 32-bit
      // integer.
      dbus_int32_t v = static_cast<dbus_int32_t>(a.number);
      ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &v);
    }
    if (!ok) return false;
  }
  return true;
}

// Moves the iterator on only after a successful read, so consecutive calls walk through
// consecutive integers. At the end of the message the type no longer matches and the result is
// false.
bool read_int(DBusMessageIter& it, int& out) {
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INT32) return false;
  dbus_int32_t v = 0;
  dbus_message_iter_get_basic(&it, &v);
  out = v;
  dbus_message_iter_next(&it);
  return true;
}

bool read_reply(eMethod method, DBusMessage* m, tagReply& reply) {
  // The whole signature is compared up front, which is what allows the string and array reads
  // below to go without type checks of their own.
  if (strcmp(dbus_message_get_signature(m), method_info(method).out) != 0) return false;
  DBusMessageIter it;
  dbus_message_iter_init(m, &it);
  std::string out = method_info(method).out;
  int ints = 0;
  if (out == "si") {
    const char* value = nullptr;
    dbus_message_iter_get_basic(&it, &value);
    reply.value = value != nullptr ? value : "";
    dbus_message_iter_next(&it);
  } else if (out == "iiiii") {
    // The last integer is always the return value. With "iiiii" and the values 10, 20, 300, 40, 1,
    // ints becomes 10, 20, 300, 40 and ret becomes 1.
    ints = 4;
  } else if (out == "ayiiii") {
    DBusMessageIter bytes;
    dbus_message_iter_recurse(&it, &bytes);
    const unsigned char* p = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&bytes, &p, &n);
    // The bytes belong to the message, which the caller releases soon after, so they are copied
    // out. An empty array leaves reply.data as it was.
    if (n > 0) reply.data.assign(p, p + n);
    dbus_message_iter_next(&it);
    ints = 3;
  }
  for (int i = 0; i < ints; ++i) {
    if (!read_int(it, reply.ints[i])) return false;
  }
  return read_int(it, reply.ret);
}

// Reads an answer of table method `method` (-1: not read) into the
// completion's terms.
bool take_answer(int method, DBusMessage* answer, tagReply& reply, tagFailure& failure) {
  // A pending call can complete without a message to steal; that is reported like a time-out. The
  // answer is only read in this function, and releasing it stays with the caller.
  if (answer == nullptr) {
    failure.name = DBUS_ERROR_NO_REPLY;
    failure.message = "no reply";
    return false;
  }
  if (dbus_message_get_type(answer) == DBUS_MESSAGE_TYPE_ERROR) {
    const char* name = dbus_message_get_error_name(answer);
    failure.name = name != nullptr ? name : "";
    const char* message = nullptr;
    // An error reply need not carry a string. The pointer is then reset, and the error's name
    // serves as the message.
    if (!dbus_message_get_args(answer, nullptr, DBUS_TYPE_STRING, &message, DBUS_TYPE_INVALID)) {
      message = nullptr;
    }
    failure.message = message != nullptr ? message : failure.name;
    return false;
  }
  if (const char* sender = dbus_message_get_sender(answer)) reply.sender = sender;
  if (method >= 0 && !read_reply(static_cast<eMethod>(method), answer, reply)) {
    failure.name = "org.freedesktop.DBus.Error.InvalidSignature";
    failure.message = "unreadable reply";
    failure.unreadable_reply = true;
    return false;
  }
  return true;
}

// A call on its way on a libdbus connection: its pending call until the
// answer, which libdbus hands over when the host dispatches the connection
// (the notify), or when the host waits for it.
class DbusAsyncCall final : public vexa::remote::AsyncCall {
 public:
  DbusAsyncCall(int method, vexa::remote::tagCompletion done)
      : method_(method), done_(std::move(done)) {}
  // The flag is cleared first so that a wait() still on the stack learns the handle is gone. The
  // cancel then keeps libdbus from notifying a destroyed object.
  ~DbusAsyncCall() override {
    *alive_ = false;
    cancel();
  }

  // Sends `m`; false when it cannot go, or its answer is already there (a
  // closed connection answers at once): the completion then never runs and
  // `failure` says why.
  bool start(DBusConnection* connection, DBusMessage* m, int timeout_ms, tagFailure& failure) {
    // libdbus reports success but leaves the pending call null when the connection is already
    // closed, so both results have to be tested.
    if (!dbus_connection_send_with_reply(connection, m, &pending_, timeout_ms) ||
        pending_ == nullptr) {
      failure.name = kBuildFailed;
      failure.message = "Out of Memory!";
      return false;
    }
    // The serial is assigned when the message is sent and cannot be read any earlier.
    serial_ = dbus_message_get_serial(m);
    // While this is set, on_notify() does nothing. Otherwise a notify during the installation
    // would run the completion although start() is about to report a failure.
    starting_ = true;
    const bool notified =
        dbus_pending_call_set_notify(pending_, &DbusAsyncCall::on_notify, this, nullptr) != 0;
    starting_ = false;
    if (notified && !dbus_pending_call_get_completed(pending_)) return true;
    if (!notified) {
      failure.name = kBuildFailed;
      failure.message = "Out of Memory!";
    } else {
      DBusMessage* answer = dbus_pending_call_steal_reply(pending_);
      tagReply unused;
      // An error answer fills `failure` by itself. A readable one cannot be delivered through a
      // call that counts as not started, so it is reported as a disconnection.
      if (take_answer(method_, answer, unused, failure)) {
        failure.name = DBUS_ERROR_DISCONNECTED;  // answered before it could be awaited
        failure.message = "answered at once";
      }
      if (answer != nullptr) dbus_message_unref(answer);
    }
    cancel();
    return false;
  }
  uint32_t serial() const override { return serial_; }
  // A delivered or cancelled call has no pending call left and counts as completed too.
  bool completed() const override {
    return pending_ == nullptr || dbus_pending_call_get_completed(pending_);
  }
  // Does nothing while the answer is outstanding or after it was delivered, so it may be called
  // repeatedly without running the completion twice.
  void settle() override {
    if (pending_ != nullptr && dbus_pending_call_get_completed(pending_)) deliver();
  }
  void wait() override {
    if (pending_ == nullptr) return;
    // Blocking runs the notify, whose completion may drop this handle: the
    // pending call keeps a reference of its own meanwhile.
    const std::shared_ptr<bool> alive = alive_;
    DBusPendingCall* pending = dbus_pending_call_ref(pending_);
    dbus_pending_call_block(pending);
    dbus_pending_call_unref(pending);
    // The copied flag outlives the handle, so it can be read even if the completion destroyed the
    // object. If the notify has already delivered, pending_ is null and settle() has no effect.
    if (*alive) settle();
  }
  // Drops the completion, so it will never run, and then gives up the reference to the pending
  // call. Calling it again, as the destructor does after a delivery, is harmless.
  void cancel() override {
    done_ = nullptr;
    if (pending_ == nullptr) return;
    dbus_pending_call_cancel(pending_);
    dbus_pending_call_unref(pending_);
    pending_ = nullptr;
  }

 private:
  static void on_notify(DBusPendingCall*, void* self) {
    auto* call = static_cast<DbusAsyncCall*>(self);
    if (call->starting_) return;  // start() reads it
    call->deliver();
  }
  void deliver() {
    DBusMessage* answer = dbus_pending_call_steal_reply(pending_);
    tagReply reply;
    tagFailure failure;
    const bool ok = take_answer(method_, answer, reply, failure);
    if (answer != nullptr) dbus_message_unref(answer);
    // The completion is moved to the stack and pending_ cleared before it runs, so a completion
    // that destroys the handle or calls back into it finds no delivery left to repeat.
    vexa::remote::tagCompletion done = std::move(done_);
    done_ = nullptr;
    dbus_pending_call_unref(pending_);
    pending_ = nullptr;
    // The completion may drop this handle: nothing of it is touched after.
    if (done) done(ok, reply, failure);
  }

  // Index into the method table, used to check the answer's signature; -1 for the bus ping, whose
  // body is not read.
  int method_;
  vexa::remote::tagCompletion done_;
  DBusPendingCall* pending_ = nullptr;  // one reference held until the answer
  uint32_t serial_ = 0;
  bool starting_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

// For outgoing calls only: no match rules, filter or owner query. All three flags stay false, so a
// later detach() sends nothing to the bus and just returns the reference.
void DbusTransport::lend_for_calls(DBusConnection* connection) {
  detach();
  if (connection != nullptr) connection_ = dbus_connection_ref(connection);
}

// Consumes the caller's reference to `m` whether or not the sending works; libdbus holds its own
// while the message is queued. On failure the handle is destroyed here and `failure` is already
// filled.
std::unique_ptr<vexa::remote::AsyncCall> DbusTransport::start_async(
    int method, DBusMessage* m, int timeout_ms, vexa::remote::tagCompletion done,
    tagFailure& failure) {
  auto call = std::make_unique<DbusAsyncCall>(method, std::move(done));
  const bool sent = call->start(connection_, m, timeout_ms, failure);
  dbus_message_unref(m);
  if (!sent) return nullptr;
  return call;
}

// Returns a message the caller owns, or null with `failure` filled. `method` must be a real table
// index, so the ping's -1 may not be passed here.
DBusMessage* DbusTransport::new_call(int method, const std::string& uid,
                                     const std::vector<tagArg>& args, bool auto_start,
                                     tagFailure& failure) {
  if (connection_ == nullptr) {
    failure.message = "not connected";
    return nullptr;
  }
  DBusMessage* m = dbus_message_new_method_call(kService, kPath, kInterface,
                                                method_info(static_cast<eMethod>(method)).name);
  if (m == nullptr || !append_args(m, uid, args)) {
    if (m != nullptr) dbus_message_unref(m);
    failure.name = kBuildFailed;
    failure.message = "Out of Memory!";
    return nullptr;
  }
  // Messages start an activatable service by default; without this flag a call meant only for a
  // running panel would launch one.
  if (!auto_start) dbus_message_set_auto_start(m, FALSE);
  return m;
}

std::unique_ptr<vexa::remote::AsyncCall> DbusTransport::call_method_async(
    int method, const std::string& uid, const std::vector<tagArg>& args, int timeout_ms,
    bool auto_start, vexa::remote::tagCompletion done, tagFailure& failure) {
  DBusMessage* m = new_call(method, uid, args, auto_start, failure);
  if (m == nullptr) return nullptr;
  return start_async(method, m, timeout_ms, std::move(done), failure);
}

bool DbusTransport::send_method(int method, const std::string& uid, const std::vector<tagArg>& args,
                                bool auto_start, tagFailure& failure) {
  DBusMessage* m = new_call(method, uid, args, auto_start, failure);
  if (m == nullptr) return false;
  // Tells the service that no answer is expected. True from this method therefore means that
  // libdbus queued the message, not that it arrived or was carried out.
  dbus_message_set_no_reply(m, TRUE);
  const bool sent = dbus_connection_send(connection_, m, nullptr) != 0;
  dbus_message_unref(m);
  if (!sent) {
    failure.name = kBuildFailed;
    failure.message = "Out of Memory!";
  }
  return sent;
}

std::unique_ptr<vexa::remote::AsyncCall> DbusTransport::ping_bus_async(
    int timeout_ms, vexa::remote::tagCompletion done, tagFailure& failure) {
  if (connection_ == nullptr) {
    failure.message = "not connected";
    return nullptr;
  }
  DBusMessage* m = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.Peer", "Ping");
  if (m == nullptr) {
    failure.name = kBuildFailed;
    failure.message = "Out of Memory!";
    return nullptr;
  }
  // With -1 any reply that is not an error counts as success, without a look into the method
  // table.
  return start_async(-1, m, timeout_ms, std::move(done), failure);
}

DbusTransport::~DbusTransport() {
  // Runs before the lent reference goes, because detach() compares the current connection with
  // lent_ to decide whether it may close it.
  detach();
  if (lent_ != nullptr) dbus_connection_unref(lent_);
}

bool DbusTransport::lend(DBusConnection* connection) {
  if (connection == nullptr) return false;
  // The lent connection is already in use, so its rules and filter stay untouched. If an earlier
  // initialize() failed, connection_ is null and the setup is tried again.
  if (connection == lent_ && connection_ == lent_) return true;
  // Must come before lent_ changes: with private_ set, detach() would otherwise take the
  // previously lent connection for our own and close it under its host.
  detach();
  if (lent_ != nullptr) dbus_connection_unref(lent_);
  lent_ = dbus_connection_ref(connection);
  return initialize();
}

bool DbusTransport::initialize() {
  detach();
  DBusError error;
  dbus_error_init(&error);
  if (lent_ != nullptr) {
    connection_ = dbus_connection_ref(lent_);
  } else {
    connection_ = private_ ? dbus_bus_get_private(DBUS_BUS_SESSION, &error)
                           : dbus_bus_get(DBUS_BUS_SESSION, &error);
  }
  dbus_error_free(&error);
  if (connection_ == nullptr) {
    VEXA_ERROR("DBUS Connection is NULL! ");
    return false;
  }
  // By default libdbus ends the process when a bus connection is lost. This is switched off only
  // on a connection of our own; on a shared or lent one the setting belongs to others.
  if (private_ && lent_ == nullptr) dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  // Passing an error makes libdbus wait for the bus to confirm the rule, so a refusal is seen
  // here. The flag records what detach() has to remove if a later step fails.
  dbus_bus_add_match(connection_, kSignalRule, &error);
  signal_match_ = !dbus_error_is_set(&error);
  if (signal_match_) {
    dbus_bus_add_match(connection_, kOwnerRule, &error);
    owner_match_ = !dbus_error_is_set(&error);
  }
  if (dbus_error_is_set(&error)) {
    VEXA_ERROR("dbus error: [%s] ", error.message);
    dbus_error_free(&error);
    detach();
    return false;
  }
  filter_ = dbus_connection_add_filter(connection_, filter, this, nullptr);
  if (!filter_) {
    VEXA_ERROR("dbus error: [No memory] ");
    detach();
    return false;
  }
  // Asked only once the owner rule and the filter are in place, so a change of owner after the
  // answer still reaches us as a signal. Finding no owner is no failure: the service may start
  // later.
  query_owner(core_.timeout_ms());
  return true;
}

void DbusTransport::detach() {
  if (connection_ == nullptr) return;
  // The filter holds a bare `this`, so it must be gone before the transport is; a shared
  // connection lives on and would keep calling it.
  if (filter_) dbus_connection_remove_filter(connection_, filter, this);
  if ((filter_ || signal_match_ || owner_match_) && dbus_connection_get_is_connected(connection_)) {
    // No reply is awaited for these.
    if (signal_match_) dbus_bus_remove_match(connection_, kSignalRule, nullptr);
    if (owner_match_) dbus_bus_remove_match(connection_, kOwnerRule, nullptr);
    // Sends the queued removals now, since a private connection is closed just below.
    dbus_connection_flush(connection_);
  }
  filter_ = signal_match_ = owner_match_ = false;
  // A private connection of our own is closed before its last reference goes.
  if (private_ && connection_ != lent_) dbus_connection_close(connection_);
  dbus_connection_unref(connection_);
  connection_ = nullptr;
}

void DbusTransport::query_owner(int timeout_ms) {
  // Cleared first, so a failed question leaves no stale owner behind.
  core_.set_owner("");
  DBusMessage* m = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner");
  if (m == nullptr) return;
  const char* name = kService;
  dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(connection_, m, timeout_ms, nullptr);
  const char* owner = nullptr;
  if (reply != nullptr &&
      dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
    // `owner` points into the reply and has to be used before the reply is released.
    core_.set_owner(owner);
  }
  if (reply != nullptr) dbus_message_unref(reply);
  dbus_message_unref(m);
}

bool DbusTransport::call(eMethod method, const std::string& uid, const std::vector<tagArg>& args,
                         int timeout_ms, tagReply& reply, tagFailure& failure) {
  DBusMessage* m =
      dbus_message_new_method_call(kService, kPath, kInterface, method_info(method).name);
  if (m == nullptr || !append_args(m, uid, args)) {
    if (m != nullptr) dbus_message_unref(m);
    failure.name = kBuildFailed;
    failure.message = "Out of Memory!";
    return false;
  }
  if (connection_ == nullptr) {
    dbus_message_unref(m);
    failure.message = "not connected";
    return false;
  }
  DBusError error;
  dbus_error_init(&error);
  // A key: one bound in all, its answer and the word on a late one together.
  const int wait_ms = method == eMethod::KeyDown ? KeyAnswerPart(timeout_ms) : timeout_ms;
  DBusMessage* answer = dbus_connection_send_with_reply_and_block(connection_, m, wait_ms, &error);
  // The serial identifies this very call when the service is asked about a late key, so it is
  // saved before the message goes.
  const dbus_uint32_t serial = dbus_message_get_serial(m);
  dbus_message_unref(m);
  // Only a missing answer leaves the key's fate open. Other errors, such as an unknown service,
  // take the ordinary failure path below.
  if (answer == nullptr && method == eMethod::KeyDown &&
      dbus_error_has_name(&error, DBUS_ERROR_NO_REPLY)) {
    // The service may still run the key: it is passed on only when the
    // service says it did not apply it and never will.
    dbus_error_free(&error);
    // Only 1 means the key was taken: ret 1 sets on_word, while any other result, say 0, sets
    // given_up. Both return true because the question is settled and the call must not be treated
    // as failed.
    reply.ret = CDBusPanel::dropKey(connection_, uid, serial, DropAnswerPart(timeout_ms));
    reply.given_up = reply.ret != 1;
    reply.on_word = reply.ret == 1;
    return true;
  }
  if (answer == nullptr) {
    failure.name = error.name != nullptr ? error.name : "";
    failure.message = error.message != nullptr ? error.message : "no reply";
    dbus_error_free(&error);
    return false;
  }
  bool ok = read_reply(method, answer, reply);
  if (const char* sender = dbus_message_get_sender(answer)) reply.sender = sender;
  dbus_message_unref(answer);
  if (!ok) {
    failure.name = "org.freedesktop.DBus.Error.InvalidSignature";
    failure.message = "unreadable reply";
    failure.unreadable_reply = true;
  }
  return ok;
}

// -1 when the message could not be built; key operations 0 (the key goes to
// the application); AcquireWorkarea -3/-4; the others -5/-6.
int DbusTransport::failure_result(eMethod method, const tagFailure& failure) {
  // Tested before the method, so even a KeyDown that could not be built answers -1 rather than 0.
  // An unreadable reply to Show gives -6, a time-out of the same call -5.
  if (failure.name == kBuildFailed) return -1;
  if (method == eMethod::KeyDown || method == eMethod::KeyUp) return 0;
  if (method == eMethod::AcquireWorkarea) return failure.unreadable_reply ? -4 : -3;
  return failure.unreadable_reply ? -6 : -5;
}

void DbusTransport::log_failure(eMethod, const tagFailure& failure) {
  VEXA_ERROR("dbus error: [%s] ", failure.message.c_str());
}

DBusHandlerResult DbusTransport::filter(DBusConnection*, DBusMessage* message, void* self) {
  auto* transport = static_cast<DbusTransport*>(self);
  if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  if (dbus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged")) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    const char* sender = dbus_message_get_sender(message);
    // Any connection can emit a signal of this name, so only the daemon's own is believed. The
    // name is compared again because rules added by others on a shared connection can bring in
    // changes of other names.
    if (sender != nullptr && strcmp(sender, "org.freedesktop.DBus") == 0 &&
        dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                              &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
        strcmp(name, kService) == 0) {
      transport->core_.owner_changed(old_owner, new_owner);
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  const char* interface = dbus_message_get_interface(message);
  const char* path = dbus_message_get_path(message);
  const char* member = dbus_message_get_member(message);
  if (interface == nullptr || strcmp(interface, kInterface) != 0 || path == nullptr ||
      strcmp(path, kPath) != 0 || event_of_signal(member) == 0) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  const char* uid = nullptr;
  const unsigned char* data = nullptr;
  int length = 0;
  dbus_uint32_t size = 0;
  // The strings and bytes read here point into the message and are valid only while this callback
  // runs.
  if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &uid, DBUS_TYPE_ARRAY,
                             DBUS_TYPE_BYTE, &data, &length, DBUS_TYPE_UINT32, &size,
                             DBUS_TYPE_INVALID)) {
    VEXA_ERROR("dbus error: [unreadable signal %s] ", member);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  // Other clients of the process share the connection: leave the signal to
  // them (each applies its own filter).
  transport->core_.deliver_signal(dbus_message_get_sender(message),
                                  dbus_message_get_destination(message), member, uid, data,
                                  static_cast<size_t>(length), size);
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace vexa::panel::client
