#!/usr/bin/python3
"""An asynchronous client of Fcitx 4's D-Bus front-end, as Fcitx 4's GTK
module is: each key press and release goes to the input context without
waiting for the answer to the one before; a key the input method did not
take is applied by the application when its answer arrives, and commits
and keys given back (ForwardKey) are applied as their signals arrive, all
in the order they reach the client. A key that overtakes another, or one
taken and then lost, shows in the text.

As a program (inside a session bus where Fcitx 4 owns FCITX4_SERVICE):
    fcitx4_async.py [--im NAME] [--gap MS] [--rounds N] KEYS EXPECTED
types KEYS N times into a new input context and prints each round's text
beside EXPECTED; the exit status is the number of wrong rounds (at most
100). KEYS: letters as typed, "{name}" a named key (space, Return, Escape,
BackSpace, Tab, Shift_L, Shift_R, Control_L, Control_R, equal, minus), "{ctrl+space}"
Control held around a space.
"""
import argparse
import os
import re
import sys
import time

from gi.repository import Gio, GLib

SERVICE = os.environ.get("FCITX4_SERVICE", "org.fcitx.Fcitx-0")
IM_PATH, IM_IFACE = "/inputmethod", "org.fcitx.Fcitx.InputMethod"
IC_IFACE = "org.fcitx.Fcitx.InputContext"
# Client-side UI, preedit, formatted preedit (Fcitx 4's capacity flags).
CAPACITY = (1 << 0) | (1 << 1) | (1 << 4)
PRESS, RELEASE = 0, 1
SHIFT, CONTROL = 1 << 0, 1 << 2
NAMES = {"space": 0x20, "Escape": 0xff1b, "BackSpace": 0xff08, "Tab": 0xff09,
         "Return": 0xff0d, "Shift_L": 0xffe1, "Shift_R": 0xffe2, "Control_L": 0xffe3,
         "Control_R": 0xffe4, "equal": 0x3d, "minus": 0x2d}
# The state bit a modifier key's own release carries.
MODIFIER_BIT = {0xffe1: SHIFT, 0xffe2: SHIFT, 0xffe3: CONTROL, 0xffe4: CONTROL}
# Key events on their way at most: fewer than the bus lets one connection
# have pending (a typist on a slow machine waits for the input method too).
MAX_WAITING = 32
CALL_TIMEOUT_MS = 60000

ctx = GLib.MainContext.default()


def _sync(bus, path, iface, method, args=None, reply=None):
    r = bus.call_sync(SERVICE, path, iface, method, args,
                      GLib.VariantType(reply) if reply else None,
                      Gio.DBusCallFlags.NO_AUTO_START, CALL_TIMEOUT_MS, None)
    return r.unpack() if r is not None else None


def key_events(script):
    """The (symbol, state, release) events of a key script, key by key: one
    list per key as it is typed (a chord is one key)."""
    for token in re.findall(r"\{[^}]+\}|.", script):
        if not token.startswith("{"):
            sym = ord(token)
            yield [(sym, 0, False), (sym, 0, True)]
            continue
        name = token[1:-1]
        if name == "ctrl+space":
            ctrl, space = NAMES["Control_L"], NAMES["space"]
            yield [(ctrl, 0, False), (space, CONTROL, False), (space, CONTROL, True),
                   (ctrl, CONTROL, True)]
            continue
        sym = NAMES[name]
        yield [(sym, 0, False), (sym, MODIFIER_BIT.get(sym, 0), True)]


