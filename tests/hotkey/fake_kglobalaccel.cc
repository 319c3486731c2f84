/*
 * Plays the desktop's shortcut service on a D-Bus session bus, so that a hotkey client can be
 * tested without a desktop. The constructor connects, registers two objects, claims the service
 * name and then starts a thread whose main loop dispatches incoming calls to on_call. Each call is
 * written to a list before it is answered, so a client that has its reply can rely on the call
 * being listed. The list and the scripted answer are shared between that thread and the test under
 * mutex_, while signals are sent straight from the calling thread.
 */
#include "fake_kglobalaccel.h"

#include <cstdlib>

namespace vexa::test_hotkey {
namespace {

// GDBus checks incoming calls against this description and rejects unknown methods or wrong
// argument types before on_call runs. The order of the interfaces matters: the constructor picks
// them by index, 0 for "/kglobalaccel" and 1 for the component's path.
constexpr char kXml[] =
    "<node>"
    " <interface name='org.kde.KGlobalAccel'>"
    "  <method name='doRegister'><arg type='as' direction='in'/></method>"
    "  <method name='setShortcutKeys'><arg type='as' direction='in'/>"
    "   <arg type='a(ai)' direction='in'/><arg type='u' direction='in'/>"
    "   <arg type='a(ai)' direction='out'/></method>"
    "  <method name='unregister'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='b' direction='out'/></method>"
    " </interface>"
    " <interface name='org.kde.kglobalaccel.Component'>"
    "  <method name='cleanUp'><arg type='b' direction='out'/></method>"
    " </interface>"
    "</node>";

// Joins an array of strings with "|": {"com_vexa", "shot"} gives "com_vexa|shot". "&s" borrows
// each string from the variant, so nothing is freed here. Empty strings at the front leave no
// separator behind.
std::string join_strings(GVariant* strings) {
  std::string out;
  GVariantIter iter;
  const gchar* s = nullptr;
  g_variant_iter_init(&iter, strings);
  while (g_variant_iter_next(&iter, "&s", &s)) out += (out.empty() ? "" : "|") + std::string(s);
  return out;
}

// Opens a new connection each time instead of taking GLib's shared one, so each has its own unique
// name on the bus. This is what makes a signal from spoof come from a different sender than one
// from press. Returns null on failure.
GDBusConnection* connect_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The object path is the same whatever component is named, so a signal for a foreign component
// still reaches a listener on this path and has to be told apart by its arguments. The flush makes
// sure the signal has left this process before the call returns.
void emit(GDBusConnection* c, const std::string& component, const std::string& id) {
  g_dbus_connection_emit_signal(c, nullptr, "/component/com_vexa", "org.kde.kglobalaccel.Component",
                                "globalShortcutPressed",
                                g_variant_new("(ssx)", component.c_str(), id.c_str(), 0), nullptr);
  g_dbus_connection_flush_sync(c, nullptr, nullptr);
}

}  // namespace

FakeKGlobalAccel::FakeKGlobalAccel() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // GDBus delivers an object's calls to the context that is the thread's default at registration.
  // With context_ pushed here, on_call runs on thread_, not on the test's thread.
  g_main_context_push_thread_default(context_);
  connection_ = connect_bus();
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  if (connection_ != nullptr && info != nullptr) {
    g_dbus_connection_register_object(connection_, "/kglobalaccel", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_connection_register_object(connection_, "/component/com_vexa", info->interfaces[1],
                                      &vtable, this, nullptr, nullptr);
    // The name is requested after both objects are registered, so a client that sees the name
    // finds them in place. Calls that come before the loop runs wait in context_.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.kglobalaccel", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    // RequestName answers 1 when the caller has become the name's primary owner. A failed call
    // leaves result at 0 and so ok_ false.
    ok_ = result == 1;
  }
  // Each registration holds its own reference to its interface description, so the parsed tree can
  // be released here.
  if (info != nullptr) g_dbus_node_info_unref(info);
  g_main_context_pop_thread_default(context_);
  // Started last, when the other members are set; ok_ is not written after this, so ok() reads it
  // without the lock.
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

FakeKGlobalAccel::~FakeKGlobalAccel() {
  g_main_loop_quit(loop_);
  // The thread is joined before the connection and the context are released, so no on_call can
  // still be using them.
  thread_.join();
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void FakeKGlobalAccel::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant* args,
                               GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeKGlobalAccel*>(data);
  std::string name = method;
  if (name == "doRegister") {
    GVariant* action = g_variant_get_child_value(args, 0);
    self->record("doRegister " + join_strings(action));
    g_variant_unref(action);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "setShortcutKeys") {
    GVariant* action = g_variant_get_child_value(args, 0);
    GVariant* keys = g_variant_get_child_value(args, 1);
    guint32 flags = 0;
    g_variant_get_child(args, 2, "u", &flags);
    // FALSE leaves out type annotations, so one key reads "[([100663361, 0, 0, 0],)]", the text
    // the tests compare with.
    gchar* keys_text = g_variant_print(keys, FALSE);
    self->record("setShortcutKeys " + join_strings(action) + " " + keys_text + " " +
                 std::to_string(flags));
    g_free(keys_text);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ai))", keys));
    g_variant_unref(action);
  } else if (name == "unregister") {
    const gchar *component = nullptr, *id = nullptr;
    g_variant_get(args, "(&s&s)", &component, &id);
    self->record("unregister " + std::string(component) + "|" + id);
    bool answer;
    {
      // The answer is copied under the lock and sent after it is released, so the mutex is not
      // held during a D-Bus call.
      std::lock_guard<std::mutex> lock(self->mutex_);
      answer = self->unregister_answer_;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", answer));
  } else {
    // cleanUp is the one method in kXml that has no branch of its own, so it ends up here and is
    // answered with true.
    self->record(name);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
  }
}

void FakeKGlobalAccel::record(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(line);
}

// Returns a copy, so the caller can go through it while further calls are being recorded.
std::vector<std::string> FakeKGlobalAccel::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void FakeKGlobalAccel::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void FakeKGlobalAccel::answer_unregister(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  unregister_answer_ = value;
}

void FakeKGlobalAccel::press(const std::string& component, const std::string& id) {
  emit(connection_, component, id);
}

void FakeKGlobalAccel::spoof(const std::string& component, const std::string& id) {
  GDBusConnection* other = connect_bus();
  if (other == nullptr) return;
  emit(other, component, id);
  // A round trip through the bus: the daemon has routed the signal before it answers.
  GVariant* reply = g_dbus_connection_call_sync(
      other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  g_dbus_connection_close_sync(other, nullptr, nullptr);
  g_object_unref(other);
}

}  // namespace vexa::test_hotkey
