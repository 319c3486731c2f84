// vexa-fake-engine-service: the scripted "com.vexa.engine" of
// fake_engine_service.h. The generated skeleton serves the engine interface;
// "com.vexa.test.EngineScript" is the script's control interface. Started by
// the bus (activation); ends on Quit or when the bus goes away.
#include <gio/gio.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "InputServiceEngine.h"

namespace {

constexpr char kName[] = "com.vexa.engine";
constexpr char kPath[] = "/com/vexa/engine";
constexpr char kControlName[] = "com.vexa.test.EngineScript";
constexpr char kControlPath[] = "/com/vexa/test/EngineScript";

// GDBus checks incoming arguments against this description before on_control() runs, so the format
// strings there must match it; change both together.
constexpr char kControlXml[] =
    "<node><interface name='com.vexa.test.EngineScript'>"
    "<method name='Answer'><arg type='s' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='Fail'><arg type='s' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='Hold'><arg type='s' direction='in'/></method>"
    "<method name='ReleaseHeld'/>"
    "<method name='DropName'><arg type='b' direction='out'/></method>"
    "<method name='TakeName'><arg type='b' direction='out'/></method>"
    "<method name='Emit'><arg type='s' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='ay' direction='in'/><arg type='u' direction='in'/></method>"
    "<method name='EmitFromStranger'><arg type='s' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='ay' direction='in'/><arg type='u' direction='in'/></method>"
    "<method name='Stream'><arg type='s' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='i' direction='in'/></method>"
    "<method name='Calls'><arg type='a(sss)' direction='out'/></method>"
    "<method name='ClearCalls'/>"
    "<method name='WaitCalls'><arg type='u' direction='in'/><arg type='b' direction='out'/>"
    "</method>"
    "<method name='Quit'/>"
    "</interface></node>";

// Replies as GVariant text. The comma makes (0,) a one-element tuple, and an empty array needs its
// type written out, as in @ai [], since it has no element to infer it from.
const std::map<std::string, std::string>& default_replies() {
  static const std::map<std::string, std::string> replies = {
      {"SetMode", "(0,)"},
      {"SetValues", "(@ai [],)"},
      {"PushChars", "(@ai [],)"},
      {"PushCoordinates", "(@ai [],)"},
      {"PushVoiceData", "(0,)"},
      {"PageUp", "(0,)"},
      {"PageDown", "(0,)"},
      {"SelectCandidate", "(0,)"},
      {"Clear", "(0,)"},
      {"Destroy", "(0,)"},
      {"AcquireResult", "(@as [], @as [], '', '', '', 0)"},
      {"AcquireInformation", "(@a{ss} {},)"},
  };
  return replies;
}

struct tagCall {
  std::string method, uid, args;
};

// A WaitCalls request still to be answered. Either wake_waiters() or waiter_expired() answers it,
// takes it off the list and deletes it, whichever comes first.
struct tagWaiter {
  GDBusMethodInvocation* invocation;
  size_t count;
  guint timer;
};

// The script and the record, shared by the handlers below without a lock: engine calls, control
// calls and timers are all dispatched by the one main loop in main().
struct tagFake {
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusConnection* stranger = nullptr;
  ComVexaEngine* skeleton = nullptr;
  std::vector<tagCall> calls;
  std::map<std::string, std::string> replies;
  std::map<std::string, std::string> errors;
  std::map<std::string, bool> held_methods;
  std::vector<std::pair<GDBusMethodInvocation*, std::string>> held;
  std::vector<tagWaiter*> waiters;
};

tagFake g_fake;

GDBusConnection* connect_bus() {
  // The bus sets DBUS_STARTER_ADDRESS for a program it activates. Each call opens a separate
  // connection, which gives the stranger a unique bus name of its own.
  const char* address = g_getenv("DBUS_STARTER_ADDRESS");
  if (address == nullptr) address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// RequestName (do-not-queue) answers 1 or 4 (already owner); ReleaseName 1.
bool name_call(const char* method, const char* name) {
  const bool request = g_strcmp0(method, "RequestName") == 0;
  GVariant* params = request ? g_variant_new("(su)", name, 4u) : g_variant_new("(s)", name);
  GVariant* reply = g_dbus_connection_call_sync(
      g_fake.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      method, params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // Taking a name twice is thus a success: main() already owns the engine name when the first
  // TakeName arrives, and the bus answers 4. A name held by another process gives 3 and so false.
  return result == 1 || (request && result == 4);
}

// Consumes the reference on `invocation`.
void answer_invocation(GDBusMethodInvocation* invocation, const std::string& method) {
  // An error wins over a scripted reply. Both are looked up at the moment of answering, so a held
  // call gets the script in force when it is released.
  auto e = g_fake.errors.find(method);
  if (e != g_fake.errors.end()) {
    g_dbus_method_invocation_return_dbus_error(invocation, e->second.c_str(), "scripted failure");
    return;
  }
  auto r = g_fake.replies.find(method);
  // at() throws for a method with neither a scripted reply nor a default, so a new engine method
  // needs an entry in default_replies().
  const std::string& reply = r != g_fake.replies.end() ? r->second : default_replies().at(method);
  GError* error = nullptr;
  // No expected type is given, so the text must carry it: a bare 0 is an int32, while other types
  // need a prefix such as uint32. Text that does not parse reaches the caller as a D-Bus error.
  GVariant* value = g_variant_parse(nullptr, reply.c_str(), nullptr, nullptr, &error);
  if (value == nullptr) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               error->message);
    g_error_free(error);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, value);
}

void wake_waiters() {
  for (auto it = g_fake.waiters.begin(); it != g_fake.waiters.end();) {
    tagWaiter* w = *it;
    if (g_fake.calls.size() < w->count) {
      ++it;
      continue;
    }
    // The timer goes before the waiter is deleted; otherwise it would fire later with a pointer to
    // freed memory.
    g_source_remove(w->timer);
    g_dbus_method_invocation_return_value(w->invocation, g_variant_new("(b)", TRUE));
    delete w;
    it = g_fake.waiters.erase(it);
  }
}

gboolean waiter_expired(gpointer data) {
  auto* w = static_cast<tagWaiter*>(data);
  std::erase(g_fake.waiters, w);
  g_dbus_method_invocation_return_value(w->invocation, g_variant_new("(b)", FALSE));
  delete w;
  return G_SOURCE_REMOVE;
}

// Every engine call comes through the authorisation hook, which answers it
// itself: one place for the script, whatever the method.
gboolean on_engine_call(GDBusInterfaceSkeleton*, GDBusMethodInvocation* invocation, gpointer) {
  const std::string method = g_dbus_method_invocation_get_method_name(invocation);
  GVariant* params = g_dbus_method_invocation_get_parameters(invocation);
  // Relies on the first argument being the uid string. The others are joined as text: ('u1', 3,
  // true) is recorded with uid u1 and args "3, true".
  tagCall call{method, "", ""};
  GVariant* uid = g_variant_get_child_value(params, 0);
  call.uid = g_variant_get_string(uid, nullptr);
  g_variant_unref(uid);
  for (gsize i = 1; i < g_variant_n_children(params); ++i) {
    GVariant* arg = g_variant_get_child_value(params, i);
    gchar* text = g_variant_print(arg, FALSE);
    call.args += (i > 1 ? ", " : "") + std::string(text);
    g_free(text);
    g_variant_unref(arg);
  }
  // Recorded before it is answered, so a client that has its reply finds the call in Calls, and a
  // held call already counts for WaitCalls.
  g_fake.calls.push_back(call);
  // Returning FALSE from this hook leaves the answer to us, and answering consumes a reference, so
  // one is taken here. For a held call it also keeps the invocation alive.
  g_object_ref(invocation);
  if (g_fake.held_methods.count(method) > 0) {
    g_fake.held.emplace_back(invocation, method);
  } else {
    answer_invocation(invocation, method);
  }
  wake_waiters();
  return FALSE;  // answered here (or later), not by the skeleton
}

void release_held() {
  auto held = std::move(g_fake.held);
  g_fake.held.clear();
  g_fake.held_methods.clear();
  for (auto& [invocation, method] : held) answer_invocation(invocation, method);
}

void emit_event(GDBusConnection* connection, GVariant* params) {
  g_dbus_connection_emit_signal(connection, nullptr, kPath, kName, "Event", g_variant_ref(params),
                                nullptr);
  // The signal is written out before on_control() replies, which lets emit() promise that it was
  // sent.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

// An invocation must be answered once. Branches with a result of their own, and Stream, answer and
// return; the others fall through to the empty reply at the end.
void on_control(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  const gchar* a = nullptr;
  const gchar* b = nullptr;
  if (m == "Answer" || m == "Fail") {
    g_variant_get(params, "(&s&s)", &a, &b);
    auto& script = m == "Answer" ? g_fake.replies : g_fake.errors;
    if (*b == '\0') {
      script.erase(a);  // back to the default
    } else {
      script[a] = b;
    }
  } else if (m == "Hold") {
    g_variant_get(params, "(&s)", &a);
    g_fake.held_methods[a] = true;
  } else if (m == "ReleaseHeld") {
    release_held();
  } else if (m == "DropName" || m == "TakeName") {
    bool done = name_call(m == "DropName" ? "ReleaseName" : "RequestName", kName);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", done));
    return;
  } else if (m == "Emit") {
    emit_event(g_fake.connection, params);
  } else if (m == "EmitFromStranger") {
    emit_event(g_fake.stranger, params);
  } else if (m == "Stream") {
    gint32 code = 0;
    gint32 count = 0;
    g_variant_get(params, "(&sii)", &a, &code, &count);
    // The reply goes first, so the caller is free to receive while the events are produced. Unlike
    // emit_event(), the loop does not flush after each one.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    for (gint32 i = 0; i < count; ++i) {
      com_vexa_engine_emit_event(g_fake.skeleton, a, code,
                                 g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "x", 1, 1), 1);
    }
    return;
  } else if (m == "Calls") {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sss)"));
    for (const auto& c : g_fake.calls) {
      g_variant_builder_add(&list, "(sss)", c.method.c_str(), c.uid.c_str(), c.args.c_str());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sss))", &list));
    return;
  } else if (m == "ClearCalls") {
    g_fake.calls.clear();
  } else if (m == "WaitCalls") {
    guint32 count = 0;
    g_variant_get(params, "(u)", &count);
    auto* w = new tagWaiter{g_object_ref(invocation), count, 0};
    w->timer = g_timeout_add_seconds(30, waiter_expired, w);
    g_fake.waiters.push_back(w);
    // Checks at once, as the count may be reached already: a wait for 2 with 3 calls recorded
    // succeeds without another engine call.
    wake_waiters();
    return;
  } else if (m == "Quit") {
    // Held clients get their answers before the service goes. The names are released before the
    // reply below, so the bus can start a new instance once Quit has returned. Quitting the loop
    // takes effect after this handler.
    release_held();
    name_call("ReleaseName", kName);
    name_call("ReleaseName", kControlName);
    g_main_loop_quit(g_fake.loop);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer) { g_main_loop_quit(g_fake.loop); }

}  // namespace

