#!/usr/bin/python3
"""Typing through Fcitx 4 end to end: a private Fcitx 4 with the module, the
panel service started by D-Bus activation and the real pinyin engine (set up
by tests/im_fcitx4/run_fcitx4_service.sh). The script and what is reported:
bench/common/e2e_typing.py.

Goals: at most 3 panel round trips per keystroke in steady state;
process_key p99 under 3 ms per key press.
"""
import os
import sys
import time

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import e2e_typing  # noqa: E402

SVC = os.environ.get("FCITX4_SERVICE", "org.fcitx.Fcitx-0")
IM_PATH, IM_IFACE, IC_IFACE = "/inputmethod", "org.fcitx.Fcitx.InputMethod", "org.fcitx.Fcitx.InputContext"
PRESS, RELEASE = 0, 1

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, iface, method, args=None, rtype=None, dest=SVC):
    r = bus.call_sync(dest, path, iface, method, args, GLib.VariantType(rtype) if rtype else None,
                      Gio.DBusCallFlags.NO_AUTO_START, 20000, None)
    return r.unpack() if r is not None else None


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

    def send_key(sym, release):
        call(path, IC_IFACE, "ProcessKeyEvent",
             GLib.Variant("(uuuiu)", (sym, 0, 0, RELEASE if release else PRESS, 0)), "(i)")

    return e2e_typing.run(send_key, commits)


if __name__ == "__main__":
    sys.exit(main())
