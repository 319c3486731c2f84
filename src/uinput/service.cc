/*
 * Answers the D-Bus calls and turns accepted typing calls into key writes. Start asks for the bus
 * name, Register exports the object once the connection is there, and OnMethodCall then takes each
 * call through the token check, the key-code lookup and Refusal before Type writes to the
 * keyboard. A check that fails sends its own D-Bus error and ends the call. Type records presses
 * and releases in `held_`, which Refusal consults for later calls.
 */
#include "service.h"

#include <sys/time.h>

#include <cstring>

#include "keymap.h"
#include "log.h"
#include "token.h"

namespace vexa::uinput {

namespace {

// Registered exactly as peers know it (the blanks are part of it).
constexpr char kIntrospection[] =
    "<node>  <interface name='com.vexa.uinput'>    <method name='GetVersion'>      <arg "
    "type='s' name='version' direction='out'/>    </method>    <method "
    "name='SimulateKeyClick'>      <arg type='i' name='vk_code' direction='in'/>      <arg "
    "type='s' name='token' direction='in'/>      <arg type='i' name='result' "
    "direction='out'/>    </method>    <method name='SimulateKeyDown'>      <arg type='i' "
    "name='vk_code' direction='in'/>      <arg type='s' name='token' direction='in'/>      "
    "<arg type='i' name='result' direction='out'/>    </method>    <method "
    "name='SimulateKeyUp'>      <arg type='i' name='vk_code' direction='in'/>      <arg "
    "type='s' name='token' direction='in'/>      <arg type='i' name='result' "
    "direction='out'/>    </method>  </interface></node>";

int64_t NowSeconds() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return now.tv_sec;
}

// Writes a warning that `window` admits at `now`, with the count of the ones
// it held back since the last.
void Warn(SecondWindow& window, int64_t now, const char* text, const char* sender) {
  // A warning that is not admitted returns before TakeRefused, so the count is left for the next
  // one that is written.
  if (!window.Admit(now)) return;
  const int64_t held_back = window.TakeRefused();
  if (held_back == 0) {
    g_warning("%s %s", text, sender != nullptr ? sender : "(no name)");
  } else {
    g_warning("%s %s (%" G_GINT64_FORMAT " more since the last warning)", text,
              sender != nullptr ? sender : "(no name)", static_cast<gint64>(held_back));
  }
}

bool IsTypingMethod(const char* method) {
  return std::strcmp(method, "SimulateKeyClick") == 0 ||
         std::strcmp(method, "SimulateKeyDown") == 0 || std::strcmp(method, "SimulateKeyUp") == 0;
}

}  // namespace

void Service::Start() {
  owner_id_ = g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
                             &Service::OnBusAcquired, &Service::OnNameAcquired,
                             &Service::OnNameLost, this, nullptr);
}

// Also run by the destructor; the zeroed ids and the cleared pointer make a second call harmless.
// The object must be unregistered before the reference to its connection is dropped, and the
// keyboard must still exist for ReleaseAll to write the releases.
void Service::Stop() {
  if (owner_id_ != 0) g_bus_unown_name(owner_id_);
  owner_id_ = 0;
  if (registration_id_ != 0) g_dbus_connection_unregister_object(connection_, registration_id_);
  registration_id_ = 0;
  held_.ReleaseAll();
  g_clear_object(&connection_);
}

// GLib calls this before it requests the name, so the object is already registered when callers
// can first reach it by that name.
void Service::OnBusAcquired(GDBusConnection* connection, const gchar*, gpointer self) {
  static_cast<Service*>(self)->Register(connection);
}

void Service::OnNameAcquired(GDBusConnection*, const gchar* name, gpointer) {
  g_message("Acquired D-Bus name: %s", name);
}

// GLib also calls this when the bus cannot be reached or the name is already taken, so a failed
// start ends here too.
void Service::OnNameLost(GDBusConnection*, const gchar* name, gpointer) {
  Fatal("Lost D-Bus name: %s", name);
}

void Service::Register(GDBusConnection* connection) {
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (info == nullptr) Fatal("Failed to parse introspection XML: %s", error->message);
  // The null entries are the property getter and setter; the interface declares no properties.
  static const GDBusInterfaceVTable vtable = {&Service::OnMethodCall, nullptr, nullptr, {}};
  registration_id_ = g_dbus_connection_register_object(connection, kObjectPath, info->interfaces[0],
                                                       &vtable, this, nullptr, &error);
  // A successful registration keeps its own reference to the interface description, so this one is
  // dropped whether or not it succeeded.
  g_dbus_node_info_unref(info);
  if (registration_id_ == 0) Fatal("Failed to register object: %s", error->message);
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  g_message("Object registered with ID %u", registration_id_);
}

