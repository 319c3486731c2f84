#!/usr/bin/python3
"""The first word after start-up through Fcitx 5 (`fcitx5` argument, set up
by tests/im_fcitx5/run_fcitx5_service.sh) or Fcitx 4 (`fcitx4`, set up by
tests/im_fcitx4/run_fcitx4_service.sh), beside Fcitx's own pinyin in the
same run (VEXA_E2E_OWN_PINYIN=1).

Each round starts Fcitx afresh (the panel service stopped first, so that it
starts cold as at log-in), and as soon as Fcitx is on the bus (or
VEXA_BENCH_FOCUS_AFTER seconds later: 2 is a user who opens an application
first) focuses a new input context, selects the input method and types
"nihao{space}" at 12 ms a key, each key's answer awaited: the application
gets the focus as typing starts. Reported per input method (rounds taking
turns, so that a busy machine weighs on each alike): the time from the
first key press to the commit, min / p50 / max in ms, and vexa's p50 over
that of Fcitx's own pinyin (goal: at most 2x); and, for vexa's rounds, the
panel service's start to ready: from Fcitx's start to the service's name on
the bus (it answers from then on), p50 / p90, with how many rounds had it
on the bus before the first key. VEXA_BENCH_ROUNDS sets the rounds per input
method (default 5).
"""
import os
import signal
import subprocess
import sys
import threading
import time

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "common"))
from key_script import KEY_NAMES, key_symbols, paced  # noqa: E402

FCITX4 = len(sys.argv) > 1 and sys.argv[1] == "fcitx4"
if FCITX4:
    SVC, IM_PATH = os.environ.get("FCITX4_SERVICE", "org.fcitx.Fcitx-0"), "/inputmethod"
    IM_IFACE, IC_IFACE = "org.fcitx.Fcitx.InputMethod", "org.fcitx.Fcitx.InputContext"
    IMS = [("vexa (Fcitx 4)", "vexa"), ("Fcitx 4's own pinyin", "pinyin")]
else:
    SVC, IM_PATH = "org.fcitx.Fcitx5", "/org/freedesktop/portal/inputmethod"
    IM_IFACE, IC_IFACE = "org.fcitx.Fcitx.InputMethod1", "org.fcitx.Fcitx.InputContext1"
    IMS = [("vexa-pinyin (Fcitx 5)", "vexa-pinyin"), ("Fcitx 5's own pinyin", "pinyin")]
CTRL_PATH, CTRL_IFACE = "/controller", "org.fcitx.Fcitx.Controller1"
PANEL = "com.vexa.panel"
ROUNDS = int(os.environ.get("VEXA_BENCH_ROUNDS", "5"))
FOCUS_AFTER = float(os.environ.get("VEXA_BENCH_FOCUS_AFTER", "0"))
WORD = "nihao{space}"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
ctx = GLib.MainContext.default()


def call(path, iface, method, args=None, rtype=None, dest=SVC):
    r = bus.call_sync(dest, path, iface, method, args, GLib.VariantType(rtype) if rtype else None,
                      Gio.DBusCallFlags.NO_AUTO_START, 30000, None)
    return r.unpack() if r is not None else None


def daemon(method, name, rtype):
    return call("/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                GLib.Variant("(s)", (name,)), rtype, dest="org.freedesktop.DBus")[0]


def wait_until(done, what, limit=60.0):
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() > end:
            raise SystemExit("gave up waiting for " + what)
        ctx.iteration(False)
        time.sleep(0.002)


class OwnerTimes(threading.Thread):
    """Notes when `name` gets an owner, on a connection and loop of its own
    (the bench's own loop does not turn while a key's answer is awaited)."""

    def __init__(self, name):
        super().__init__(daemon=True)
        self.name, self.times = name, []
        self.ready = threading.Event()

    def run(self):
        context = GLib.MainContext.new()
        context.push_thread_default()
        connection = Gio.DBusConnection.new_for_address_sync(
            Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        connection.signal_subscribe(
            "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", self.name, Gio.DBusSignalFlags.NONE,
            lambda c, s, p, i, n, args: args.unpack()[2] and self.times.append(time.perf_counter()))
        # The match is in once a call behind it is answered.
        connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.Peer", "Ping", None, None,
                             Gio.DBusCallFlags.NONE, 30000, None)
        self.ready.set()
        loop = GLib.MainLoop.new(context, False)
        loop.run()

    def first_after(self, begin):
        return next((t for t in self.times if t >= begin), None)


def stop_owner(name):
    """Ends the process that owns `name`, if any, and waits until it left."""
    if not daemon("NameHasOwner", name, "(b)"):
        return
    os.kill(daemon("GetConnectionUnixProcessID", name, "(u)"), signal.SIGTERM)
    wait_until(lambda: not daemon("NameHasOwner", name, "(b)"), name + " gone")


def start_fcitx(log):
    """Fcitx afresh, as its runner started it, with no panel service."""
    stop_owner(SVC)
    stop_owner(PANEL)
    if FCITX4:
        command = [os.path.join(os.environ["FCITXDIR"], "bin", "fcitx"), "-D", "-s", "0",
                   "--disable", "fcitx-x11,fcitx-xim,fcitx-xkb,fcitx-xkbdbus,fcitx-vk,fcitx-remote"]
    else:
        command = ["fcitx5", "--disable=all", "--enable=" + os.environ["FCITX5_ADDONS"]]
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=log, stderr=log)
    wait_until(lambda: daemon("NameHasOwner", SVC, "(b)"), "Fcitx")
    return process, started


