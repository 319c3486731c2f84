"""The typing script, the panel-call counter and the report shared by the
end-to-end benchmarks through Fcitx 4 and Fcitx 5.

compare() types 1000 pinyin sentences (VEXA_BENCH_SENTENCES sets another
count), each ended by the space bar, with every input method it is given, in
blocks that take turns (so that a busy machine weighs on each alike). Keys go
at a fast typist's pace: a press every 12 ms, or as soon as the last key's
repaint signal came when that took longer (VEXA_BENCH_KEY_MS sets another
pace; 0 sends each key as soon as the last one's repaint came, which leaves
the front-end still reading what the last key sent it, a load no typist
makes). It prints per input method and key press:

  process_key     ProcessKeyEvent round trip (press), p50 / p99 in ms
  key_to_ui       key press to the signal of the next repaint, p50 / p99 in
                  ms: the panel service's UpdateUi (one of its windows is to
                  be repainted) for vexa, the input context's UI or preedit
                  update (what its client repaints on) for Fcitx's own pinyin
  to_commit       key press of the space bar to its CommitString, p50 / p99
  panel_calls     method calls to com.vexa.panel per keystroke (press and
                  release), counted by a bus monitor
VEXA_BENCH_SLOWEST=1 adds the eight slowest key presses (#index:ms).
Then, per input method, the keys per second sustained with the order kept
(bench/common/ordered_rate.py), and the switching script: Shift taps and
Ctrl+Space at speed, the order kept, keys per second and press-to-answer
beside Fcitx's own pinyin (bench/common/switching.py). VEXA_BENCH_PARTS
picks some of the three parts ("typing,ordered,switching").
The first sentence of each input method warms it up (Fcitx 4's own pinyin
loads its dictionary on the first key) and is not counted.
"""
import os
import random
import sys
import threading
import time

from gi.repository import Gio, GLib

import ordered_rate
import switching

SYLLABLES = ["wo", "men", "shi", "zhong", "guo", "ren", "de", "hao", "xue", "sheng", "ni",
             "jin", "tian", "qu"]
BLOCK = 50  # sentences typed with one input method before the next takes its turn
UI_WAIT = 0.2  # longest wait for a key's repaint signal, seconds
KEY_PACE = float(os.environ.get("VEXA_BENCH_KEY_MS", "12")) / 1000  # press to press, seconds

ctx = GLib.MainContext.default()


