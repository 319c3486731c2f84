// Sends a key by hand.
#include <dbus/dbus.h>

// Builds the KeyDown method call and sends it through libdbus directly, not through CPanelCaller.
void Send(DBusConnection* connection) {
  DBusMessage* m = dbus_message_new_method_call("com.vexa.panel", "/com/vexa/panel",
                                                "com.vexa.panel", "KeyDown");
  (void)dbus_connection_send_with_reply(connection, m, nullptr, 500);
}