class Fcitx4Client:
    """One input context of Fcitx 4, focused and enabled, with the text and
    preedit its application shows."""

    def __init__(self, bus=None, program="vexa-typing"):
        self.bus = bus or Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.text = ""
        self.preedit = ""
        self.waiting = 0
        self.errors = 0
        # Subscribe by the unique name: GDBus matches senders client-side.
        owner = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetNameOwner",
                                   GLib.Variant("(s)", (SERVICE,)), GLib.VariantType("(s)"),
                                   Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None).unpack()[0]
        icid = _sync(self.bus, IM_PATH, IM_IFACE, "CreateICv3",
                     GLib.Variant("(si)", (program, os.getpid())), "(ibuuuu)")[0]
        self.path = f"/inputcontext_{icid}"
        self.subscription = self.bus.signal_subscribe(
            owner, IC_IFACE, None, self.path, None, Gio.DBusSignalFlags.NONE,
            lambda c, s, p, i, name, args: self.signal(name, args.unpack()))
        _sync(self.bus, self.path, IC_IFACE, "SetCapacity", GLib.Variant("(u)", (CAPACITY,)))
        _sync(self.bus, self.path, IC_IFACE, "FocusIn")
        _sync(self.bus, self.path, IC_IFACE, "EnableIC")

    def select(self, im):
        """Makes `im` the input method of the focused context and waits until
        Fcitx 4 says so."""
        _sync(self.bus, IM_PATH, IM_IFACE, "SetCurrentIM", GLib.Variant("(s)", (im,)))
        end = time.monotonic() + 60
        while _sync(self.bus, IM_PATH, IM_IFACE, "GetCurrentIM", None, "(s)")[0] != im:
            if time.monotonic() > end:
                raise AssertionError(f"{im} did not become the input method")
            self.run(0.01)

    def close(self):
        self.bus.signal_unsubscribe(self.subscription)
        _sync(self.bus, self.path, IC_IFACE, "FocusOut")
        _sync(self.bus, self.path, IC_IFACE, "DestroyIC")

    # What the application does with what reaches it.

    def apply(self, sym, state):
        """A key press the application gets (not taken, or given back)."""
        if state & CONTROL or sym in MODIFIER_BIT:
            return
        if sym == NAMES["BackSpace"]:
            self.text = self.text[:-1]
        elif sym == NAMES["Return"]:
            self.text += "\n"
        elif 0x20 <= sym <= 0x7e:
            self.text += chr(sym)

    def signal(self, name, args):
        if name == "CommitString":
            self.text += args[0]
        elif name == "ForwardKey":
            sym, state, kind = args
            if kind == PRESS:
                self.apply(sym, state)
        elif name == "UpdateFormattedPreedit":
            self.preedit = "".join(text for text, _ in args[0])

    def send(self, sym, state, release):
        """One key event, without waiting for its answer."""
        while self.waiting >= MAX_WAITING:
            ctx.iteration(True)
        self.waiting += 1

        def answered(source, result, _data):
            self.waiting -= 1
            try:
                taken = source.call_finish(result).unpack()[0] != 0
            except GLib.Error:
                self.errors += 1  # no answer: the key is lost, the check fails
                return
            if not taken and not release:
                self.apply(sym, state)
        stamp = int(time.monotonic() * 1000) & 0xffffffff
        self.bus.call(SERVICE, self.path, IC_IFACE, "ProcessKeyEvent",
                      GLib.Variant("(uuuiu)", (sym, 0, state, RELEASE if release else PRESS, stamp)),
                      GLib.VariantType("(i)"), Gio.DBusCallFlags.NO_AUTO_START, CALL_TIMEOUT_MS,
                      None, answered, None)

    def type(self, script, gap=0.012):
        """Types the script, one key every gap seconds, running the bus
        between keys."""
        due = time.monotonic()
        for events in key_events(script):
            while time.monotonic() < due:
                ctx.iteration(False)
                time.sleep(0.001)
            due = time.monotonic() + gap
            for sym, state, release in events:
                self.send(sym, state, release)
            ctx.iteration(False)

    def run(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ctx.iteration(False)
            time.sleep(0.002)

    def settle(self, expected, limit=60.0):
        """Runs the bus until every key has its answer and the text is at
        least as long as `expected` (or the safety net); returns the text."""
        end = time.monotonic() + limit
        while (self.waiting or len(self.text) < len(expected)) and time.monotonic() < end:
            ctx.iteration(False)
            time.sleep(0.002)
        if self.errors:
            raise AssertionError(f"{self.errors} key events got no answer")
        return self.text


def rounds(client, keys, expected, count, gap=0.012):
    """Types `keys` `count` times, each round after the text of the one
    before settled; the text of each round."""
    got = []
    for _ in range(count):
        start = len(client.text)
        client.type(keys, gap)
        text = client.settle(client.text[:start] + expected)
        got.append(text[start:])
    return got


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--im", default="vexa")
    parser.add_argument("--gap", type=float, default=12.0, help="milliseconds a key")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("keys")
    parser.add_argument("expected")
    args = parser.parse_args()
    client = Fcitx4Client()
    client.select(args.im)
    got = rounds(client, args.keys, args.expected, args.rounds, args.gap / 1000)
    wrong = sum(text != args.expected for text in got)
    for text in got:
        print(("ok   " if text == args.expected else "FAIL ") + repr(text))
    print(f"{len(got) - wrong} right, {wrong} wrong")
    client.close()
    return min(wrong, 100)


if __name__ == "__main__":
    sys.exit(main())