class Events:
    """Arrival times of one kind of message, taken on GDBus's worker thread
    (not when the main loop gets to them)."""

    def __init__(self):
        self.times = []
        self.cond = threading.Condition()

    def record(self):
        now = time.perf_counter()
        with self.cond:
            self.times.append(now)
            self.cond.notify_all()

    def count(self):
        with self.cond:
            return len(self.times)

    def wait(self, count, timeout):
        """The time of the entry after the first `count`, or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.times) <= count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)
            return self.times[count]


PANEL_UI = Events()  # the panel service's UpdateUi signals: a window of it repaints


def monitor(panel_calls):
    """Counts method calls to the panel service and notes its UpdateUi
    signals, on a monitor connection."""
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def count(connection, message, incoming):
        if not incoming:
            return message
        kind = message.get_message_type()
        if kind == Gio.DBusMessageType.METHOD_CALL:
            panel_calls[0] += 1
            return None  # consumed: a monitor never answers
        if kind == Gio.DBusMessageType.SIGNAL and message.get_member() == "UpdateUi":
            PANEL_UI.record()
            return None
        return message
    # The filter goes first, so that no monitored call reaches GDBus's own
    # dispatch (which would answer it and get the monitor closed).
    conn.add_filter(count)
    conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                   GLib.Variant("(asu)", (["type='method_call',destination='com.vexa.panel'",
                                           "type='signal',interface='com.vexa.panel',"
                                           "member='UpdateUi'"], 0)),
                   None, Gio.DBusCallFlags.NONE, 5000, None)
    return conn


class Context:
    """Signals of one input context: its commits and the signal its client
    repaints the composition on (`ui_signal`)."""

    def __init__(self, bus, path, iface, ui_signal):
        self.commits, self.ui = Events(), Events()
        self.path, self.iface, self.ui_signal = path, iface, ui_signal
        self.filter_id = bus.add_filter(self._filter)
        # The subscription only installs the bus's match rule, so that the
        # signals are routed to this connection at all.
        self.subscription = bus.signal_subscribe(None, iface, None, path, None,
                                                 Gio.DBusSignalFlags.NONE, lambda *a: None)

    def _filter(self, connection, message, incoming):
        if (incoming and message.get_message_type() == Gio.DBusMessageType.SIGNAL and
                message.get_path() == self.path and message.get_interface() == self.iface):
            member = message.get_member()
            if member == "CommitString":
                self.commits.record()
            elif member == self.ui_signal:
                self.ui.record()
        return message


def script():
    rnd = random.Random(7)
    count = int(os.environ.get("VEXA_BENCH_SENTENCES", "1000"))
    return [("".join(rnd.choice(SYLLABLES) for _ in range(rnd.randint(2, 7)))) for _ in range(count)]


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] * 1000.0


class Typist:
    """One input method: `begin()` focuses its input context and selects it,
    `send_key(sym, release)` sends one ProcessKeyEvent, `ic` is its Context."""

    def __init__(self, name, begin, send_key, ic, ui=None):
        self.name, self.begin, self.send_key, self.ic = name, begin, send_key, ic
        self.ui = ui if ui is not None else ic.ui
        self.press, self.to_ui, self.to_commit = [], [], []
        self.keys = self.partial = self.calls = 0
        self.last_press = 0.0

    def key(self, sym, sample):
        if KEY_PACE > 0:
            time.sleep(max(0.0, self.last_press + KEY_PACE - time.perf_counter()))
        seen = self.ui.count()
        t0 = self.last_press = time.perf_counter()
        self.send_key(sym, False)
        t1 = time.perf_counter()
        self.send_key(sym, True)
        t_ui = self.ui.wait(seen, UI_WAIT)
        if sample:
            self.press.append(t1 - t0)
            self.keys += 1
            if t_ui is not None:
                self.to_ui.append(t_ui - t0)
        return t0

    def sentence(self, text, sample):
        for ch in text:
            self.key(ord(ch), sample)
        before = self.ic.commits.count()
        t0 = self.key(0x20, sample)
        t_commit = self.ic.commits.wait(before, 1)
        if t_commit is not None:
            if sample:
                self.to_commit.append(t_commit - t0)
        else:
            # A choice that leaves syllables composed (an input method whose
            # first candidate is shorter than the sentence): start afresh.
            self.partial += sample
            self.send_key(0xff1b, False)
            self.send_key(0xff1b, True)

    def report(self):
        line = f"{self.name:<22} keys {self.keys}  process_key p50 {pct(self.press, 0.5):.3f} " \
               f"p99 {pct(self.press, 0.99):.3f} ms"
        if self.to_ui:
            line += f"  key_to_ui p50 {pct(self.to_ui, 0.5):.3f} " \
                    f"p99 {pct(self.to_ui, 0.99):.3f} ms"
        if self.to_commit:
            line += f"  to_commit p50 {pct(self.to_commit, 0.5):.3f} " \
                    f"p99 {pct(self.to_commit, 0.99):.3f} ms"
        if os.environ.get("VEXA_BENCH_SLOWEST"):
            worst = sorted(range(len(self.press)), key=lambda i: -self.press[i])[:8]
            line += "  slowest " + " ".join(f"#{i}:{self.press[i] * 1000:.1f}" for i in worst)
        line += f"  ({len(self.to_commit)} commits, {self.partial} left partly composed)"
        if self.keys:
            line += f"  panel_calls/keystroke {self.calls / self.keys:.2f}"
        print(line, flush=True)


def compare(typists):
    """Types the script with each Typist in turn, block by block."""
    panel_calls = [0]
    mon = monitor(panel_calls)
    sentences = script()
    for t in typists:
        t.begin()
        t.sentence(sentences[0], False)
    for start in range(1, len(sentences), BLOCK):
        for t in typists:
            t.begin()
            calls = panel_calls[0]
            for text in sentences[start:start + BLOCK]:
                t.sentence(text, True)
            while ctx.iteration(False):
                pass
            t.calls += panel_calls[0] - calls
    del mon
    for t in typists:
        t.report()
    return 0


def check_selected(im, current):
    if current != im:
        sys.exit(f"input method {im} not selected (current: {current})")


def parts():
    """The parts to run (VEXA_BENCH_PARTS, comma-separated): "typing" (the
    sentences above), "ordered" (bench/common/ordered_rate.py), "switching"
    (bench/common/switching.py); all by default."""
    return set(os.environ.get("VEXA_BENCH_PARTS", "typing,ordered,switching").split(","))


def main(typist, ours, own):
    """Compares vexa's input method `ours` with Fcitx's own pinyin `own`
    (each a (label, input method) pair; the own one only with
    VEXA_E2E_OWN_PINYIN=1). typist(label, im, ui=None) makes a Typist."""
    typists = [typist(*ours, PANEL_UI)]
    if os.environ.get("VEXA_E2E_OWN_PINYIN") == "1":
        typists.append(typist(*own))
    rc = 0
    if "typing" in parts():
        rc = compare(typists)
    if "ordered" in parts():
        ordered_rate.report([t.ordered for t in typists
                             if getattr(t, "ordered", None) is not None])
    if "switching" in parts():
        switching.report([t.switching for t in typists
                          if getattr(t, "switching", None) is not None])
    return rc
