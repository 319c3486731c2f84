#!/usr/bin/python3
"""The Fcitx 5 add-on inside a real fcitx5 (private session bus, no display),
with the scripted panel client standing in for the panel service.

Run by run_fcitx5.sh, which starts fcitx5 and sets VEXA_SCRIPTED_PANEL_DIR.
Every wait is for an event (a signal, a line in a file) with a generous
safety net; nothing depends on how fast the machine is.
"""
import os
import sys
import time
import unittest

from gi.repository import Gio, GLib

SVC, IM_PATH = "org.fcitx.Fcitx5", "/org/freedesktop/portal/inputmethod"
IM_IFACE, IC_IFACE = "org.fcitx.Fcitx.InputMethod1", "org.fcitx.Fcitx.InputContext1"
CTRL_PATH, CTRL_IFACE = "/controller", "org.fcitx.Fcitx.Controller1"
CAPS = (1 << 1) | (1 << 4)  # preedit, formatted preedit
KEYS = {"space": 0x20, "Escape": 0xff1b, "BackSpace": 0xff08, "Tab": 0xff09}
SHIFT, SUPER, HYPER, MOD5 = 1, 1 << 6, 1 << 5, 1 << 7
SUPER2, HYPER2, META = 1 << 26, 1 << 27, 1 << 28
PANEL_DIR = os.environ["VEXA_SCRIPTED_PANEL_DIR"]
IM = "vexa-pinyin"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
ctx = GLib.MainContext.default()


def call(path, iface, method, args=None, rtype=None):
    r = bus.call_sync(SVC, path, iface, method, args, GLib.VariantType(rtype) if rtype else None,
                      Gio.DBusCallFlags.NONE, 10000, None)
    return r.unpack() if r is not None else None


def wait_for(done, what, limit=20.0):
    """Runs the bus until done() holds; fails after the safety net."""
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() > end:
            raise AssertionError("gave up waiting for " + what)
        ctx.iteration(False)
        time.sleep(0.002)


def read(name):
    try:
        with open(os.path.join(PANEL_DIR, name), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def window(name):
    for line in read("windows").splitlines():
        n, state = line.split()
        if n == name:
            return state
    return "hidden"


class IC:
    def __init__(self, program):
        self.path, _ = call(IM_PATH, IM_IFACE, "CreateInputContext",
                            GLib.Variant("(a(ss))", ([("program", program)],)), "(oay)")
        self.signals = []
        bus.signal_subscribe(SVC, IC_IFACE, None, self.path, None, Gio.DBusSignalFlags.NONE,
                             lambda c, s, p, i, name, params: self.signals.append((name, params.unpack())))
        call(self.path, IC_IFACE, "SetCapability", GLib.Variant("(t)", (CAPS,)))

    def focus_in(self):
        call(self.path, IC_IFACE, "FocusIn")

    def focus_out(self):
        call(self.path, IC_IFACE, "FocusOut")

    def press(self, sym, state=0, release=True):
        handled = call(self.path, IC_IFACE, "ProcessKeyEvent",
                       GLib.Variant("(uuubu)", (sym, 0, state, False, 0)), "(b)")[0]
        if release:
            self.release(sym, state)
        return handled

    def release(self, sym, state=0):
        return call(self.path, IC_IFACE, "ProcessKeyEvent",
                    GLib.Variant("(uuubu)", (sym, 0, state, True, 0)), "(b)")[0]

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
        out = "".join(a[0] for n, a in self.signals if n == "CommitString")
        return out

    def take(self):
        self.signals = []


class AddonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ic = IC("vexa-test-1")
        cls.ic.focus_in()
        call(CTRL_PATH, CTRL_IFACE, "SetCurrentIM", GLib.Variant("(s)", (IM,)))
        wait_for(lambda: call(CTRL_PATH, CTRL_IFACE, "CurrentInputMethod", None, "(s)")[0] == IM,
                 "the input method")

    def setUp(self):
        self.ic.focus_in()
        self.ic.take()

    def test_typing_table(self):
        cases = [("nihao{space}", "你好"), ("nihaoo{BackSpace}{space}", "你好"),
                 ("zhongguo{Escape}", ""), ("nihao2", "你好2"), ("zhongguo1", "中国")]
        for keys, expected in cases:
            self.ic.take()
            self.ic.type(keys)
            self.ic.press(ord("z"))  # a marker: its preedit arrives after every commit above
            wait_for(lambda: any(n == "UpdateFormattedPreedit" and a[0] and a[0][0][0].endswith("z")
                                 for n, a in self.ic.signals), "the marker")
            self.assertEqual(self.ic.commits(), expected, keys)
            self.ic.type("{Escape}")

    def test_formatted_preedit(self):
        self.ic.type("ni")
        wait_for(lambda: any(n == "UpdateFormattedPreedit" and a[0] and a[0][0][0] == "ni"
                             for n, a in self.ic.signals), "the preedit")
        self.ic.type("{Escape}")

    def test_super_hyper_meta_go_to_the_application(self):
        for state in (SUPER, SUPER2, HYPER, HYPER2, META, SUPER | SHIFT):
            self.assertFalse(self.ic.press(ord("a"), state), hex(state))
        self.assertTrue(self.ic.press(ord("a"), MOD5))  # AltGr letters still reach the panel
        self.ic.type("{Escape}")

    def test_commit_goes_to_the_typing_context(self):
        other = IC("vexa-test-2")
        self.ic.type("nihao")
        self.ic.press(KEYS["space"])
        other.focus_in()
        wait_for(lambda: self.ic.commits() == "你好", "the commit")
        other.focus_out()
        self.assertEqual(other.commits(), "")

    def test_focus_burst_ends_hidden(self):
        wait_for(lambda: window("status") == "shown", "the status window")
        self.ic.focus_out()
        self.ic.focus_in()
        self.ic.focus_out()
        wait_for(lambda: window("status") == "hidden" and window("composition") == "hidden",
                 "the windows to hide")
        self.ic.focus_in()
        wait_for(lambda: window("status") == "shown", "the status window again")


if __name__ == "__main__":
    unittest.main(verbosity=2)
