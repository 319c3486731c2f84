#!/usr/bin/python3
"""A small Fcitx 5 D-Bus client for the end-to-end tests and the "Try"
block of docs/development.md: input contexts, key presses and the signals they bring back.

As a program it types key scripts into a new input context of the Fcitx 5
on the session bus and prints what each one commits:
    fcitx5_client.py [--im NAME] SCRIPT...    e.g. "nihao{space}"
(NAME defaults to vexa-pinyin; tests/common/key_script.py reads the scripts).
It exits with 1 when a script commits nothing.

Every wait is for an event (a signal, a line in a file) with a generous
safety net; nothing depends on how fast the machine is.
"""
import argparse
import os
import sys
import time
import unittest

from gi.repository import Gio, GLib

sys.dont_write_bytecode = True  # run from a source tree: leave no __pycache__ in it
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from key_script import KEY_NAMES, key_symbols, paced  # noqa: E402

SVC, IM_PATH = "org.fcitx.Fcitx5", "/org/freedesktop/portal/inputmethod"
IM_IFACE, IC_IFACE = "org.fcitx.Fcitx.InputMethod1", "org.fcitx.Fcitx.InputContext1"
CTRL_PATH, CTRL_IFACE = "/controller", "org.fcitx.Fcitx.Controller1"
CAPS = (1 << 1) | (1 << 4)  # preedit, formatted preedit
CLIENT_PANEL = 1 << 39  # the client draws Fcitx 5's input panel (UpdateClientSideUI)
KEYS = KEY_NAMES
SHIFT, SUPER, HYPER, MOD5 = 1, 1 << 6, 1 << 5, 1 << 7
SUPER2, HYPER2, META = 1 << 26, 1 << 27, 1 << 28
IM = "vexa-pinyin"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
ctx = GLib.MainContext.default()


def call(path, iface, method, args=None, rtype=None, timeout=20000):
    r = bus.call_sync(SVC, path, iface, method, args, GLib.VariantType(rtype) if rtype else None,
                      Gio.DBusCallFlags.NONE, timeout, None)
    return r.unpack() if r is not None else None


def wait_for(done, what, limit=30.0):
    """Runs the bus until done() holds; fails after the safety net."""
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() > end:
            raise AssertionError("gave up waiting for " + (what() if callable(what) else what))
        ctx.iteration(False)
        time.sleep(0.002)


def select_vexa(im=IM):
    """Makes vexa the current input method and waits until Fcitx 5 says so."""
    call(CTRL_PATH, CTRL_IFACE, "SetCurrentIM", GLib.Variant("(s)", (im,)))
    wait_for(lambda: call(CTRL_PATH, CTRL_IFACE, "CurrentInputMethod", None, "(s)")[0] == im,
             "the input method")


class IC:
    def __init__(self, program, caps=CAPS):
        self.path, _ = call(IM_PATH, IM_IFACE, "CreateInputContext",
                            GLib.Variant("(a(ss))", ([("program", program)],)), "(oay)")
        self.signals = []
        bus.signal_subscribe(SVC, IC_IFACE, None, self.path, None, Gio.DBusSignalFlags.NONE,
                             lambda c, s, p, i, name, params: self.signals.append((name, params.unpack())))
        call(self.path, IC_IFACE, "SetCapability", GLib.Variant("(t)", (caps,)))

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

    def type(self, text, gap=0.0):
        """Presses each character; "{name}" presses the key KEYS names. With a
        gap (seconds), a key is pressed at most every gap, as a fast typist's
        keys come (12 ms a key)."""
        for sym in paced(key_symbols(text, KEYS), gap):
            self.press(sym)

    def panel(self):
        """The last input panel Fcitx 5 sent: (preedit text, [candidates]), or None."""
        shown = [a for n, a in self.signals if n == "UpdateClientSideUI"]
        if not shown:
            return None
        preedit, _cursor, _aux_up, _aux_down, candidates = shown[-1][:5]
        return "".join(t for t, _ in preedit), [text for _label, text in candidates]

    def preedit(self):
        """The last client preedit Fcitx 5 sent."""
        shown = [a for n, a in self.signals if n == "UpdateFormattedPreedit"]
        return "".join(t for t, _ in shown[-1][0]) if shown else ""

    def commits(self):
        return "".join(a[0] for n, a in self.signals if n == "CommitString")

    def take(self):
        self.signals = []


class TypingCase(unittest.TestCase):
    """Tests typing into one input context of vexa, focused and emptied
    before each test. prepare() runs first: settings the add-on or the panel
    service reads at the first activation."""

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.prepare()
        cls.ic = IC("vexa-e2e")
        cls.ic.focus_in()
        select_vexa()

    def setUp(self):
        self.ic.focus_in()
        self.ic.take()

    def typed(self, keys, gap=0.0):
        self.ic.take()
        self.ic.type(keys, gap)
        return self.ic


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Types key scripts into Fcitx 5 and prints what each commits.")
    parser.add_argument("--im", default=IM, help="input method (default %(default)s)")
    parser.add_argument("scripts", nargs="+", metavar="SCRIPT", help='e.g. "nihao{space}"')
    args = parser.parse_args(argv)
    ic = IC("fcitx5_client")
    ic.focus_in()
    select_vexa(args.im)
    failed = 0
    for script in args.scripts:
        ic.take()
        ic.type(script)
        try:
            wait_for(ic.commits, "a commit of " + script)
        except AssertionError:
            failed += 1
        print(script + "\t" + ic.commits(), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
