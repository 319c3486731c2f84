#!/usr/bin/python3
"""The user drags the status bar and the soft keyboard with the mouse (XTEST
through xdotool: press on the window's background, move, release); they stay
where they were dropped, also after the panel service and then Fcitx 5
restart. Through a real fcitx5, the add-on with the installed multi-monitor
module, and the panel service started by D-Bus activation, with its windows
on a private Xvfb (at the desktop scale of the run's display).

Run by run_fcitx5_service.sh with VEXA_TEST_X_DISPLAY set. Every wait is for
an event with a generous safety net.
"""
import os
import signal
import subprocess
import sys
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from panel_calls import PanelCalls, window_rect  # noqa: E402
from fcitx5_client import (CTRL_IFACE, CTRL_PATH, IC, IC_IFACE, call, select_vexa,  # noqa: E402
                           wait_for)

PANEL = "com.vexa.panel"
# Qt may round a place by a pixel when it scales the windows itself.
SLACK = 2


def bus_call(method, args=None, rtype=None):
    r = Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        GLib.VariantType(rtype) if rtype else None, Gio.DBusCallFlags.NONE, 5000, None)
    return r.unpack() if r is not None else None


def has_owner(name):
    return bus_call("NameHasOwner", GLib.Variant("(s)", (name,)), "(b)")[0]


def panel_call(method, args):
    Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
        PANEL, "/com/vexa/panel", PANEL, method, args, GLib.VariantType("(i)"),
        Gio.DBusCallFlags.NO_AUTO_START, 5000, None)


def ready_count():
    with open("fcitx5.log", errors="replace") as f:
        return f.read().count("vexa: the panel service is ready")


def drag(x, y, dx, dy):
    """Presses the left button at (x, y), moves the pointer by (dx, dy) with
    the button held, in two steps, and releases it there."""
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "mousedown", "1",
                    "mousemove", str(x + dx // 2), str(y + dy // 2),
                    "mousemove", str(x + dx), str(y + dy), "mouseup", "1"], check=True)


def screen_size():
    out = subprocess.run(["xdpyinfo"], check=True, capture_output=True, text=True).stdout
    dimensions = next(line for line in out.splitlines() if "dimensions:" in line)
    w, h = dimensions.split()[1].split("x")
    return int(w), int(h)


