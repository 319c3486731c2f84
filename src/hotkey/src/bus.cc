/*
 * Opens private connections to the session bus and ties their message queue to an eventfd. Whoever
 * calls open_session owns the connection and must end it with close_session, since libdbus wants a
 * private connection closed before its last reference goes.
 */
#include "bus.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace vexa::helper::bus {
namespace {

void on_dispatch_status(DBusConnection*, DBusDispatchStatus status, void* data) {
  if (status != DBUS_DISPATCH_DATA_REMAINS) return;
  // The descriptor travels in the data pointer itself, so there is nothing to allocate or free.
  uint64_t one = 1;
  (void)!write(static_cast<int>(reinterpret_cast<intptr_t>(data)), &one, sizeof one);
}

}  // namespace

DBusConnection* open_session(DBusError* error) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  DBusConnection* c = nullptr;
  if (address == nullptr || *address == '\0') {
    c = dbus_bus_get_private(DBUS_BUS_SESSION, error);
  } else {
    c = dbus_connection_open_private(address, error);
    if (c != nullptr && !dbus_bus_register(c, error)) {
      close_session(c);
      c = nullptr;
    }
  }
  if (c != nullptr) dbus_connection_set_exit_on_disconnect(c, FALSE);
  return c;
}

void close_session(DBusConnection* connection) {
  if (connection == nullptr) return;
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

void wake_on_queued(DBusConnection* connection, int fd) {
  dbus_connection_set_dispatch_status_function(
      connection, on_dispatch_status, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), nullptr);
}

}  // namespace vexa::helper::bus
