// The kglobalaccel calls of the Wayland backend: blocking method calls to
// "org.kde.kglobalaccel" on the session bus.
#include <cstring>

#include "bus.h"
#include "hotkey_manager.h"
#include "vexa/trace/trace.h"

namespace vexa::helper::kde {
namespace {

// Every call in this file goes to this one service name. Registering, setting and unregistering
// use kPath with kInterface, while cleanUp uses kComponentInterface on the component's own object
// path.
constexpr const char kService[] = "org.kde.kglobalaccel";
constexpr const char kPath[] = "/kglobalaccel";
constexpr const char kInterface[] = "org.kde.KGlobalAccel";
constexpr const char kComponentInterface[] = "org.kde.kglobalaccel.Component";
// Bounds the wait for cleanUp to one second, where the other calls use libdbus's default.
// WaylandHotkeyManager::cleanup holds its mutex during that call, so a service that does not
// answer would otherwise delay shutdown for longer.
constexpr int kCleanupTimeoutMs = 1000;
// Qt's key-sequence code of the letter with Control (0x04000000) and Shift (0x02000000).
constexpr int kCtrlShift = 0x06000000;
// Eleven characters, so the one accepted form of shortcut, this prefix plus a letter, is twelve
// characters long.
constexpr const char kCtrlShiftPrefix[] = "Ctrl+Shift+";

// libdbus takes a string argument as the address of a char pointer, not as the pointer itself,
// hence the local variable. It copies the text into the message, so `text` need not outlive the
// call.
bool append_string(DBusMessageIter* iter, const std::string& text) {
  const char* value = text.c_str();
  return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &value);
}

// The action id: component name, id, shortcut text, component path.
bool append_action(DBusMessageIter* args, const std::string& component, const std::string& id,
                   const std::string& shortcut, const std::string& path, const char* what) {
  // Builds one array of four strings. `what` alters only the wording of the logs: it is empty for
  // register_component and "action id " for set_shortcut. On false the message is incomplete, and
  // both callers drop it without sending.
  DBusMessageIter array;
  if (!dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, "s", &array)) {
    VEXA_ERROR("failed to open %sarray container ", what);
    return false;
  }
  // The service reads the fields by position, so this order is part of the protocol. Iterating
  // over pointers avoids copying the strings into the initializer list.
  for (const std::string* text : {&component, &id, &shortcut, &path}) {
    if (!append_string(&array, *text)) {
      VEXA_ERROR("failed to append %sto array ", what[0] ? "action id " : "string ");
      // libdbus requires an opened container to be either closed or abandoned before its parent
      // iterator is let go.
      dbus_message_iter_abandon_container(args, &array);
      return false;
    }
  }
  if (!dbus_message_iter_close_container(args, &array)) {
    VEXA_ERROR("failed to close %sarray container ", what);
    return false;
  }
  return true;
}

// One key sequence (ai): the code and three zeros.
bool append_keys(DBusMessageIter* args, int code) {
  // Three nested containers give the type a(iai's outer form) an array of structs that each hold
  // an int array; here the outer array has one element. They are opened from the outside in and
  // closed or abandoned from the inside out, as each child iterator borrows its parent.
  DBusMessageIter keys, sequence, codes;
  if (!dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, "(ai)", &keys)) {
    VEXA_ERROR("failed to open keys array container ");
    return false;
  }
  // A struct takes no signature of its own, so null is passed; libdbus derives the type from what
  // is appended.
  if (!dbus_message_iter_open_container(&keys, DBUS_TYPE_STRUCT, nullptr, &sequence)) {
    VEXA_ERROR("failed to open QKeySequence structure container ");
    dbus_message_iter_abandon_container(args, &keys);
    return false;
  }
  if (!dbus_message_iter_open_container(&sequence, DBUS_TYPE_ARRAY, "i", &codes)) {
    VEXA_ERROR("failed to open key code array container ");
    dbus_message_iter_abandon_container(&keys, &sequence);
    dbus_message_iter_abandon_container(args, &keys);
    return false;
  }
  bool ok = true;
  // A key sequence has four slots and the array carries all of them, so a single-chord shortcut
  // fills the first and leaves zeros. Ctrl+Shift+A is sent as 0x06000041, 0, 0, 0.
  for (dbus_int32_t value : {static_cast<dbus_int32_t>(code), 0, 0, 0}) {
    if (!dbus_message_iter_append_basic(&codes, DBUS_TYPE_INT32, &value)) {
      VEXA_ERROR("failed to append key code ");
      ok = false;
      break;
    }
  }
  // The failure is only noted inside the loop, so that the three containers are abandoned in one
  // place, innermost first.
  if (!ok) {
    dbus_message_iter_abandon_container(&sequence, &codes);
    dbus_message_iter_abandon_container(&keys, &sequence);
    dbus_message_iter_abandon_container(args, &keys);
    return false;
  }
  if (!dbus_message_iter_close_container(&sequence, &codes)) {
    VEXA_ERROR("failed to close key code array container ");
    return false;
  }
  if (!dbus_message_iter_close_container(&keys, &sequence)) {
    VEXA_ERROR("failed to close QKeySequence structure container ");
    return false;
  }
  if (!dbus_message_iter_close_container(args, &keys)) {
    VEXA_ERROR("failed to close keys array container ");
    return false;
  }
  return true;
}

