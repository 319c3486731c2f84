/*
 * Carries the client's calls and signals over GDBus. initialize() gets the session bus and makes a
 * proxy; call_method() sends on that proxy's connection and turns the answer into a tagReply,
 * while on_signal() and on_owner() feed the client core. If the side names an event thread, the
 * proxy is made and dropped on one thread that clients share through a user count, and its
 * callbacks run there. Without a name the same work runs directly on the caller's thread.
 */
#include "vexa/remote/gdbus_transport.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "vexa/trace/trace.h"

namespace vexa::remote {
namespace {

// The array type is given in full, so an empty list still ends as a valid variant: without
// elements the builder could not work out the type by itself.
GVariant* build_list(const char* type, const std::vector<std::string>& texts) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE(type));
  for (const auto& t : texts) g_variant_builder_add(&list, "s", t.c_str());
  return g_variant_builder_end(&list);
}

// Returns a floating reference, which the tuple builder in build_args() takes over, so nobody
// unrefs the result. The type letter picks both the field that is read and the D-Bus type; a
// letter without a case goes out as an int32 taken from number.
GVariant* build_arg(const tagArg& a) {
  switch (a.type) {
    case 's':
      return g_variant_new_string(a.text.c_str());
    case 'u':
      return g_variant_new_uint32(static_cast<guint32>(a.number));
    case 'b':
      return g_variant_new_boolean(a.number != 0);
    case 'S':
      return build_list("as", a.texts);
    case 'I': {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("ai"));
      for (int v : a.ints) g_variant_builder_add(&list, "i", static_cast<gint32>(v));
      return g_variant_builder_end(&list);
    }
    case 'P': {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("a(ii)"));
      for (const auto& p : a.pairs) {
        g_variant_builder_add(&list, "(ii)", static_cast<gint32>(p.first),
                              static_cast<gint32>(p.second));
      }
      return g_variant_builder_end(&list);
    }
    case 'M': {
      GVariantBuilder map;
      g_variant_builder_init(&map, G_VARIANT_TYPE("a{ss}"));
      for (const auto& e : a.entries) {
        g_variant_builder_add(&map, "{ss}", e.first.c_str(), e.second.c_str());
      }
      return g_variant_builder_end(&map);
    }
    case 'Y':
      // The caller's bytes, not copied: the call is synchronous.
      return g_variant_new_from_data(G_VARIANT_TYPE("ay"), a.bytes, static_cast<gsize>(a.number),
                                     TRUE, nullptr, nullptr);
    default:
      return g_variant_new_int32(static_cast<gint32>(a.number));
  }
}

// The uid leads the arguments of each call: a uid with one 's' and one 'u' argument gives the
// tuple (ssu). The result is floating as well, and g_dbus_message_set_body() takes it over.
GVariant* build_args(const std::string& uid, const std::vector<tagArg>& args) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
  g_variant_builder_add(&builder, "s", uid.c_str());
  for (const auto& a : args) g_variant_builder_add_value(&builder, build_arg(a));
  return g_variant_builder_end(&builder);
}

std::vector<std::string> strings_of(GVariant* list) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  // The "&s" format lends the string from the variant without a copy, so there is nothing to free,
  // and emplace_back() makes the copy that outlives the list.
  const gchar* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
  return out;
}

