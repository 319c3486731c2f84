#!/usr/bin/python3
"""The stall rows of the engine benchmarks through a real Fcitx 5: a private
fcitx5 with the add-on, the panel service and, with the input method's
ise.ini of type VEXA_TEST_ENGINE_SERVICE_TYPE (gdbus, qdbus or thrift), the
engine service with the real pinyin engine in its processor (set up by
tests/im_fcitx5/run_fcitx5_service.sh with VEXA_TEST_ENGINE_IMS=fcitx5/vexa-pinyin).

A round: "nih" at 12 ms a key (every answer in: the composition is in the
engine), then the service stopped (SIGSTOP) while "a" is pressed, continued
after the stop's length, then "o{space}". The client sends each key without
waiting, as Fcitx's GTK module does, and types a key Fcitx did not take when
its answer arrives. Rows: the engine service stopped, and the panel service
stopped, for each stop length of VEXA_BENCH_STALL_MS (milliseconds,
comma-separated; default 700,1300,3000). Printed per row over
VEXA_BENCH_STALL_ROUNDS rounds (default 10):

  typed_and_applied  letters typed raw although the commit holds them (a raw
                     letter beside 你好): goal 0
  mixed              rounds with some letters raw and a commit of the others
                     (the composition neither all applied nor all raw): goal 0
  right              rounds that showed 你好 (all applied) or the letters raw
  longest_wait       the longest ProcessKeyEvent answer (how long Fcitx 5 held
                     a key), with p50 of all presses, in ms
and the texts the rounds showed.
"""
import collections
import os
import shlex
import signal
import subprocess
import sys
import time

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import switching  # noqa: E402

SVC, IM_PATH = "org.fcitx.Fcitx5", "/org/freedesktop/portal/inputmethod"
IM_IFACE, IC_IFACE = "org.fcitx.Fcitx.InputMethod1", "org.fcitx.Fcitx.InputContext1"
CTRL_PATH, CTRL_IFACE = "/controller", "org.fcitx.Fcitx.Controller1"
CAPABILITY = (1 << 1) | (1 << 4)  # preedit, formatted preedit
ENGINE_TYPE = os.environ.get("VEXA_TEST_ENGINE_SERVICE_TYPE", "gdbus")
STALLS = [int(ms) / 1000.0 for ms in
          os.environ.get("VEXA_BENCH_STALL_MS", "700,1300,3000").split(",") if ms]
ROUNDS = int(os.environ.get("VEXA_BENCH_STALL_ROUNDS", "10"))
ESCAPE = 0xff1b

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, iface, method, args=None, rtype=None):
    r = bus.call_sync(SVC, path, iface, method, args, GLib.VariantType(rtype) if rtype else None,
                      Gio.DBusCallFlags.NONE, 20000, None)
    return r.unpack() if r is not None else None


def owner_pid(name):
    r = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)),
                      GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    return r.unpack()[0]


def stop_process(pid, limit=10.0):
    """SIGSTOP, then waits until every thread of `pid` is stopped."""
    os.kill(pid, signal.SIGSTOP)
    end = time.monotonic() + limit
    while time.monotonic() < end:
        states = []
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                continue
        if all(s in ("T", "t") for s in states):
            return
        time.sleep(0.001)


def start_thrift_service():
    """The engine Thrift service, started as a session would, from the staged
    activation file's command."""
    folder = os.path.dirname(os.environ["VEXA_TEST_SERVICE_FILE"])
    with open(os.path.join(folder, "com.vexa.engine.service"), encoding="utf-8") as f:
        line = next(line for line in f if line.startswith("Exec="))
    return subprocess.Popen(shlex.split(line[len("Exec="):]))


