#!/usr/bin/python3
"""The module inside a real Fcitx 4 with the scripted panel client (run by
run_fcitx4.sh, frontend.ini from the test's environment): Fcitx 4 unloads
the module while its timeouts are pending, with no sanitizer report; keys
with Super, Hyper or Meta never reach the panel; the panel is set up once,
when Fcitx 4 loads the module (LazyReload=false in frontend.ini) or at the
input method's first use (LazyReload=true, the default).
"""
import os
import time
import unittest

from gi.repository import Gio, GLib

SVC = os.environ.get("FCITX4_SERVICE", "org.fcitx.Fcitx-0")
IM_PATH, IM_IFACE = "/inputmethod", "org.fcitx.Fcitx.InputMethod"
IC_IFACE = "org.fcitx.Fcitx.InputContext"
CAPS = (1 << 0) | (1 << 1) | (1 << 4)
PRESS, RELEASE = 0, 1
SPACE, TAB = 0x20, 0xff09
SUPER = 1 << 6

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
ctx = GLib.MainContext.default()
SCRATCH = os.environ["VEXA_TEST_SCRATCH"]


def call(path, iface, method, args=None, rtype=None):
    r = bus.call_sync(SVC, path, iface, method, args, GLib.VariantType(rtype) if rtype else None,
                      Gio.DBusCallFlags.NO_AUTO_START, 60000, None)
    return r.unpack() if r is not None else None


def wait_for(done, what, limit=120.0):
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() > end:
            raise AssertionError("gave up waiting for " + what)
        ctx.iteration(False)
        time.sleep(0.005)


def panel_log():
    try:
        with open(os.path.join(SCRATCH, "panel", "log")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        # Reaped between the open and the read.
        return False


def fcitx_log():
    with open(os.path.join(SCRATCH, "fcitx4.log"), errors="replace") as f:
        return f.read()


SETUP = "acquire supported_modals"  # the panel's first read when it is set up


class ModuleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Fcitx 4 answers once it runs its loop, its input methods all made.
        call(IM_PATH, IM_IFACE, "GetCurrentIM", None, "(s)")
        cls.at_start = panel_log()
        owner = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetNameOwner", GLib.Variant("(s)", (SVC,)),
                              GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 60000,
                              None).unpack()[0]
        icid = call(IM_PATH, IM_IFACE, "CreateICv3",
                    GLib.Variant("(si)", ("vexa-test", os.getpid())), "(ibuuuu)")[0]
        cls.path = f"/inputcontext_{icid}"
        cls.signals = []
        bus.signal_subscribe(owner, IC_IFACE, None, cls.path, None, Gio.DBusSignalFlags.NONE,
                             lambda c, s, p, i, n, a: cls.signals.append((n, a.unpack())))
        call(cls.path, IC_IFACE, "SetCapacity", GLib.Variant("(u)", (CAPS,)))
        call(cls.path, IC_IFACE, "FocusIn")
        call(cls.path, IC_IFACE, "EnableIC")
        call(IM_PATH, IM_IFACE, "SetCurrentIM", GLib.Variant("(s)", ("vexa",)))
        wait_for(lambda: call(IM_PATH, IM_IFACE, "GetCurrentIM", None, "(s)")[0] == "vexa",
                 "the input method")

    def key(self, sym, kind, state=0):
        return call(self.path, IC_IFACE, "ProcessKeyEvent",
                    GLib.Variant("(uuuiu)", (sym, 0, state, kind, 0)), "(i)")[0]

    def test_0_panel_set_up_once(self):
        lazy = "LazyReload=false" not in os.environ.get("VEXA_TEST_FRONTEND_INI", "")
        self.assertEqual(self.at_start.count(SETUP), 0 if lazy else 1)
        for ch in "nihao ":
            self.key(ord(ch), PRESS)
            self.key(ord(ch), RELEASE)
        wait_for(lambda: "你好" in [a[0] for n, a in self.signals if n == "CommitString"],
                 "the commit")
        self.assertEqual(panel_log().count(SETUP), 1)

    def test_1_foreign_modifiers_pass(self):
        before = len(panel_log())
        for sym in (ord("a"), ord("q")):
            self.assertEqual(self.key(sym, PRESS, SUPER), 0)
            self.key(sym, RELEASE, SUPER)
        self.assertEqual([l for l in panel_log()[before:] if l.startswith("key_")], [])

    def test_9_unload_with_timeouts_pending(self):
        # "tabtest" commits "x<Tab>y": the tab goes out as a simulated key,
        # which arms the flush; its release arms the flush after a release;
        # closing the context arms the hide step. All last far longer than
        # the test (frontend.ini), so Fcitx 4 unloads the module with them
        # pending.
        for ch in "tabtest":
            self.key(ord(ch), PRESS)
            self.key(ord(ch), RELEASE)
        self.key(SPACE, PRESS)
        wait_for(lambda: "click 9" in panel_log(), "the simulated tab")
        self.key(SPACE, RELEASE)
        self.key(TAB, PRESS)
        self.key(TAB, RELEASE)
        call(self.path, IC_IFACE, "CloseIC")
        call(IM_PATH, IM_IFACE, "Exit")
        fcitx = int(os.environ["FCITX4_PID"])
        wait_for(lambda: not alive(fcitx), "Fcitx 4 to exit")
        log = fcitx_log()
        self.assertNotIn("AddressSanitizer", log)
        self.assertNotIn("runtime error", log)
        self.assertIn("Receive message ask for quit", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
