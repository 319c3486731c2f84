/*
 * Carries engine operations to the service as D-Bus method calls and brings its signals back as
 * events. A call runs on the caller's thread: build_args() packs the arguments, the message is
 * sent and waited for, and read_reply() unpacks an answer whose type has been checked. Signals
 * arrive on one event thread, counted by its users and shared by the engines of the process. The
 * proxy is made and dropped only on that thread, through run_on_thread(), which blocks until the
 * work is done. initialize() must have succeeded before a call can get through.
 */
#include "engine_gdbus/gdbus_transport.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "InputServiceEngine.h"
#include "vexa/trace/trace.h"

namespace is::engine::client {
namespace {

// Builds the body as one tuple, the identity first and then the arguments in order. With uid "a"
// and the arguments 'u' 3 and 'b' 1 the result is ("a", 3, true) of type (sub). The returned
// reference is floating, for the message to take over.
GVariant* build_args(const std::string& uid, const std::vector<tagArg>& args) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
  g_variant_builder_add(&builder, "s", uid.c_str());
  for (const auto& a : args) {
    switch (a.type) {
      case 's':
        g_variant_builder_add(&builder, "s", a.text.c_str());
        break;
      case 'u':
        g_variant_builder_add(&builder, "u", static_cast<guint32>(a.number));
        break;
      case 'b':
        g_variant_builder_add(&builder, "b", a.number != 0);
        break;
      case 'S': {
        // The list gets its full type up front, so that an empty vector still gives a valid empty
        // "as"; GVariant cannot infer the element type of an empty array. The other containers
        // below do the same.
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& t : a.texts) g_variant_builder_add(&list, "s", t.c_str());
        g_variant_builder_add_value(&builder, g_variant_builder_end(&list));
        break;
      }
      case 'I': {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("ai"));
        for (int v : a.ints) g_variant_builder_add(&list, "i", static_cast<gint32>(v));
        g_variant_builder_add_value(&builder, g_variant_builder_end(&list));
        break;
      }
      case 'P': {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(ii)"));
        for (const auto& p : a.pairs) {
          g_variant_builder_add(&list, "(ii)", static_cast<gint32>(p.first),
                                static_cast<gint32>(p.second));
        }
        g_variant_builder_add_value(&builder, g_variant_builder_end(&list));
        break;
      }
      case 'M': {
        GVariantBuilder map;
        g_variant_builder_init(&map, G_VARIANT_TYPE("a{ss}"));
        for (const auto& e : a.entries) {
          g_variant_builder_add(&map, "{ss}", e.first.c_str(), e.second.c_str());
        }
        g_variant_builder_add_value(&builder, g_variant_builder_end(&map));
        break;
      }
      // Here a.number is the count of bytes. TRUE skips the check for normal form, which any byte
      // array meets, and the null callback leaves the bytes with their owner.
      case 'Y':
        // The caller's bytes, not copied: the call is synchronous.
        g_variant_builder_add_value(&builder, g_variant_new_from_data(G_VARIANT_TYPE("ay"), a.bytes,
                                                                      static_cast<gsize>(a.number),
                                                                      TRUE, nullptr, nullptr));
        break;
      // A type letter without a case of its own is sent as a 32-bit signed integer.
      default:
        g_variant_builder_add(&builder, "i", static_cast<gint32>(a.number));
        break;
    }
  }
  return g_variant_builder_end(&builder);
}

// "&s" lends a pointer into the variant, so each text is copied into the vector before the caller
// releases the list.
std::vector<std::string> strings_of(GVariant* list) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
  return out;
}