def make_switcher():
    path, _ = call(IM_PATH, IM_IFACE, "CreateInputContext",
                   GLib.Variant("(a(ss))", ([("program", "vexa-bench")],)), "(oay)")
    call(path, IC_IFACE, "SetCapability", GLib.Variant("(t)", (CAPABILITY,)))

    def begin():
        call(path, IC_IFACE, "FocusIn")
        call(CTRL_PATH, CTRL_IFACE, "SetCurrentIM", GLib.Variant("(s)", ("vexa-pinyin",)))

    return switching.method(
        "vexa-pinyin (Fcitx 5)", bus, SVC, path, IC_IFACE, begin,
        lambda sym, state, release: GLib.Variant("(uuubu)", (sym, 0, state, release, 0)),
        lambda answer: answer[0], lambda args: (args[0], not args[2]))


def raw_letters(s, sent, events):
    """The letters the application typed itself: presses answered not taken
    and presses given back."""
    raw = []
    for _, kind, serial, args in events:
        if kind == "reply" and serial in sent:
            sym, release, _ = sent[serial]
            if not release and not s.taken(args) and 0x61 <= sym <= 0x7a:
                raw.append(chr(sym))
        elif kind == "ForwardKey":
            key = s.given_back(args)
            if key is not None and key[1] and 0x61 <= key[0] <= 0x7a:
                raw.append(chr(key[0]))
    return raw


def round_through(s, target, stall):
    """One round with `target()` (a pid) stopped for `stall` seconds while
    "a" waits."""
    s.begin()
    sent, mark = s.type("nih", 1, 0.012)
    s.settle(sent, mark, "")
    pid = target()
    stop_process(pid)
    try:
        more, _ = s.type("a", 1, 0)
        sent.update(more)
        time.sleep(stall)
    finally:
        os.kill(pid, signal.SIGCONT)
    more, _ = s.type("o{space}", 1, 0.012)
    sent.update(more)
    text, _, presses, errors = s.settle(sent, mark, "你好")
    raw = raw_letters(s, sent, s.wire.since(mark))
    # Whatever is left composed goes before the next round.
    esc, esc_mark = s.type("{Escape}", 1, 0)
    s.settle(esc, esc_mark, "")
    return text, raw, presses, errors


def row(s, name, target, stall):
    both = mixed = right = errors = 0
    presses, texts = [], collections.Counter()
    for _ in range(ROUNDS):
        text, raw, p, e = round_through(s, target, stall)
        presses += p
        errors += len(e)
        texts[text] += 1
        committed = text
        for letter in raw:
            committed = committed.replace(letter, "", 1)
        if raw and "你好" in committed:
            both += len(raw)
        elif raw and committed.strip():
            mixed += 1
        if text == "你好" or (len(raw) == 5 and committed.strip() == ""):
            right += 1
    line = (f"stall {ENGINE_TYPE:<6} {name:<15} {stall * 1000:.0f} ms: rounds {ROUNDS}"
            f"  typed_and_applied {both}  mixed {mixed}  right {right}/{ROUNDS}"
            f"  longest_wait {switching.pct(presses, 1.0):.0f} ms"
            f" (press_to_answer p50 {switching.pct(presses, 0.5):.1f} ms)")
    if errors:
        line += f"  {errors} key events got an error"
    line += "  texts " + ", ".join(f"{t!r} x{n}" for t, n in texts.most_common())
    print(line, flush=True)


def warm_up(s):
    """Types "nihao{space}" until it commits 你好 (the service and its
    processor started), at most 60 s."""
    end = time.monotonic() + 60
    while time.monotonic() < end:
        s.begin()
        sent, mark = s.type("{Escape}nihao{space}", 1, 0.012)
        text, _, _, _ = s.settle(sent, mark, "你好")
        if text == "你好":
            return True
        time.sleep(0.5)
    return False


def main():
    thrift = start_thrift_service() if ENGINE_TYPE == "thrift" else None
    try:
        s = make_switcher()
        if not warm_up(s):
            print(f"stall {ENGINE_TYPE}: no commit of 你好 through the engine service",
                  flush=True)
            return 1
        engine = (lambda: thrift.pid) if thrift else (lambda: owner_pid("com.vexa.engine"))
        for stall in STALLS:
            row(s, "engine service", engine, stall)
            row(s, "panel service", lambda: owner_pid("com.vexa.panel"), stall)
    finally:
        if thrift is not None:
            thrift.terminate()
            thrift.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