// Sends and waits. A bus error goes to `failed` with its message, a missing
// reply to `no_reply`; both give null.
template <typename Failed, typename NoReply>
bus::Message call(DBusConnection* c, DBusMessage* m, int timeout_ms, Failed failed,
                  NoReply no_reply) {
  // libdbus needs the error initialised before it is passed in. It is set for an error reply as
  // well as for a timeout or a lost connection, so `failed` covers all of these.
  DBusError error;
  dbus_error_init(&error);
  bus::Message reply(dbus_connection_send_with_reply_and_block(c, m, timeout_ms, &error));
  if (dbus_error_is_set(&error)) {
    // error.message belongs to the error and is gone after dbus_error_free, so the handler has to
    // run first.
    failed(error.message);
    dbus_error_free(&error);
    return nullptr;
  }
  if (!reply) no_reply();
  return reply;
}

}  // namespace

// Accepts exactly "Ctrl+Shift+" and one capital letter; lower case, digits, other modifiers and
// longer key names are refused. `code` is written only on success.
bool parse_shortcut(const std::string& shortcut, int& code) {
  VEXA_TRACE_SHORT("WaylandHotkeyManager parse_shortcut. shortcut: %s ", shortcut.c_str());
  if (shortcut.empty()) {
    VEXA_ERROR("shortcut is empty ");
    return false;
  }
  const size_t prefix = std::strlen(kCtrlShiftPrefix);
  // The length test comes first, so that shortcut[prefix] is known to be the last character when
  // it is read.
  if (shortcut.size() == prefix + 1 && shortcut.compare(0, prefix, kCtrlShiftPrefix) == 0 &&
      shortcut[prefix] >= 'A' && shortcut[prefix] <= 'Z') {
    // A letter's Qt key code equals its ASCII capital, so adding it to the modifier bits is
    // enough: 'S' is 0x53, which makes Ctrl+Shift+S 0x06000053.
    code = kCtrlShift + shortcut[prefix];
    return true;
  }
  VEXA_ERROR("shortcut is not supported: %s ", shortcut.c_str());
  return false;
}

// Announces the action to the service without a key; the key follows through set_shortcut, which
// must name the same action. A reply that is not an error counts as success, and its contents are
// not read.
bool register_component(DBusConnection* c, const std::string& component, const std::string& id,
                        const std::string& shortcut, const std::string& path) {
  VEXA_TRACE_SHORT(
      "WaylandHotkeyManager register_component. id: %s, shortcut: %s, "
      "component_path: %s ",
      id.c_str(), shortcut.c_str(), path.c_str());
  bus::Message m(dbus_message_new_method_call(kService, kPath, kInterface, "doRegister"));
  if (!m) {
    VEXA_TRACE_SHORT("Failed to create DBus message. ");
    return false;
  }
  DBusMessageIter args;
  dbus_message_iter_init_append(m.get(), &args);
  if (!append_action(&args, component, id, shortcut, path, "")) return false;
  bus::Message reply = call(
      c, m.get(), DBUS_TIMEOUT_USE_DEFAULT,
      [&](const char* e) { VEXA_ERROR("register component failed: %s ", e); },
      [&] { VEXA_ERROR("no reply "); });
  if (!reply) return false;
  VEXA_TRACE_SHORT("component register success ");
  return true;
}

