#!/usr/bin/python3
"""Typing Chinese through a real fcitx5, the add-on, the sd-bus panel client,
the panel service started by D-Bus activation and the real pinyin engine.

Run by run_fcitx5_service.sh. Every wait is for an event with a generous
safety net.
"""
import os
import signal
import sys
import time
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fcitx5_client import (CAPS, CLIENT_PANEL, CTRL_IFACE, CTRL_PATH, HYPER, IC,  # noqa: E402
                           KEYS, META, MOD5, SUPER, call, select_vexa, wait_for)


def service_pid():
    r = Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", GLib.Variant("(s)", ("com.vexa.panel",)),
        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    return r.unpack()[0]


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ic = IC("vexa-e2e")
        cls.ic.focus_in()
        select_vexa()

    def setUp(self):
        self.ic.focus_in()
        self.ic.take()

    def typed(self, keys):
        self.ic.take()
        self.ic.type(keys)
        return self.ic

    def test_1_typing_table(self):
        for keys, expected in [("nihao{space}", "你好"), ("nihaoo{BackSpace}{space}", "你好"),
                               ("nihao{Escape}", ""), ("nihao1", "你好")]:
            ic = self.typed(keys)
            wait_for(lambda: ic.commits() == expected or (expected == "" and not ic.commits()),
                     keys)
            self.assertEqual(ic.commits(), expected, keys)

    def test_2_foreign_modifiers_pass(self):
        for state in (SUPER, HYPER, META):
            self.assertFalse(self.ic.press(ord("a"), state))
        self.assertTrue(self.ic.press(ord("a"), MOD5))
        self.ic.type("{Escape}")

    def test_3_commit_stays_with_its_context(self):
        other = IC("vexa-e2e-2")
        self.ic.type("nihao")
        self.ic.press(KEYS["space"])
        other.focus_in()
        wait_for(lambda: self.ic.commits() == "你好", "the commit")
        self.assertEqual(other.commits(), "")

    def test_4_wayland_app_gets_fcitx5_input_panel(self):
        # A Wayland application on a compositor that tells no window
        # position: the composition and candidates go to Fcitx 5's own input
        # panel (read back here as the client-side panel), not to windows
        # placed at a guess; keys and commits are unchanged.
        wl = IC("vexa-e2e-wayland", display="wayland:wayland-0", caps=CAPS | CLIENT_PANEL)
        wl.focus_in()
        select_vexa()
        wl.take()
        wl.type("nihao")
        wait_for(lambda: wl.panel() is not None and "你好" in wl.panel()[1], "the candidates")
        self.assertTrue(wl.panel()[1][0].strip(), wl.panel())
        self.assertEqual(wl.preedit().replace("'", ""), "nihao")
        wl.press(KEYS["space"])
        wait_for(lambda: wl.commits() == "你好", "the commit")
        wait_for(lambda: wl.panel() == ("", []), "the emptied panel")
        self.assertEqual(wl.preedit(), "")
        # Back in an X11 application the panel's own windows serve again and
        # Fcitx 5's panel is left empty.
        self.ic.focus_in()
        select_vexa()
        self.ic.take()
        self.ic.type("nihao")
        self.ic.press(KEYS["space"])
        wait_for(lambda: self.ic.commits() == "你好", "the commit")
        self.assertIsNone(self.ic.panel())

    def test_9_service_away_keys_pass(self):
        os.remove(os.environ["VEXA_TEST_SERVICE_FILE"])
        Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReloadConfig", None, None, Gio.DBusCallFlags.NONE, 5000, None)
        os.kill(service_pid(), signal.SIGKILL)
        for key in "nihao":
            start = time.monotonic()
            self.assertFalse(self.ic.press(ord(key)))
            # No call waits out a D-Bus timeout; the bound is loose so a busy
            # machine does not fail it.
            self.assertLess(time.monotonic() - start, 10.0, key)
        # Fcitx 5 still answers.
        call(CTRL_PATH, CTRL_IFACE, "CurrentInputMethod", None, "(s)")


if __name__ == "__main__":
    unittest.main(verbosity=2)