// `v` has the method's reply type (checked).
void read_reply(eMethod method, GVariant* v, tagReply& reply) {
  const std::string out = method_info(method).out;
  // g_variant_get_child_value() returns a reference of our own, so each child taken in this
  // function is released again.
  GVariant* first = g_variant_get_child_value(v, 0);
  if (out == "i") {
    reply.ret = g_variant_get_int32(first);
  } else if (out == "ai") {
    gsize n = 0;
    // The pointer leads into the variant's own data and n counts elements, not bytes; assign()
    // copies them before `first` is released.
    auto* ints = static_cast<const gint32*>(g_variant_get_fixed_array(first, &n, sizeof(gint32)));
    reply.int_list.assign(ints, ints + n);
  } else if (out == "a{ss}") {
    GVariantIter iter;
    g_variant_iter_init(&iter, first);
    const gchar* key = nullptr;
    const gchar* value = nullptr;
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value))
      reply.entries.emplace_back(key, value);
  } else {  // asassssi
    // Children 0 and 1 are the string lists, 2 to 4 the three texts and 5 the status, which
    // becomes reply.ret.
    reply.lists[0] = strings_of(first);
    GVariant* second = g_variant_get_child_value(v, 1);
    reply.lists[1] = strings_of(second);
    g_variant_unref(second);
    for (int i = 0; i < 3; ++i) {
      GVariant* text = g_variant_get_child_value(v, 2 + i);
      reply.texts[i] = g_variant_get_string(text, nullptr);
      g_variant_unref(text);
    }
    GVariant* status = g_variant_get_child_value(v, 5);
    reply.ret = g_variant_get_int32(status);
    g_variant_unref(status);
  }
  g_variant_unref(first);
}

// Lives on the stack of run_on_thread() and is shared with the event thread until done is set.
struct tagTask {
  const std::function<void()>* work;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

gboolean run_task(gpointer data) {
  auto* task = static_cast<tagTask*>(data);
  (*task->work)();
  // The notification is sent with the mutex held. The waiter owns the task on its stack and may
  // return as soon as it sees done, so notifying after the unlock could touch a condition variable
  // that is already gone.
  std::lock_guard<std::mutex> lock(task->mutex);
  task->done = true;
  task->done_cv.notify_one();
  return G_SOURCE_REMOVE;
}

// The event thread and main context that every engine of this process
// shares: started with the first engine, ended and joined with the last.
struct tagEventLoop {
  std::mutex mutex;
  int users = 0;                    // guarded by mutex
  GMainContext* context = nullptr;  // guarded by mutex; iterated by thread only
  GMainLoop* loop = nullptr;        // guarded by mutex
  GThread* thread = nullptr;        // guarded by mutex
};

tagEventLoop& event_loop() {
  static tagEventLoop* shared = new tagEventLoop;  // never destroyed: engines may outlive statics
  return *shared;
}

// Takes no lock: the last engine joins it while holding the loop's mutex.
gpointer event_thread_main(gpointer data) {
  auto* loop = static_cast<GMainLoop*>(data);
  GMainContext* context = g_main_loop_get_context(loop);
  // GDBus delivers a proxy's signals in the context that was the thread's default when the proxy
  // was made. Without this push, proxies made on this thread would signal to the global default
  // context.
  g_main_context_push_thread_default(context);
  g_main_loop_run(loop);
  // What the released proxies left behind (GDBus's clean-ups) runs here.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  return nullptr;
}

GMainContext* acquire_event_loop() {
  tagEventLoop& shared = event_loop();
  std::lock_guard<std::mutex> lock(shared.mutex);
  // Only the step from 0 to 1 starts the thread. The mutex is held throughout, so a second engine
  // arriving meanwhile gets a finished context.
  if (shared.users++ == 0) {
    shared.context = g_main_context_new();
    shared.loop = g_main_loop_new(shared.context, FALSE);
    shared.thread = g_thread_new("vexa-engine-gdbus", event_thread_main, shared.loop);
  }
  return shared.context;
}

// With two engines the count goes 2 to 1 and the thread stays, then 1 to 0 and it ends. The mutex
// is held across the join, so an engine created meanwhile waits and then starts a fresh context
// and thread. Loop and context are released only after the join, as the thread uses both to its
// end.
void release_event_loop() {
  tagEventLoop& shared = event_loop();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (--shared.users > 0) return;
  g_main_loop_quit(shared.loop);
  g_thread_join(shared.thread);
  g_main_loop_unref(shared.loop);
  g_main_context_unref(shared.context);
  shared.thread = nullptr;
  shared.loop = nullptr;
  shared.context = nullptr;
}

}  // namespace

