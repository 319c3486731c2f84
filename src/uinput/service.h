// The service "com.vexa.uinput" on the system bus: owns the name, serves
// GetVersion, SimulateKeyClick, SimulateKeyDown and SimulateKeyUp at
// "/com/vexa/uinput", and types through the virtual keyboard.
//
// Thread safety: none; every call runs on the main loop's thread.
#pragma once

#include <gio/gio.h>

#include <string>

#include "device.h"
#include "held_keys.h"

namespace vexa::uinput {

inline constexpr char kBusName[] = "com.vexa.uinput";
inline constexpr char kObjectPath[] = "/com/vexa/uinput";

class Service {
 public:
  Service(VirtualKeyboard& keyboard, std::string secret)
      : keyboard_(keyboard), held_(keyboard), secret_(std::move(secret)) {}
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
  // The reply of a typing call whose token and code were accepted.
  int Type(GDBusConnection* connection, const char* sender, const char* method, int linux_code);

  VirtualKeyboard& keyboard_;
  HeldKeys held_;
  const std::string secret_;
  guint owner_id_ = 0;
  guint registration_id_ = 0;
  GDBusConnection* connection_ = nullptr;  // owned while the object is registered
};

}  // namespace vexa::uinput
