#!/usr/bin/python3
"""The stall rows of the engine benchmarks through a real Fcitx 5 (no
argument, set up by tests/im_fcitx5/run_fcitx5_service.sh) or a real Fcitx 4
(`fcitx4`, set up by tests/im_fcitx4/run_fcitx4_service.sh): the front-end
with its add-on or module, the panel service and, with the input method's
ise.ini of type VEXA_TEST_ENGINE_SERVICE_TYPE (gdbus, qdbus or thrift), the
engine service with the real pinyin engine in its processor
(VEXA_TEST_ENGINE_IMS=fcitx5/vexa-pinyin, or fcitx4/vexa).

A round: "nih" at 12 ms a key (every answer in: the composition is in the
engine), then the service stopped (SIGSTOP) while "a" is pressed, continued
after the stop's length, then "o{space}". The client sends each key without
waiting, as Fcitx's GTK module does, and types a key Fcitx did not take when
its answer arrives. Rows: the engine service stopped, and the panel service
stopped, for each stop length of VEXA_BENCH_STALL_MS (milliseconds,
comma-separated; default 700,1300,3000,6000,10000); then the engine service
stopped at the word's last letter ("niha", then "o" and the space pressed
during the stop), for each stop length; then, over
VEXA_BENCH_STALL_IDLE_ROUNDS rounds (default 3; each takes a minute), 61 s
idle and the engine service stopped 6 s while "nihao{space}" is typed (the
key flow asks the engine its mode at the first key after a minute), the
next "nihao{space}" typed once it goes on: that word counts, and the next
must be 你好 (else the round is mixed). A round shows one of:

  right      the word, 你好
  raw_whole  the whole word's letters raw with the key that ended it, "nihao "
  doubled    a letter of the word typed or committed twice ("nihaonihao ",
             "nihao你好")
  lost       letters of the word missing, nothing else wrong ("niho ")
  mixed      anything else: part of the word committed or raw and a fresh
             composition of the rest ("niha哦"), a letter moved ("aniha哦"),
             a letter in the wrong case ("niHa哦"), a lost word

Printed per row over VEXA_BENCH_STALL_ROUNDS rounds (default 10): the rounds
of each outcome; typed_and_applied, letters typed raw although the commit
holds them (a raw letter beside 你好); longest_hold, the longest
ProcessKeyEvent answer (how long Fcitx held a key), with p50 of all presses,
in ms; and the texts the rounds showed. Then the goal: right in every round
of the stops up to 3 s, mixed, doubled and lost 0 at every length, and
Fcitx's longest hold at most 500 ms.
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

FCITX4 = len(sys.argv) > 1 and sys.argv[1] == "fcitx4"
if FCITX4:
    SVC, IM_PATH = os.environ.get("FCITX4_SERVICE", "org.fcitx.Fcitx-0"), "/inputmethod"
    IM_IFACE, IC_IFACE = "org.fcitx.Fcitx.InputMethod", "org.fcitx.Fcitx.InputContext"
    FRONT_END = "fcitx4"
else:
    SVC, IM_PATH = "org.fcitx.Fcitx5", "/org/freedesktop/portal/inputmethod"
    IM_IFACE, IC_IFACE = "org.fcitx.Fcitx.InputMethod1", "org.fcitx.Fcitx.InputContext1"
    FRONT_END = "fcitx5"
CTRL_PATH, CTRL_IFACE = "/controller", "org.fcitx.Fcitx.Controller1"
CAPABILITY = (1 << 1) | (1 << 4)  # preedit, formatted preedit
ENGINE_TYPE = os.environ.get("VEXA_TEST_ENGINE_SERVICE_TYPE", "gdbus")
STALLS = [int(ms) / 1000.0 for ms in
          os.environ.get("VEXA_BENCH_STALL_MS", "700,1300,3000,6000,10000").split(",") if ms]
ROUNDS = int(os.environ.get("VEXA_BENCH_STALL_ROUNDS", "10"))
IDLE_ROUNDS = int(os.environ.get("VEXA_BENCH_STALL_IDLE_ROUNDS", "3"))
# Longer than the key flow's minute between two questions of the mode, and
# the engine's stop then (past the engine client's 5 s bound).
IDLE, IDLE_STOP = 61.0, 6.0
ESCAPE = 0xff1b
WORD, RAW_WHOLE = "你好", "nihao "
# The goal: the word kept through stops this long, and Fcitx never holding a
# key longer than this.
KEPT_UP_TO, HOLD_LIMIT = 3.0, 0.5

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, iface, method, args=None, rtype=None):
    r = bus.call_sync(SVC, path, iface, method, args, GLib.VariantType(rtype) if rtype else None,
                      Gio.DBusCallFlags.NONE, 20000, None)
    return r.unpack() if r is not None else None


def owner_pid(name, limit=30.0):
    """The process that owns `name`; waits up to `limit` for an owner (one
    that a front-end killed as it waited is started again)."""
    end = time.monotonic() + limit
    while True:
        try:
            r = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                              GLib.Variant("(s)", (name,)), GLib.VariantType("(u)"),
                              Gio.DBusCallFlags.NONE, 5000, None)
            return r.unpack()[0]
        except GLib.Error:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


def stop_process(pid, limit=10.0):
    """SIGSTOP, then waits until every thread of `pid` is stopped."""
    os.kill(pid, signal.SIGSTOP)
    end = time.monotonic() + limit
    while time.monotonic() < end:
        states = []
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except FileNotFoundError:
            return  # ended (killed) meanwhile
        for tid in tasks:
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
    if "VEXA_TEST_SERVICE_FILE" in os.environ:
        folder = os.path.dirname(os.environ["VEXA_TEST_SERVICE_FILE"])
    else:
        folder = os.path.join(os.environ["VEXA_TEST_SCRATCH"], "services")
    with open(os.path.join(folder, "com.vexa.engine.service"), encoding="utf-8") as f:
        line = next(line for line in f if line.startswith("Exec="))
    return subprocess.Popen(shlex.split(line[len("Exec="):]))


def make_switcher():
    if FCITX4:
        return make_fcitx4_switcher()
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


def make_fcitx4_switcher():
    """As Fcitx 4's GTK module: a key event is (symbol, code, state, 0 press
    or 1 release, time); a forwarded key's type says which."""
    icid = call(IM_PATH, IM_IFACE, "CreateICv3", GLib.Variant("(si)", ("vexa-bench", os.getpid())),
                "(ibuuuu)")[0]
    path = f"/inputcontext_{icid}"
    call(path, IC_IFACE, "SetCapacity", GLib.Variant("(u)", (CAPABILITY,)))

    def begin():
        call(path, IC_IFACE, "FocusIn")
        call(path, IC_IFACE, "EnableIC")
        call(IM_PATH, IM_IFACE, "SetCurrentIM", GLib.Variant("(s)", ("vexa",)))

    return switching.method(
        "vexa (Fcitx 4)", bus, SVC, path, IC_IFACE, begin,
        lambda sym, state, release: GLib.Variant("(uuuiu)", (sym, 0, state, int(release), 0)),
        lambda answer: answer[0] != 0, lambda args: (args[0], args[2] == 0))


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