// `v` has the method's reply type (checked).
void read_reply(GVariant* v, tagReply& reply) {
  // Integers, texts, bytes and string lists go through the filler, because their place depends on
  // their order in the reply. Integer lists and maps have one field each and are written straight
  // to it.
  ReplyFiller filler(reply);
  GVariantIter iter;
  g_variant_iter_init(&iter, v);
  while (GVariant* item = g_variant_iter_next_value(&iter)) {
    if (g_variant_is_of_type(item, G_VARIANT_TYPE_INT32)) {
      filler.add_int(g_variant_get_int32(item));
    } else if (g_variant_is_of_type(item, G_VARIANT_TYPE_STRING)) {
      filler.add_text(g_variant_get_string(item, nullptr));
    } else if (g_variant_is_of_type(item, G_VARIANT_TYPE_BYTESTRING)) {
      gsize length = 0;
      // The pointer leads into item's own memory, so the bytes have to be copied out before item
      // is released at the end of the loop.
      const void* bytes = g_variant_get_fixed_array(item, &length, 1);
      filler.add_bytes(static_cast<const unsigned char*>(bytes), length);
    } else if (g_variant_is_of_type(item, G_VARIANT_TYPE_STRING_ARRAY)) {
      filler.add_texts(strings_of(item));
    } else if (g_variant_is_of_type(item, G_VARIANT_TYPE("ai"))) {
      gsize n = 0;
      auto* p = static_cast<const gint32*>(g_variant_get_fixed_array(item, &n, sizeof(gint32)));
      reply.int_list.assign(p, p + n);
    } else if (g_variant_is_of_type(item, G_VARIANT_TYPE("a{ss}"))) {
      GVariantIter entries;
      g_variant_iter_init(&entries, item);
      const gchar* key = nullptr;
      const gchar* value = nullptr;
      while (g_variant_iter_next(&entries, "{&s&s}", &key, &value)) {
        reply.entries.emplace_back(key, value);
      }
    }
    // g_variant_iter_next_value() hands over a reference with each item.
    g_variant_unref(item);
  }
  filler.finish();
}

// One piece of work handed to the event thread. It lives on the stack of run_on_thread(), which
// does not return before done is set, so work can point at the caller's function without a copy.
struct Task {
  const std::function<void()>* work;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;  // guarded by mutex
};

gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  (*task->work)();
  // The notify happens with the mutex held: as soon as the waiter can see done it may return and
  // destroy the task, so the condition variable must not be touched after the unlock.
  std::lock_guard<std::mutex> lock(task->mutex);
  task->done = true;
  task->done_cv.notify_one();
  return G_SOURCE_REMOVE;
}

// The event thread and main context that every client of this library
// shares: started with the first client, ended and joined with the last.
struct EventLoop {
  std::mutex mutex;
  int users = 0;                    // guarded by mutex
  GMainContext* context = nullptr;  // guarded by mutex; iterated by thread only
  GMainLoop* loop = nullptr;        // guarded by mutex
  GThread* thread = nullptr;        // guarded by mutex
};

EventLoop& event_loop() {
  static EventLoop* shared = new EventLoop;  // never destroyed: clients may outlive statics
  return *shared;
}

// Takes no lock: the last client joins it while holding the loop's mutex.
gpointer event_thread_main(gpointer data) {
  auto* loop = static_cast<GMainLoop*>(data);
  GMainContext* context = g_main_loop_get_context(loop);
  // GDBus delivers a proxy's signals in the context that was the thread's default when the proxy
  // was made, so this must be in place before any work makes a proxy here.
  g_main_context_push_thread_default(context);
  g_main_loop_run(loop);
  // What the released proxies left behind (GDBus's clean-ups) runs here.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  return nullptr;
}

GMainContext* acquire_event_loop(const char* thread_name) {
  EventLoop& shared = event_loop();
  std::lock_guard<std::mutex> lock(shared.mutex);
  // Only the client that raises the count from 0 starts the thread, so the thread keeps that
  // client's name and the names given by later ones have no effect.
  if (shared.users++ == 0) {
    shared.context = g_main_context_new();
    shared.loop = g_main_loop_new(shared.context, FALSE);
    shared.thread = g_thread_new(thread_name, event_thread_main, shared.loop);
  }
  // The context is lent, not referenced: it stays valid until the matching release_event_loop().
  return shared.context;
}

void release_event_loop() {
  EventLoop& shared = event_loop();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (--shared.users > 0) return;
  g_main_loop_quit(shared.loop);
  // The mutex stays held during the join, so a new first client cannot start another thread until
  // this one has ended. The unrefs come after the join because the thread uses the loop and its
  // context up to its last step.
  g_thread_join(shared.thread);
  g_main_loop_unref(shared.loop);
  g_main_context_unref(shared.context);
  shared.thread = nullptr;
  shared.loop = nullptr;
  shared.context = nullptr;
}

}  // namespace