def shot(name):
    """The X screen as a person sees it, into the test's folder."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(
        name, "png", [], [])


def near(a, b):
    return a is not None and all(abs(p - q) <= SLACK for p, q in zip(a, b))


class DragTest(unittest.TestCase):
    def rect(self, name):
        try:
            r = window_rect(self.uid, name)
        except GLib.Error:  # the service is (re)starting
            return None
        return r if r[2] > 0 and r[3] > 0 else None

    def place(self, name):
        r = self.rect(name)
        return r[:2] if r else None

    def wait_place(self, name, where, what):
        wait_for(lambda: near(self.place(name), where),
                 lambda: f"{what}: {name} at {where}, not {self.rect(name)}")

    def drag_window(self, name, delta):
        """Drags the window by its background near its left edge; answers
        where it went."""
        x, y, w, h = self.rect(name)
        drag(x + 3, y + h // 2, *delta)
        # Dropped partly off the screen, it comes back inside.
        sw, sh = screen_size()
        to = (max(0, min(x + delta[0], sw - w)), max(0, min(y + delta[1], sh - h)))
        self.wait_place(name, to, "dropped")
        return to

    def start_fcitx5(self):
        log = open("fcitx5.log", "a")
        self.addCleanup(log.close)
        self.fcitx5 = subprocess.Popen(
            ["fcitx5", "--disable=all", "--enable=" + os.environ["FCITX5_ADDONS"]],
            stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_fcitx5)
        wait_for(lambda: has_owner("org.fcitx.Fcitx5"), "Fcitx 5 to start again")

    def stop_fcitx5(self):
        if self.fcitx5.poll() is None:
            self.fcitx5.send_signal(signal.SIGTERM)
            self.fcitx5.wait()

    def use(self, program):
        """A focused input context on vexa, with the status bar shown."""
        self.assertEqual(os.environ.get("QT_QPA_PLATFORM"), "xcb")
        calls = PanelCalls()
        self.addCleanup(calls.close)
        ic = IC(program)
        ic.focus_in()
        select_vexa()
        ic.type("a{Escape}")
        wait_for(lambda: len(calls.uids) == 1, "the identity in a call")
        self.uid = next(iter(calls.uids))
        # At its default place: its bottom right 384 x 128 pixels inside the
        # screen's.
        w, h = screen_size()

        def corner():
            r = self.rect("status")
            return (r[0] + r[2], r[1] + r[3]) if r else None

        wait_for(lambda: near(corner(), (w - 384, h - 128)),
                 lambda: f"the bar at its default place: {self.rect('status')}")
        return ic

    def test_candidates_stay_off_the_bar(self):
        ic = self.use("vexa-apart")
        # Typing near the bottom right, on a line that reaches down to the
        # screen's bottom: no room below it, and above it lies the bar.
        bar = self.rect("status")
        top = bar[1] + bar[3] // 2
        cursor = (bar[0] + 10, top, 2, screen_size()[1] - top - 2)
        call(ic.path, IC_IFACE, "SetCursorRect", GLib.Variant("(iiii)", cursor))
        ic.type("nihao")

        def placed_apart():
            c, s = self.rect("composition"), self.rect("status")
            if c is None or s is None:
                return False
            # At the cursor: above it (there is no room below), not left of it
            # by more than its width; and off the bar.
            at_cursor = c[0] >= cursor[0] - c[2] and c[1] + c[3] <= cursor[1]
            return at_cursor and (c[0] + c[2] <= s[0] or s[0] + s[2] <= c[0] or
                                  c[1] + c[3] <= s[1] or s[1] + s[3] <= c[1])

        wait_for(placed_apart, lambda: f"candidates {self.rect('composition')} at the cursor "
                                       f"{cursor}, apart from the bar {self.rect('status')}")
        shot("apart.png")
        ic.type("{Escape}")

    def test_dragged_windows_stay_where_dropped(self):
        ic = self.use("vexa-drag")

        # The soft keyboard, shown where the test puts it.
        panel_call("Move", GLib.Variant("(ssii)", (self.uid, "softkeyboard", 100, 120)))
        panel_call("Show", GLib.Variant("(ss)", (self.uid, "softkeyboard")))
        wait_for(lambda: self.rect("softkeyboard") is not None, "the keyboard shown")
        # As wide as the screen at scale 2: kept inside it.
        width = self.rect("softkeyboard")[2]
        self.wait_place("softkeyboard", (min(100, screen_size()[0] - width), 120), "shown")

        # The bar at its default place, the bottom right; dragged up left.
        bar = self.drag_window("status", (-640, -320))
        keyboard = self.drag_window("softkeyboard", (300, 200))
        shot("dragged.png")
        # Typing moves neither.
        ic.type("nihao{space}")
        wait_for(lambda: ic.commits() == "你好", lambda: f"你好, not {ic.commits()!r}")
        self.assertTrue(near(self.place("status"), bar), self.rect("status"))
        self.assertTrue(near(self.place("softkeyboard"), keyboard), self.rect("softkeyboard"))

        # The panel service restarts: the next key brings the windows back.
        pid = bus_call("GetConnectionUnixProcessID", GLib.Variant("(s)", (PANEL,)), "(u)")[0]
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not has_owner(PANEL), "the service to end")
        ic.type("{Escape}")
        wait_for(lambda: ready_count() == 2, "the service to answer again")
        self.wait_place("status", bar, "after the service's restart")
        self.wait_place("softkeyboard", keyboard, "after the service's restart")

        # Fcitx 5 restarts (the service stays): so do they.
        call(CTRL_PATH, CTRL_IFACE, "Exit")
        wait_for(lambda: not has_owner("org.fcitx.Fcitx5"), "Fcitx 5 to exit")
        self.start_fcitx5()
        ic = IC("vexa-drag-again")
        ic.focus_in()
        select_vexa()
        ic.type("a{Escape}")
        self.wait_place("status", bar, "after the restart of Fcitx 5")
        self.wait_place("softkeyboard", keyboard, "after the restart of Fcitx 5")
        shot("after_restarts.png")


if __name__ == "__main__":
    unittest.main(verbosity=2)
