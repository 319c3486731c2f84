#!/usr/bin/python3
"""Typing Chinese through a real fcitx5, the add-on, the sd-bus panel client,
the panel service started by D-Bus activation and the real pinyin engine.

Run by run_fcitx5_service.sh. Every wait is for an event with a generous
safety net.
"""
import os
import signal
import subprocess
import time
import unittest

from gi.repository import Gio, GLib

SVC, IM_PATH = "org.fcitx.Fcitx5", "/org/freedesktop/portal/inputmethod"
IM_IFACE, IC_IFACE = "org.fcitx.Fcitx.InputMethod1", "org.fcitx.Fcitx.InputContext1"
CTRL_PATH, CTRL_IFACE = "/controller", "org.fcitx.Fcitx.Controller1"
CAPS = (1 << 1) | (1 << 4)
KEYS = {"space": 0x20, "Escape": 0xff1b, "BackSpace": 0xff08}
SUPER, HYPER, META, MOD5 = 1 << 6, 1 << 5, 1 << 28, 1 << 7
IM = "vexa-pinyin"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
ctx = GLib.MainContext.default()


def call(path, iface, method, args=None, rtype=None, timeout=20000):
    r = bus.call_sync(SVC, path, iface, method, args, GLib.VariantType(rtype) if rtype else None,
                      Gio.DBusCallFlags.NONE, timeout, None)
    return r.unpack() if r is not None else None


def wait_for(done, what, limit=30.0):
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() > end:
            raise AssertionError("gave up waiting for " + what)
        ctx.iteration(False)
        time.sleep(0.002)


class IC:
    def __init__(self, program):
        self.path, _ = call(IM_PATH, IM_IFACE, "CreateInputContext",
                            GLib.Variant("(a(ss))", ([("program", program)],)), "(oay)")
        self.signals = []
        bus.signal_subscribe(SVC, IC_IFACE, None, self.path, None, Gio.DBusSignalFlags.NONE,
                             lambda c, s, p, i, n, a: self.signals.append((n, a.unpack())))
        call(self.path, IC_IFACE, "SetCapability", GLib.Variant("(t)", (CAPS,)))

    def focus_in(self):
        call(self.path, IC_IFACE, "FocusIn")

    def press(self, sym, state=0):
        h = call(self.path, IC_IFACE, "ProcessKeyEvent",
                 GLib.Variant("(uuubu)", (sym, 0, state, False, 0)), "(b)")[0]
        call(self.path, IC_IFACE, "ProcessKeyEvent",
             GLib.Variant("(uuubu)", (sym, 0, state, True, 0)), "(b)")
        return h

    def type(self, text):
        i = 0
        while i < len(text):
            if text[i] == "{":
                end = text.index("}", i)
                self.press(KEYS[text[i + 1:end]])
                i = end + 1
            else:
                self.press(ord(text[i]))
                i += 1

    def commits(self):
        return "".join(a[0] for n, a in self.signals if n == "CommitString")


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
        call(CTRL_PATH, CTRL_IFACE, "SetCurrentIM", GLib.Variant("(s)", (IM,)))
        wait_for(lambda: call(CTRL_PATH, CTRL_IFACE, "CurrentInputMethod", None, "(s)")[0] == IM,
                 "the input method")

    def setUp(self):
        self.ic.focus_in()
        self.ic.signals = []

    def typed(self, keys):
        self.ic.signals = []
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
            self.assertLess(time.monotonic() - start, 3.0, key)
        # Fcitx 5 still answers.
        call(CTRL_PATH, CTRL_IFACE, "CurrentInputMethod", None, "(s)")


if __name__ == "__main__":
    unittest.main(verbosity=2)
