"""The typing script, the panel-call counter and the report shared by the
end-to-end benchmarks through Fcitx 4 and Fcitx 5.

run() types 1000 pinyin sentences (VEXA_BENCH_SENTENCES sets another count), each ended by the space bar, and prints
per key press:

  process_key   ProcessKeyEvent round trip (press), p50 / p99 in ms
  to_commit     key press of the space bar to its CommitString, p50 / p99 in ms
  panel_calls   method calls to com.vexa.panel per keystroke (press and
                release), counted by a bus monitor, after the first sentence
"""
import os
import random
import time

from gi.repository import Gio, GLib

SYLLABLES = ["wo", "men", "shi", "zhong", "guo", "ren", "de", "hao", "xue", "sheng", "ni",
             "jin", "tian", "qu"]

ctx = GLib.MainContext.default()


def monitor(panel_calls):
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
    count = int(os.environ.get("VEXA_BENCH_SENTENCES", "1000"))
    return [("".join(rnd.choice(SYLLABLES) for _ in range(rnd.randint(2, 7)))) for _ in range(count)]


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] * 1000.0


def drain():
    while ctx.iteration(False):
        pass


def run(send_key, commits):
    """Types the script. send_key(sym, release) sends one ProcessKeyEvent;
    commits collects the perf_counter() time of every CommitString."""
    panel_calls = [0]
    mon = monitor(panel_calls)
    press, to_commit, keys, partial = [], [], 0, 0
    calls_at_start = None

    def key(sym):
        t0 = time.perf_counter()
        send_key(sym, False)
        press.append(time.perf_counter() - t0)
        send_key(sym, True)
        return t0

    for n, sentence in enumerate(script()):
        if n == 1:
            drain()
            calls_at_start, keys, press = panel_calls[0], 0, []
        for ch in sentence:
            key(ord(ch))
            keys += 1
        before = len(commits)
        t0 = key(0x20)
        keys += 1
        end = time.monotonic() + 1
        while len(commits) == before and time.monotonic() < end:
            ctx.iteration(False)
        if len(commits) > before:
            to_commit.append(commits[-1] - t0)
        else:
            # The key flow drops a letter repeated within 31 ms (key
            # auto-repeat), which this driver types faster than a person: a
            # doubled letter ("zhongguo") can leave the sentence partly
            # composed. Start the next sentence afresh.
            partial += 1
            send_key(0xff1b, False)
            send_key(0xff1b, True)
    drain()
    del mon
    print(f"keys {keys}  process_key p50 {pct(press, 0.5):.3f} ms p99 {pct(press, 0.99):.3f} ms")
    if to_commit:
        print(f"to_commit p50 {pct(to_commit, 0.5):.3f} ms p99 {pct(to_commit, 0.99):.3f} ms "
              f"({len(to_commit)} commits, {partial} sentences left partly composed)")
    if calls_at_start is not None and keys:
        print(f"panel_calls/keystroke {(panel_calls[0] - calls_at_start) / keys:.2f}")
    return 0