def round_through(s, target, stall, before="nih", during="a", after="o{space}", idle=0.0):
    """One round: `before`, then `target()` (a pid) stopped for `stall`
    seconds while `during` is typed, then `after`; `idle` seconds of
    nothing first."""
    s.begin()
    sent, mark = s.type(before, 1, 0.012)
    s.settle(sent, mark, "")
    time.sleep(idle)
    pid = target()
    stop_process(pid)
    try:
        more, _ = s.type(during, 1, 0.012)
        sent.update(more)
        time.sleep(stall)
    finally:
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass  # killed while stopped (by a front-end that gave up on it)
    more, _ = s.type(after, 1, 0.012)
    sent.update(more)
    text, _, presses, errors = s.settle(sent, mark, RAW_WHOLE + WORD if idle else WORD)
    raw = raw_letters(s, sent, s.wire.since(mark))
    # Whatever is left composed goes before the next round.
    esc, esc_mark = s.type("{Escape}", 1, 0)
    s.settle(esc, esc_mark, "")
    return text, raw, presses, errors


def subsequence(part, whole):
    it = iter(whole)
    return all(c in it for c in part)


def outcome(text):
    """right, raw_whole, doubled, lost or mixed (see the top)."""
    if text == WORD:
        return "right"
    if text == RAW_WHOLE:
        return "raw_whole"
    letters = "".join(c for c in text if c.isascii() and c.isalpha())
    if len(letters) > len("nihao") or (letters and WORD in text) or text.count(WORD) > 1:
        return "doubled"
    if text.isascii() and subsequence(text.rstrip(" "), "nihao") and text.endswith(" "):
        return "lost"
    return "mixed"


def first_word(text):
    """A round of the idle row without its next word, 你好."""
    return text[:-len(WORD)] if text.endswith(WORD) else text


def idle_outcome(text):
    """A word after a minute idle, then the next one, which must be 你好."""
    return outcome(first_word(text)) if text.endswith(WORD) else "mixed"