int main() {
  g_fake.loop = g_main_loop_new(nullptr, FALSE);
  g_fake.connection = connect_bus();
  g_fake.stranger = connect_bus();
  if (g_fake.connection == nullptr || g_fake.stranger == nullptr) return 1;
  // Keeps GLib from ending the process when the bus goes away, so that on_closed() stops the loop
  // and the cleanup below runs.
  g_dbus_connection_set_exit_on_close(g_fake.connection, FALSE);
  g_signal_connect(g_fake.connection, "closed", G_CALLBACK(on_closed), nullptr);

  g_fake.skeleton = com_vexa_engine_skeleton_new();
  // Connected before the export and the name requests, so no engine call can get past the hook to
  // the skeleton's own handling.
  g_signal_connect(g_fake.skeleton, "g-authorize-method", G_CALLBACK(on_engine_call), nullptr);
  if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(g_fake.skeleton),
                                        g_fake.connection, kPath, nullptr)) {
    return 1;
  }
  GDBusNodeInfo* control = g_dbus_node_info_new_for_xml(kControlXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_control, nullptr, nullptr, {}};
  g_dbus_connection_register_object(g_fake.connection, kControlPath, control->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
  // The engine name first: whoever sees the control name finds the service.
  if (!name_call("RequestName", kName) || !name_call("RequestName", kControlName)) return 1;
  g_main_loop_run(g_fake.loop);

  g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(g_fake.skeleton));
  g_object_unref(g_fake.skeleton);
  g_dbus_node_info_unref(control);
  // Writes out what is still queued, such as the reply to Quit, before the process exits.
  g_dbus_connection_flush_sync(g_fake.connection, nullptr, nullptr);
  g_object_unref(g_fake.stranger);
  g_object_unref(g_fake.connection);
  g_main_loop_unref(g_fake.loop);
  return 0;
}