// A null context_ means that no event thread was asked for; run_on_thread() and the destructor
// both decide by it.
GdbusTransport::GdbusTransport(ClientCore& core, const tagDbusSide& side)
    : DbusTransport(core, side),
      context_(side.event_thread != nullptr ? acquire_event_loop(side.event_thread) : nullptr) {}

GdbusTransport::~GdbusTransport() {
  // The proxy goes first, on the thread that runs its callbacks: after this no handler can be
  // running with this object as its self. The finished work also shows that the loop is running,
  // so the quit in release_event_loop() cannot come too early and be lost.
  run_on_thread([this] { drop_proxy(); });
  if (context_ != nullptr) release_event_loop();
}

// Returns only when the work is done, so callers may capture locals. Called on the event thread
// itself it does not hang: GLib then runs the task at once, and the wait below finds done already
// set.
void GdbusTransport::run_on_thread(const std::function<void()>& work) {
  if (context_ == nullptr) {
    work();
    return;
  }
  Task task;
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
    // An old proxy must not survive a failed start: a null proxy_ is what makes call_method()
    // answer "not connected" and reinitialize() try again.
    run_on_thread([this] { drop_proxy(); });
    return false;
  }
  run_on_thread([this, connection] {
    drop_proxy();  // first: its handler must never run beside the new one's
    make_proxy(connection);
  });
  // g_bus_get_sync() returned a reference of our own; the proxy holds another, which keeps the
  // connection for as long as the proxy lives.
  g_object_unref(connection);
  return proxy_ != nullptr;
}

void GdbusTransport::make_proxy(GDBusConnection* connection) {
  GError* error = nullptr;
  proxy_ = g_dbus_proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                                 side_.service, side_.path, side_.interface, nullptr, &error);
  if (proxy_ == nullptr) {
    VEXA_TRACE("get bus proxy error: [%s] ", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return;
  }
  // Every signal goes through one handler, which sees the sender.
  handler_ = g_signal_connect(proxy_, "g-signal", G_CALLBACK(on_signal), this);
  owner_handler_ = g_signal_connect(proxy_, "notify::g-name-owner", G_CALLBACK(on_owner), this);
  // The notify handler reports only changes from now on, so the owner at this moment has to be
  // read once by hand.
  note_owner();
}

// Does nothing without a proxy, so it may be called at any stage. The handlers are disconnected
// before the unref because GDBus can hold the proxy a little longer, and a late signal would still
// be handed to this object.
void GdbusTransport::drop_proxy() {
  if (proxy_ == nullptr) return;
  g_signal_handler_disconnect(proxy_, handler_);
  g_signal_handler_disconnect(proxy_, owner_handler_);
  g_object_unref(proxy_);
  proxy_ = nullptr;
  handler_ = owner_handler_ = 0;
}

void GdbusTransport::note_owner() {
  // The name is null while nobody owns the service's name, and the core gets that as an empty
  // string. The returned copy is ours to free.
  gchar* owner = g_dbus_proxy_get_name_owner(proxy_);
  core_.set_owner(owner != nullptr ? owner : "");
  g_free(owner);
}

void GdbusTransport::on_owner(GObject*, GParamSpec*, gpointer self) {
  // The proxy's watch of the name: a change of its owner, on the event thread.
  auto* transport = static_cast<GdbusTransport*>(self);
  gchar* owner = g_dbus_proxy_get_name_owner(transport->proxy_);
  transport->core_.follow_owner(owner != nullptr ? owner : "");
  g_free(owner);
}

// Builds a new proxy only if there is none or its bus connection is closed; otherwise the present
// one stays with its handlers.
bool GdbusTransport::reinitialize() {
  if (proxy_ != nullptr && !g_dbus_connection_is_closed(g_dbus_proxy_get_connection(proxy_))) {
    return true;  // the connection is fine: the failure was the service's
  }
  return initialize();
}