// Sends the action id, the key sequence and the flags, in that order. WaylandHotkeyManager::bind
// calls this twice for one shortcut, with different flags. The keys in the reply are not compared
// with `code`, so true means that the call was answered without an error.
bool set_shortcut(DBusConnection* c, const std::string& component, const std::string& id,
                  const std::string& shortcut, const std::string& path, int code, int flags) {
  bus::Message m(dbus_message_new_method_call(kService, kPath, kInterface, "setShortcutKeys"));
  if (!m) {
    VEXA_ERROR("failed to create dbus message ");
    return false;
  }
  DBusMessageIter args;
  dbus_message_iter_init_append(m.get(), &args);
  if (!append_action(&args, component, id, shortcut, path, "action id ")) return false;
  if (!append_keys(&args, code)) return false;
  // DBUS_TYPE_UINT32 is read through a pointer to a 32-bit unsigned value, so the int is converted
  // into a variable of that type first.
  dbus_uint32_t flag = static_cast<dbus_uint32_t>(flags);
  if (!dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &flag)) {
    VEXA_ERROR("failed to append flag ");
    return false;
  }
  bus::Message reply = call(
      c, m.get(), DBUS_TIMEOUT_USE_DEFAULT,
      [&](const char* e) {
        VEXA_ERROR("setShortcutKeys failed: %s (component: %s, id: %s, shortcut: %s, keycode: %d) ",
                   e, component.c_str(), id.c_str(), shortcut.c_str(), code);
      },
      [&] {
        VEXA_ERROR("setShortcutKeys: no reply received (component: %s, id: %s, keycode: %d) ",
                   component.c_str(), id.c_str(), code);
      });
  if (!reply) return false;
  VEXA_TRACE_SHORT(
      "setShortcutKeys: shortcut activated successfully (component: %s, id: %s, "
      "shortcut: %s, keycode: %d) ",
      component.c_str(), id.c_str(), shortcut.c_str(), code);
  return true;
}

// Unlike the other calls, this one looks into the reply: the service answers with a boolean, and
// false there is a failure even though the call itself went through.
bool unregister_shortcut(DBusConnection* c, const std::string& component, const std::string& id) {
  VEXA_TRACE_SHORT("WaylandHotkeyManager unregister_shortcut. component_name: %s, id: %s ",
                   component.c_str(), id.c_str());
  bus::Message m(dbus_message_new_method_call(kService, kPath, kInterface, "unregister"));
  if (!m) {
    VEXA_ERROR("failed to create dbus message ");
    return false;
  }
  const char* component_text = component.c_str();
  const char* id_text = id.c_str();
  // Each dbus_message_append_args call adds to the end of the message, so the component must be
  // appended before the id.
  if (!dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &component_text, DBUS_TYPE_INVALID)) {
    VEXA_ERROR("failed to append component name ");
    return false;
  }
  if (!dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &id_text, DBUS_TYPE_INVALID)) {
    VEXA_ERROR("failed to append action name ");
    return false;
  }
  bus::Message reply = call(
      c, m.get(), DBUS_TIMEOUT_USE_DEFAULT,
      [&](const char* e) {
        VEXA_ERROR("unregister shortcut failed: %s (component: %s, id: %s) ", e, component.c_str(),
                   id.c_str());
      },
      [&] { VEXA_ERROR("no reply "); });
  if (!reply) return false;
  DBusMessageIter iter;
  // False here means that the reply has no arguments at all.
  if (!dbus_message_iter_init(reply.get(), &iter)) {
    VEXA_ERROR("failed to initialize reply iterator ");
    return false;
  }
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_BOOLEAN) {
    VEXA_ERROR("reply type is not boolean ");
    return false;
  }
  // dbus_bool_t is 32 bits wide and get_basic writes all of them, so a C++ bool must not be used
  // here.
  dbus_bool_t done = FALSE;
  dbus_message_iter_get_basic(&iter, &done);
  if (!done) {
    VEXA_ERROR("shortcut unregister failed ");
    return false;
  }
  VEXA_TRACE_SHORT("shortcut unregister success ");
  return true;
}

// Makes a call without arguments on the component's object. The path is fixed and does not follow
// the component name given to the other functions, so the two have to be kept in step.
bool cleanup_component(DBusConnection* c) {
  VEXA_TRACE_SHORT("WaylandHotkeyManager cleanup_component ");
  bus::Message m(dbus_message_new_method_call(kService, "/component/com_vexa", kComponentInterface,
                                              "cleanUp"));
  if (!m) {
    VEXA_ERROR("failed to create dbus message for cleanup component ");
    return false;
  }
  bus::Message reply = call(
      c, m.get(), kCleanupTimeoutMs,
      [&](const char* e) { VEXA_ERROR("cleanup component failed: %s (component: com_vexa) ", e); },
      [&] { VEXA_ERROR("no reply for cleanup component "); });
  if (!reply) return false;
  VEXA_TRACE_SHORT("component cleanup success ");
  return true;
}

}  // namespace vexa::helper::kde
