// The service "com.vexa.uinput" on the system bus: owns the name, serves
// GetVersion, SimulateKeyClick, SimulateKeyDown and SimulateKeyUp at
// "/com/vexa/uinput", and types through the virtual keyboard.
//
// Thread safety: none; every call runs on the main loop's thread.
#pragma once

#include <gio/gio.h>

#include <string>

#include "call_limits.h"
#include "device.h"
#include "held_keys.h"

namespace vexa::uinput {

inline constexpr char kBusName[] = "com.vexa.uinput";
inline constexpr char kObjectPath[] = "/com/vexa/uinput";

class Service {
 public:
  // `allow_chords`: type Control+Alt+Delete and its kin when asked to
  // (see IsDangerousChord()); off unless the setting turns it on.
  Service(VirtualKeyboard& keyboard, std::string secret, bool allow_chords = false)
      : keyboard_(keyboard),
        held_(keyboard),
        secret_(std::move(secret)),
        allow_chords_(allow_chords) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() { Stop(); }

  // Starts owning the name on the system bus; the object is registered when
  // the connection is acquired. A lost name is fatal.
  void Start();
  // Stops owning the name, unregisters the object and releases every held key.
  void Stop();

 private:
  static void OnBusAcquired(GDBusConnection* connection, const gchar* name, gpointer self);
  static void OnNameAcquired(GDBusConnection* connection, const gchar* name, gpointer self);
  static void OnNameLost(GDBusConnection* connection, const gchar* name, gpointer self);
  static void OnMethodCall(GDBusConnection* connection, const gchar* sender,
                           const gchar* object_path, const gchar* interface_name,
                           const gchar* method_name, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);

  void Register(GDBusConnection* connection);
  // The refusal of a typing call with an accepted token and code at
  // `now_seconds` (GDBus error code and message), or nullptr when it may type.
  const char* Refusal(const char* sender, const char* method, int linux_code, int64_t now_seconds,
                      GDBusError* code);
  // The reply of a typing call whose token and code were accepted.
  int Type(GDBusConnection* connection, const char* sender, const char* method, int linux_code);

  VirtualKeyboard& keyboard_;
  HeldKeys held_;
  const std::string secret_;
  const bool allow_chords_;
  SecondWindow calls_{kCallsPerSecond};
  SecondWindow token_warnings_{kWarningsPerSecond};
  SecondWindow refusal_warnings_{kWarningsPerSecond};
  guint owner_id_ = 0;
  guint registration_id_ = 0;
  GDBusConnection* connection_ = nullptr;  // owned while the object is registered
};

}  // namespace vexa::uinput