def new_context(im):
    """A focused input context with `im` selected: its path."""
    if FCITX4:
        icid = call(IM_PATH, IM_IFACE, "CreateICv3",
                    GLib.Variant("(si)", ("vexa-bench", os.getpid())), "(ibuuuu)")[0]
        path = "/inputcontext_%d" % icid
        call(path, IC_IFACE, "SetCapacity", GLib.Variant("(u)", ((1 << 1) | (1 << 4),)))
        call(path, IC_IFACE, "FocusIn")
        call(path, IC_IFACE, "EnableIC")
        call(IM_PATH, IM_IFACE, "SetCurrentIM", GLib.Variant("(s)", (im,)))
        return path
    path, _ = call(IM_PATH, IM_IFACE, "CreateInputContext",
                   GLib.Variant("(a(ss))", ([("program", "vexa-bench")],)), "(oay)")
    call(path, IC_IFACE, "FocusIn")
    call(CTRL_PATH, CTRL_IFACE, "SwitchInputMethodGroup",
         GLib.Variant("(s)", ("Own" if im == "pinyin" else "Default",)))
    call(CTRL_PATH, CTRL_IFACE, "SetCurrentIM", GLib.Variant("(s)", (im,)))
    return path


def press(path, sym, release):
    if FCITX4:
        call(path, IC_IFACE, "ProcessKeyEvent",
             GLib.Variant("(uuuiu)", (sym, 0, 0, 1 if release else 0, 0)), "(i)")
    else:
        call(path, IC_IFACE, "ProcessKeyEvent",
             GLib.Variant("(uuubu)", (sym, 0, 0, release, 0)), "(b)")


def first_word(im):
    """Seconds from the first key press of WORD to its commit, in a new
    input context of a Fcitx that is on the bus (since FOCUS_AFTER
    seconds)."""
    time.sleep(FOCUS_AFTER)
    commits = []
    sub = bus.signal_subscribe(None, IC_IFACE, "CommitString", None, None,
                               Gio.DBusSignalFlags.NONE,
                               lambda *args: commits.append(time.perf_counter()))
    path = new_context(im)
    begin = None
    for sym in paced(key_symbols(WORD, KEY_NAMES), 0.012):
        for release in (False, True):
            if begin is None:
                begin = time.perf_counter()
            press(path, sym, release)
    wait_until(lambda: commits, "the commit of " + im)
    bus.signal_unsubscribe(sub)
    return commits[0] - begin, begin


def main():
    ims = IMS
    got = {label: [] for label, _ in ims}
    owner = OwnerTimes(PANEL)
    owner.start()
    owner.ready.wait()
    ready, before_key = [], 0
    with open("first_word.log", "w") as log:
        process = None
        for _ in range(ROUNDS):
            for label, im in ims:
                process, started = start_fcitx(log)
                took, first_key = first_word(im)
                got[label].append(took)
                if im == ims[0][1]:
                    wait_until(lambda: owner.first_after(started) is not None,
                               "the panel service on the bus")
                    up = owner.first_after(started)
                    ready.append(up - started)
                    before_key += up < first_key
        process.send_signal(signal.SIGTERM)
        process.wait()
    ready.sort()
    print("panel service start to ready (Fcitx's start to its name on the bus): p50 %.0f / "
          "p90 %.0f ms; on the bus before the first key in %d of %d rounds (focus %.1f s after "
          "Fcitx was on the bus)"
          % (ready[len(ready) // 2] * 1000, ready[min(len(ready) - 1, (len(ready) * 9) // 10)] *
             1000, before_key, len(ready), FOCUS_AFTER))
    p50 = {}
    for label, times in got.items():
        times = sorted(t * 1000 for t in times)
        p50[label] = times[len(times) // 2]
        print("%-24s first word after start: min %.0f / p50 %.0f / max %.0f ms (%d rounds)"
              % (label, times[0], p50[label], times[-1], len(times)))
    ratio = p50[ims[0][0]] / p50[ims[1][0]]
    print("vexa / own pinyin (p50): %.2fx (goal <= 2x)" % ratio)
    return 0


if __name__ == "__main__":
    sys.exit(main())
