// libdbus holders and the session-bus connection of the hotkey library.
#pragma once

#include <dbus/dbus.h>

#include <memory>

namespace vexa::helper::bus {

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection to the session bus named by DBUS_SESSION_BUS_ADDRESS,
// read on every call (libdbus' own lookup keeps the first address it saw).
// Never ends the process when the bus goes. Null with `error` set on failure.
DBusConnection* open_session(DBusError* error);
// Closes and releases a connection of open_session.
void close_session(DBusConnection* connection);

// Writes to `fd` (an eventfd) whenever messages are queued on the connection,
// whichever thread read them, so a thread that polls the connection's
// descriptor and `fd` never sleeps on a queued message.
void wake_on_queued(DBusConnection* connection, int fd);

}  // namespace vexa::helper::bus
