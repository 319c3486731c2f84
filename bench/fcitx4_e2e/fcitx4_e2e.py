#!/usr/bin/python3
"""Typing through Fcitx 4 end to end: a private Fcitx 4 with the module, the
panel service started by D-Bus activation and the real pinyin engine (set up
by tests/im_fcitx4/run_fcitx4_service.sh). Types a script of 1000 pinyin
sentences, each ended by the space bar, and reports per key press:

  process_key   ProcessKeyEvent round trip (press), p50 / p99 in ms
  to_commit     key press of the space bar to its CommitString, p50 / p99 in ms
  panel_calls   method calls to com.vexa.panel per keystroke (press and
                release), counted by a bus monitor, after the first sentence

Goals: at most 3 panel round trips per keystroke in steady state;
process_key p99 under 3 ms per key press.
"""
import os
import random
import sys
import time

from gi.repository import Gio, GLib

SVC = os.environ.get("FCITX4_SERVICE", "org.fcitx.Fcitx-0")
IM_PATH, IM_IFACE, IC_IFACE = "/inputmethod", "org.fcitx.Fcitx.InputMethod", "org.fcitx.Fcitx.InputContext"
SYLLABLES = ["wo", "men", "shi", "zhong", "guo", "ren", "de", "hao", "xue", "sheng", "ni",
             "jin", "tian", "qu"]
PRESS, RELEASE = 0, 1

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
ctx = GLib.MainContext.default()
panel_calls = [0]


def call(path, iface, method, args=None, rtype=None, dest=SVC):
    r = bus.call_sync(dest, path, iface, method, args, GLib.VariantType(rtype) if rtype else None,
                      Gio.DBusCallFlags.NO_AUTO_START, 20000, None)
    return r.unpack() if r is not None else None


def monitor():
    """Counts method calls to the panel service on a monitor connection."""
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    def count(connection, message, incoming):
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
            panel_calls[0] += 1
            return None  # consumed: a monitor never answers
        return message
    # The filter goes first, so that no monitored call reaches GDBus's own
    # dispatch (which would answer it and get the monitor closed).
    conn.add_filter(count)
    conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                   GLib.Variant("(asu)", (["type='method_call',destination='com.vexa.panel'"], 0)),
                   None, Gio.DBusCallFlags.NONE, 5000, None)
    return conn


def script():
    rnd = random.Random(7)
    return [("".join(rnd.choice(SYLLABLES) for _ in range(rnd.randint(2, 7)))) for _ in range(1000)]


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] * 1000.0


def main():
    owner = call("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                 GLib.Variant("(s)", (SVC,)), "(s)", dest="org.freedesktop.DBus")[0]
    icid = call(IM_PATH, IM_IFACE, "CreateICv3", GLib.Variant("(si)", ("vexa-bench", os.getpid())),
                "(ibuuuu)")[0]
    path = f"/inputcontext_{icid}"
    commits = []
    bus.signal_subscribe(owner, IC_IFACE, "CommitString", path, None, Gio.DBusSignalFlags.NONE,
                         lambda *a: commits.append(time.perf_counter()))
    call(path, IC_IFACE, "SetCapacity", GLib.Variant("(u)", ((1 << 0) | (1 << 1) | (1 << 4),)))
    call(path, IC_IFACE, "FocusIn")
    call(path, IC_IFACE, "EnableIC")
    call(IM_PATH, IM_IFACE, "SetCurrentIM", GLib.Variant("(s)", ("vexa",)))
    mon = monitor()
    press, to_commit, keys = [], [], 0
    calls_at_start = None

    def key(sym):
        t0 = time.perf_counter()
        call(path, IC_IFACE, "ProcessKeyEvent", GLib.Variant("(uuuiu)", (sym, 0, 0, PRESS, 0)), "(i)")
        press.append(time.perf_counter() - t0)
        call(path, IC_IFACE, "ProcessKeyEvent", GLib.Variant("(uuuiu)", (sym, 0, 0, RELEASE, 0)), "(i)")
        return t0

    for n, sentence in enumerate(script()):
        if n == 1:
            while ctx.iteration(False):
                pass
            calls_at_start, keys, press = panel_calls[0], 0, []
        for ch in sentence:
            key(ord(ch))
            keys += 1
        before = len(commits)
        t0 = key(0x20)
        keys += 1
        end = time.monotonic() + 10
        while len(commits) == before and time.monotonic() < end:
            ctx.iteration(False)
        if len(commits) > before:
            to_commit.append(commits[-1] - t0)
    while ctx.iteration(False):
        pass
    del mon
    print(f"keys {keys}  process_key p50 {pct(press, 0.5):.3f} ms p99 {pct(press, 0.99):.3f} ms")
    if to_commit:
        print(f"to_commit p50 {pct(to_commit, 0.5):.3f} ms p99 {pct(to_commit, 0.99):.3f} ms "
              f"({len(to_commit)} commits)")
    if calls_at_start is not None and keys:
        print(f"panel_calls/keystroke {(panel_calls[0] - calls_at_start) / keys:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
