"""What goes to the panel service on the bus, as a monitor sees it, and the
place of its windows: for the end-to-end tests of the front-ends."""
from gi.repository import Gio, GLib

PANEL = "com.vexa.panel"


class PanelCalls:
    """Method calls to the panel service as a monitor of the bus sees them:
    (method, second argument) pairs."""

    def __init__(self):
        self.calls = []
        self.uids = set()  # the identities the calls name
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        self.connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.connection.add_filter(self._seen)
        self.connection.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
            "BecomeMonitor", GLib.Variant("(asu)", ([f"type='method_call',interface='{PANEL}'"], 0)),
            None, Gio.DBusCallFlags.NONE, 5000, None)

    def _seen(self, _connection, message, _incoming):
        if message.get_message_type() == Gio.DBusMessageType.METHOD_CALL and \
                message.get_interface() == PANEL:
            body = message.get_body()
            args = body.unpack() if body is not None else ()
            self.calls.append((message.get_member(), args[1] if len(args) > 1 else None))
            if args:
                self.uids.add(args[0])
            return None  # seen, not to be answered
        return message

    def count(self, method, argument=None):
        return sum(1 for m, a in self.calls if m == method and argument in (None, a))

    def close(self):
        self.connection.close_sync(None)


def window_rect(uid, name):
    """(x, y, width, height) of a window of the panel service."""
    r = Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
        PANEL, "/com/vexa/panel", PANEL, "AcquireWindowRect", GLib.Variant("(ss)", (uid, name)),
        GLib.VariantType("(iiiii)"), Gio.DBusCallFlags.NO_AUTO_START, 5000, None).unpack()
    return r[:4]