// The message is built and sent by hand, since g_dbus_proxy_call_sync() would return only the body
// and reply.sender needs the answer's header. On failure the result is false and failure says why;
// reply is filled only after the type check.
bool GdbusTransport::call_method(int method, const std::string& uid,
                                 const std::vector<tagArg>& args, int timeout_ms, tagReply& reply,
                                 tagFailure& failure) {
  if (proxy_ == nullptr) {
    failure.message = "not connected";
    return false;
  }
  const tagMethodInfo& info = method_of(method);
  GError* error = nullptr;
  GDBusMessage* message =
      g_dbus_message_new_method_call(side_.service, side_.path, side_.interface, info.name);
  g_dbus_message_set_body(message, build_args(uid, args));
  GDBusMessage* answer = g_dbus_connection_send_message_with_reply_sync(
      g_dbus_proxy_get_connection(proxy_), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout_ms,
      nullptr, nullptr, &error);
  g_object_unref(message);
  // An error reply counts as an answer for the send function, with error still null. Turning it
  // into a GError lets remote and local failures share the path below.
  if (answer != nullptr && g_dbus_message_to_gerror(answer, &error)) {
    g_object_unref(answer);
    answer = nullptr;
  }
  if (answer == nullptr) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    failure.name = remote != nullptr ? remote : "";
    // Without a remote name the failure arose on this side. A timeout becomes NoReply, while a
    // closed connection keeps the empty name, so the two can be told apart.
    if (remote == nullptr && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
      failure.name = "org.freedesktop.DBus.Error.NoReply";  // may have been sent
    }
    failure.message = error->message;
    g_free(remote);
    g_error_free(error);
    return false;
  }
  // A message body is a tuple, but info.out lists the types without brackets: "si" has to become
  // "(si)". read_reply() relies on this check and does not test for missing values.
  const std::string type = std::string("(") + info.out + ")";
  GVariant* body = g_dbus_message_get_body(answer);
  const bool ok = body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE(type.c_str()));
  if (ok) {
    read_reply(body, reply);
    if (const gchar* sender = g_dbus_message_get_sender(answer)) reply.sender = sender;
  } else {
    failure.name = "org.freedesktop.DBus.Error.InvalidSignature";
    failure.message = "unreadable reply";
    failure.unreadable_reply = true;
  }
  g_object_unref(answer);
  return ok;
}

// On the event thread (or the caller's). The proxy hands on only its name
// owner's signals. GDBus does not show the destination; a unicast copy still
// needs the owner's unique name as its sender.
void GdbusTransport::on_signal(GDBusProxy*, const gchar* sender, const gchar* signal,
                               GVariant* parameters, gpointer self) {
  auto* transport = static_cast<GdbusTransport*>(self);
  // The signal form fixes the body: uid, event, data and size with an event, or uid, data and size
  // without. A signal of another type is dropped, because g_variant_get() needs a format that
  // matches exactly.
  const bool with_event = transport->side_.signal_form == eSignalForm::kWithEvent;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE(with_event ? "(siayu)" : "(sayu)"))) return;
  // Brings the core's owner up to date from the proxy before the signal is handed over.
  transport->note_owner();
  const gchar* uid = nullptr;
  gint32 event = 0;
  GVariant* data = nullptr;
  guint32 size = 0;
  if (with_event) {
    // "&s" lends the uid from parameters, while "@ay" returns a new reference, so only data is
    // released below. That has to wait until after the delivery, because bytes points into it.
    g_variant_get(parameters, "(&si@ayu)", &uid, &event, &data, &size);
  } else {
    g_variant_get(parameters, "(&s@ayu)", &uid, &data, &size);
  }
  gsize length = 0;
  auto* bytes = static_cast<const unsigned char*>(g_variant_get_fixed_array(data, &length, 1));
  // The member name is checked against the policy's table only in the form with an event; in the
  // other form each name goes on to the core. Both pass length, the bytes that arrived, and size,
  // the number the sender stated.
  if (!with_event) {
    transport->core_.deliver_signal(sender, nullptr, signal, uid, bytes, length, size);
  } else if (transport->is_signal(signal)) {
    transport->core_.deliver_event(sender, nullptr, signal, uid, event, bytes, length, size);
  }
  g_variant_unref(data);
}

}  // namespace vexa::remote