def row(s, name, target, stall, rounds=ROUNDS, judge=outcome, head=lambda text: text, **keys):
    """Types the row's rounds and prints it; returns (stop in s, rounds right,
    rounds mixed, doubled or lost, Fcitx's longest hold in s)."""
    both = errors = 0
    presses, texts, outcomes = [], collections.Counter(), collections.Counter()
    for _ in range(rounds):
        text, raw, p, e = round_through(s, target, stall, **keys)
        presses += p
        errors += len(e)
        texts[text] += 1
        outcomes[judge(text)] += 1
        committed = head(text)
        for letter in raw:
            committed = committed.replace(letter, "", 1)
        if raw and WORD in committed:
            both += len(raw)
    hold = max(presses, default=float("nan"))
    line = (f"stall {FRONT_END} {ENGINE_TYPE:<6} {name:<15} {stall * 1000:.0f} ms:"
            f" rounds {rounds}  right {outcomes['right']}/{rounds}"
            f"  raw_whole {outcomes['raw_whole']}/{rounds}  mixed {outcomes['mixed']}"
            f"  doubled {outcomes['doubled']}  lost {outcomes['lost']}"
            f"  typed_and_applied {both}  longest_hold {hold * 1000:.0f} ms"
            f" (press_to_answer p50 {switching.pct(presses, 0.5):.1f} ms)")
    if errors:
        line += f"  {errors} key events got an error"
    line += "  texts " + ", ".join(f"{t!r} x{n}" for t, n in texts.most_common())
    print(line, flush=True)
    return stall, outcomes["right"], rounds, outcomes["mixed"], \
        outcomes["doubled"] + outcomes["lost"], hold


def goal(rows):
    """The goal line over every row: right in every round up to KEPT_UP_TO,
    mixed, doubled and lost 0, Fcitx's longest hold at most HOLD_LIMIT."""
    missed = []
    for name, (stall, right, rounds, mixed, doubled_or_lost, hold) in rows:
        where = f"{name} {stall * 1000:.0f} ms"
        if stall <= KEPT_UP_TO and right != rounds:
            missed.append(f"{where}: right {right}/{rounds}")
        if mixed:
            missed.append(f"{where}: mixed {mixed}")
        if doubled_or_lost:
            missed.append(f"{where}: doubled or lost {doubled_or_lost}")
        if not hold <= HOLD_LIMIT:
            missed.append(f"{where}: longest hold {hold * 1000:.0f} ms")
    print(f"goal stall {FRONT_END} {ENGINE_TYPE}: right {ROUNDS}/{ROUNDS} up to"
          f" {KEPT_UP_TO * 1000:.0f} ms, mixed, doubled and lost 0 at every length,"
          f" longest hold <="
          f" {HOLD_LIMIT * 1000:.0f} ms: " + ("met" if not missed else
                                             "NOT MET (" + "; ".join(missed) + ")"), flush=True)


def warm_up(s):
    """Types "nihao{space}" until it commits 你好 (the service and its
    processor started), at most 60 s."""
    end = time.monotonic() + 60
    while time.monotonic() < end:
        s.begin()
        sent, mark = s.type("{Escape}nihao{space}", 1, 0.012)
        text, _, _, _ = s.settle(sent, mark, WORD)
        if text == WORD:
            return True
        time.sleep(0.5)
    return False


def main():
    thrift = start_thrift_service() if ENGINE_TYPE == "thrift" else None
    try:
        s = make_switcher()
        if not warm_up(s):
            print(f"stall {FRONT_END} {ENGINE_TYPE}: no commit of {WORD} through the engine"
                  " service", flush=True)
            return 1
        engine = (lambda: thrift.pid) if thrift else (lambda: owner_pid("com.vexa.engine"))
        rows = []
        for stall in STALLS:
            rows.append(("engine service", row(s, "engine service", engine, stall)))
            rows.append(("panel service",
                         row(s, "panel service", lambda: owner_pid("com.vexa.panel"), stall)))
        for stall in STALLS:
            rows.append(("last letter", row(s, "last letter", engine, stall, before="niha",
                                            during="o{space}", after="")))
        if IDLE_ROUNDS > 0:
            rows.append(("after 61 s idle",
                         row(s, "after 61 s idle", engine, IDLE_STOP, IDLE_ROUNDS, idle_outcome,
                             first_word, before="{Escape}", during="nihao{space}", after="nihao{space}",
                             idle=IDLE)))
        goal(rows)
    finally:
        if thrift is not None:
            thrift.terminate()
            thrift.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