void Service::OnMethodCall(GDBusConnection* connection, const gchar* sender, const gchar*,
                           const gchar*, const gchar* method_name, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self) {
  auto* service = static_cast<Service*>(self);
  if (std::strcmp(method_name, "GetVersion") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "1.0.0"));
    return;
  }
  if (!IsTypingMethod(method_name)) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "Unknown method: %s", method_name);
    return;
  }
  gint32 vk_code = 0;
  const gchar* token = nullptr;
  // "&s" borrows the string from `parameters`: it must not be freed, nor used once a reply has
  // consumed the invocation.
  g_variant_get(parameters, "(i&s)", &vk_code, &token);
  // One clock reading serves the token check, the call limit and the warnings, so they agree on
  // the second.
  const int64_t now = NowSeconds();
  if (!TokenAccepted(service->secret_, token, now)) {
    Warn(service->token_warnings_, now, "Invalid token from", sender);
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_ACCESS_DENIED, "Invalid token");
    return;
  }
  const int linux_code = LinuxKeyCode(vk_code);
  if (linux_code == 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "Invalid VK code: %d", vk_code);
    return;
  }
  GDBusError refused_with = G_DBUS_ERROR_FAILED;
  if (const char* refusal = service->Refusal(sender, method_name, linux_code, now, &refused_with)) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, refused_with, refusal);
    return;
  }
  // A failed write still gets a normal reply, with a nonzero result; D-Bus errors are kept for
  // calls refused before any key is written.
  const int result = service->Type(connection, sender, method_name, linux_code);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", result));
}

// Returns the first reason that applies, as a string literal the caller need not free, and sets
// `code` whenever it does. The chord test looks at the keys of all callers together, so a chord
// spread over two callers is judged as one. A key-up skips that test, because it presses nothing
// and must stay possible while a chord is down.
const char* Service::Refusal(const char* sender, const char* method, int linux_code,
                             int64_t now_seconds, GDBusError* code) {
  const char* refusal = nullptr;
  // Calls with a bad token or an unknown key have already returned, so they do not count here;
  // calls refused by the later tests do.
  if (!calls_.Admit(now_seconds)) {
    *code = G_DBUS_ERROR_LIMITS_EXCEEDED;
    refusal = "Too many calls";
  } else if (held_.HeldByAnother(sender, linux_code)) {
    *code = G_DBUS_ERROR_ACCESS_DENIED;
    refusal = "Key held by another caller";
  } else if (!allow_chords_ && std::strcmp(method, "SimulateKeyUp") != 0 &&
             IsDangerousChord(held_.Down(), linux_code)) {
    *code = G_DBUS_ERROR_ACCESS_DENIED;
    refusal = "Key chord refused";
  }
  if (refusal != nullptr) {
    const std::string text = std::string(refusal) + " from";
    Warn(refusal_warnings_, now_seconds, text.c_str(), sender);
  }
  return refusal;
}

// OnMethodCall lets only the three typing methods through, so what is neither a key-up nor a
// key-down is a click.
int Service::Type(GDBusConnection* connection, const char* sender, const char* method,
                  int linux_code) {
  if (std::strcmp(method, "SimulateKeyUp") == 0) {
    // On failure `held_` is left alone, so a recorded key still counts as down and is released
    // again when its caller vanishes or the service stops.
    if (keyboard_.WriteKey(linux_code, 0) != 0) return -1;
    held_.Released(linux_code);
    return 0;
  }
  const int pressed = keyboard_.WriteKey(linux_code, 1);
  if (std::strcmp(method, "SimulateKeyDown") == 0 || pressed != 0) {
    // Down, or a click whose press may have half reached the device (the
    // click then sends no release).
    held_.Pressed(connection, sender, linux_code);
    return pressed;
  }
  // The press went through but the release failed, so the key may still be down; recording it
  // leaves the release to a later attempt.
  if (keyboard_.WriteKey(linux_code, 0) != 0) {
    held_.Pressed(connection, sender, linux_code);
    return -1;
  }
  // A click also ends an earlier key-down of the same key: after down and then click on Shift,
  // Shift is up and its record must go.
  held_.Released(linux_code);
  return 0;
}

}  // namespace vexa::uinput
