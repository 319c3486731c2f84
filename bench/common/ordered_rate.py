"""Keys per second sustained with the order kept, shared by the end-to-end
benchmarks through Fcitx 4 and Fcitx 5.

A script that mixes digits, punctuation and pinyin is typed into an
application that sends its keys without waiting for their answers (the
model of tests/common/async_app.py): first slowly, one key every 100 ms,
which gives the text the input method makes of it; then at one key every
12, 8, 6, 4, 2 and 0 ms. Per input method and pace it prints the keys per
second sustained (the keys over the time from the first press to the
whole text) and whether the text was the slow one, i.e. no key overtook
another. VEXA_BENCH_ORDER_ROUNDS sets how often the script is repeated
(default 10).
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "common"))
from async_app import AsyncApp  # noqa: E402
from key_script import key_symbols, KEY_NAMES  # noqa: E402

SCRIPT = "nihao{space}123{equal}4{minus}5shijie{space}6{equal}7women{space}8{minus}9"
PACES_MS = (12, 8, 6, 4, 2, 0)


class Ordered:
    """One input method: begin() focuses its input context and selects it;
    make_app() returns an AsyncApp whose context's signals go to it."""

    def __init__(self, name, begin, make_app):
        self.name, self.begin, self.make_app = name, begin, make_app

    def typed(self, keys, gap):
        app = self.make_app()
        t0 = time.perf_counter()
        app.type(keys, gap)
        return app, t0

    def run(self, rounds):
        keys = SCRIPT * rounds
        count = 2 * sum(1 for _ in key_symbols(keys, KEY_NAMES))  # presses and releases
        self.begin()
        app, _ = self.typed(keys, 0.1)
        reference = app.settle("x" * 10 ** 6, limit=5.0)
        rows = []
        for pace in PACES_MS:
            self.begin()
            app, t0 = self.typed(keys, pace / 1000.0)
            try:
                text = app.settle(reference, limit=60.0)
            except AssertionError:  # keys without an answer: the order is not kept
                text = None
            rate = count / (time.perf_counter() - t0)
            rows.append((pace, rate, text == reference))
        line = f"{self.name:<22} ordered keys/s (key events, press and release):"
        for pace, rate, kept in rows:
            line += f"  {pace} ms: {rate:.0f}{'' if kept else ' ORDER BROKEN'}"
        best = max((rate for _, rate, kept in rows if kept), default=0.0)
        line += f"  sustained with the order kept: {best:.0f}"
        print(line, flush=True)


def report(methods):
    rounds = int(os.environ.get("VEXA_BENCH_ORDER_ROUNDS", "10"))
    for m in methods:
        m.run(rounds)


def method(name, bus, service, path, iface, begin, key_args, rtype, taken, given_back):
    """An Ordered for the input context at `path` of the Fcitx at `service`:
    key_args(sym, state, release) is the ProcessKeyEvent argument, its
    answer (of type rtype) taken(answer) when the key was taken;
    given_back(args) reads a ForwardKey signal as (symbol, is_press)."""
    from async_app import call_async
    from gi.repository import Gio

    current = [None]
    bus.signal_subscribe(None, iface, None, path, None, Gio.DBusSignalFlags.NONE,
                         lambda c, s, p, i, n, a: current[0] and current[0].signal(n, a.unpack()))

    def make_app():
        def press(sym, state, release, done):
            call_async(bus, service, path, iface, "ProcessKeyEvent", key_args(sym, state, release),
                       rtype, lambda r: done(None if r is None else taken(r)))
        current[0] = AsyncApp(press, given_back)
        return current[0]
    return Ordered(name, begin, make_app)