// Takes a share in the event thread but does not connect: proxy_ stays null until initialize(),
// and call() fails until then.
GdbusTransport::GdbusTransport(vexa::remote::ClientCore& core)
    : core_(core), context_(acquire_event_loop()) {}

// The proxy goes first, while the thread still runs. Having waited for that task also shows that
// the loop is running, so the quit in release_event_loop() cannot come before g_main_loop_run()
// and get lost.
GdbusTransport::~GdbusTransport() {
  run_on_thread([this] { drop_proxy(); });
  release_event_loop();
}

// The task and `work` are borrowed by the event thread, and the wait keeps this frame alive until
// it has finished with them. The predicate covers a task that ends before the wait begins, as when
// this is called on the event thread itself and the work runs at once. Do not call it holding a
// lock that the event thread may need.
void GdbusTransport::run_on_thread(const std::function<void()>& work) {
  tagTask task;
  task.work = &work;
  g_main_context_invoke(context_, run_task, &task);
  std::unique_lock<std::mutex> lock(task.mutex);
  task.done_cv.wait(lock, [&] { return task.done; });
}

bool GdbusTransport::initialize() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    VEXA_TRACE("get bus connection error: [%s] ", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    // Without a connection the old proxy is dropped as well, so later calls fail at once as "not
    // connected".
    run_on_thread([this] { drop_proxy(); });
    return false;
  }
  run_on_thread([this, connection] {
    drop_proxy();  // first: its handler must never run beside the new one's
    make_proxy(connection);
  });
  // Gives back the reference from g_bus_get_sync(); the proxy keeps its own.
  g_object_unref(connection);
  return proxy_ != nullptr;
}

// Must run on the event thread, with proxy_ null. On failure proxy_ stays null, which initialize()
// reports as false.
void GdbusTransport::make_proxy(GDBusConnection* connection) {
  GError* error = nullptr;
  ComVexaEngine* proxy = com_vexa_engine_proxy_new_sync(
      connection, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, kService, kPath, nullptr, &error);
  if (proxy == nullptr) {
    VEXA_TRACE("get bus proxy error: [%s] ", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return;
  }
  proxy_ = G_DBUS_PROXY(proxy);
  // Every signal goes through one handler, which sees the sender.
  handler_ = g_signal_connect(proxy_, "g-signal", G_CALLBACK(on_signal), this);
  owner_handler_ = g_signal_connect(proxy_, "notify::g-name-owner", G_CALLBACK(on_owner), this);
  // The notify signal tells only of later changes, so the present owner is read once here.
  note_owner();
}

void GdbusTransport::drop_proxy() {
  if (proxy_ == nullptr) return;
  // Disconnected before the unref, because GDBus may still hold a reference to the proxy, and a
  // handler running later would use `this`.
  g_signal_handler_disconnect(proxy_, handler_);
  g_signal_handler_disconnect(proxy_, owner_handler_);
  g_object_unref(proxy_);
  proxy_ = nullptr;
  handler_ = owner_handler_ = 0;
}

// No owner is passed to the core as an empty string, never as null.
void GdbusTransport::note_owner() {
  gchar* owner = g_dbus_proxy_get_name_owner(proxy_);
  core_.set_owner(owner != nullptr ? owner : "");
  g_free(owner);
}

void GdbusTransport::on_owner(GObject*, GParamSpec*, gpointer self) {
  static_cast<GdbusTransport*>(self)->note_owner();
}

bool GdbusTransport::reinitialize() {
  if (proxy_ != nullptr && !g_dbus_connection_is_closed(g_dbus_proxy_get_connection(proxy_))) {
    return true;  // the connection is fine: the failure was the service's
  }
  return initialize();
}

bool GdbusTransport::call(eMethod method, const std::string& uid, const std::vector<tagArg>& args,
                          int timeout_ms, tagReply& reply, tagFailure& failure) {
  if (proxy_ == nullptr) {
    failure.message = "not connected";
    return false;
  }
  GError* error = nullptr;
  // A reply body is a tuple, so the out signature "ai" is checked as "(ai)".
  const std::string type = std::string("(") + method_info(method).out + ")";
  // A message of our own rather than the proxy's call: its reply names the
  // connection that answered (a restarted service is a new one).
  GDBusMessage* message =
      g_dbus_message_new_method_call(kService, kPath, kInterface, method_info(method).name);
  g_dbus_message_set_body(message, build_args(uid, args));
  GDBusMessage* answer = g_dbus_connection_send_message_with_reply_sync(
      g_dbus_proxy_get_connection(proxy_), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout_ms,
      nullptr, nullptr, &error);
  g_object_unref(message);
  // An error reply is a message too. Turning it into a GError lets it share the path below with
  // failures to send and timeouts.
  if (answer != nullptr && g_dbus_message_to_gerror(answer, &error)) {
    g_object_unref(answer);
    answer = nullptr;
  }
  if (answer == nullptr) {
    // The remote name is set only when the error came over the bus. For a local failure such as a
    // timeout the service may already have acted, hence NoReply; a closed connection keeps the
    // name empty, which tells the two apart.
    gchar* remote = g_dbus_error_get_remote_error(error);
    failure.name = remote != nullptr ? remote : "";
    if (remote == nullptr && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
      failure.name = "org.freedesktop.DBus.Error.NoReply";  // may have been sent
    }
    failure.message = error->message;
    g_free(remote);
    g_error_free(error);
    return false;
  }
  GVariant* body = g_dbus_message_get_body(answer);
  // read_reply() uses getters that require the exact types, so a missing or different body must be
  // stopped here.
  const bool ok = body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE(type.c_str()));
  if (ok) {
    read_reply(method, body, reply);
    if (const gchar* sender = g_dbus_message_get_sender(answer)) reply.sender = sender;
  } else {
    failure.name = "org.freedesktop.DBus.Error.InvalidSignature";
    failure.message = "unreadable reply";
    failure.unreadable_reply = true;
  }
  g_object_unref(answer);
  return ok;
}

void GdbusTransport::log_failure(eMethod method, const tagFailure& failure) {
  VEXA_ERROR("call proxy function [%s] error: [%s] ", method_info(method).operation,
             failure.message.c_str());
}

// On the event thread. The proxy hands on only its name owner's signals.
void GdbusTransport::on_signal(GDBusProxy*, const gchar* sender, const gchar* signal,
                               GVariant* parameters, gpointer self) {
  auto* transport = static_cast<GdbusTransport*>(self);
  // g_variant_get() below requires exactly this type, so a signal of another shape is dropped.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(siayu)"))) return;
  // Refreshes the owner first, so that the core knows the current one when it is given the sender.
  transport->note_owner();
  const gchar* uid = nullptr;
  gint32 code = 0;
  GVariant* data = nullptr;
  guint32 size = 0;
  // "&s" borrows uid from the parameters, while "@ay" returns a reference that is released at the
  // end. The bytes point into that array and are valid only until deliver_event() returns.
  g_variant_get(parameters, "(&si@ayu)", &uid, &code, &data, &size);
  gsize length = 0;
  auto* bytes = static_cast<const unsigned char*>(g_variant_get_fixed_array(data, &length, 1));
  if (strcmp(signal, kEventSignal) == 0) {
    transport->core_.deliver_event(sender, nullptr, signal, uid, code, bytes, length, size);
  }
  g_variant_unref(data);
}

}  // namespace is::engine::client
