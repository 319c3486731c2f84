"""Switching at speed, shared by the end-to-end benchmarks through Fcitx 4 and
Fcitx 5: a typist who flips between Chinese and English mid-sentence.

Each case is typed 20 times in a row (VEXA_BENCH_SWITCH_ROUNDS sets another
count) at each pace, 12 and 40 ms from one key's press to the next
(VEXA_BENCH_SWITCH_PACES sets others, e.g. "12,8,40"; VEXA_BENCH_SWITCH_CASES
keeps only the cases whose name holds one of its comma-separated words), by
a client that behaves as the GTK and Qt modules of Fcitx do: it sends each
press and release without waiting for the answer to the one before, types a key the
input method did not take when that key's answer arrives, and a commit or a
key given back when its signal arrives. A Shift tap is Shift_L pressed and
released; "{ctrl+space}" is Control held around a space (the trigger key of
both Fcitx).

A round is right when it shows the text wanted ("ni好" for
"ni{Shift_L}{Shift_L}hao{space}"); a round that breaks the order (a letter
lost, doubled or moved) shows something else. Before the fast rounds, one
round is typed slowly (one key every 150 ms): when it does not show the text
wanted either, what it shows is printed. Each case and pace types into a new
input context, so that a state one case leaves (an input method left in
English) does not spill into the next; the last case types the four in a row.
Printed per input method, case and pace:

  rounds right / rounds    rounds that showed the text wanted
  key events/s             key events (presses and releases) over the time
                           from the first press to the last answer or signal
  press_to_answer          key press sent to its ProcessKeyEvent answer (taken
                           on GDBus's worker thread), p50 / p99 / max in ms

then per input method the key events per second sustained with the order kept
(over every case at the fastest pace at which every round of every case was
right; 0 when none) and p50 / p99 over all switching presses. The last input
method given is the floor: Fcitx's own pinyin, the same machine and Fcitx
with none of vexa's code. Goal: the order kept at every pace, and vexa's p99
press_to_answer within 2x the floor's.
"""
import difflib
import os
import threading
import time

from gi.repository import Gio

SHIFT, CONTROL = 1 << 0, 1 << 2
SHIFT_L, CONTROL_L, SPACE, BACKSPACE = 0xffe1, 0xffe3, 0x20, 0xff08
NAMES = {"space": SPACE, "Shift_L": SHIFT_L, "Escape": 0xff1b, "BackSpace": BACKSPACE,
         "Return": 0xff0d}

# (name, keys, the text wanted from one round)
CASES = [
    ("Shift tap mid-word", "ni{Shift_L}{Shift_L}hao{space}", "ni好"),
    ("Shift to English and back", "nihao{Shift_L}ok{Shift_L}women{space}", "nihaook我们"),
    ("Ctrl+Space", "nihao{space}{ctrl+space}{ctrl+space}", "你好"),
    ("Ctrl+Space, letters between", "nihao{space}{ctrl+space}ab{ctrl+space}", "你好ab"),
]
# The four in a row in one input context: what each leaves behind meets the next.
CASES.append(("all four in a row", "".join(keys for _, keys, _ in CASES),
              "".join(wanted for _, _, wanted in CASES)))
SLOW_PACE = 0.150
QUIET = 1.5  # every answer in, no signal for this long: the text is final
GRACE = 0.3  # every answer in and the text whole: a late signal still counts
LIMIT = 60.0  # a round set that has not settled by then is reported as it stands


def chosen(name):
    words = [w for w in os.environ.get("VEXA_BENCH_SWITCH_CASES", "").split(",") if w]
    return not words or any(w in name for w in words)


def rounds():
    return int(os.environ.get("VEXA_BENCH_SWITCH_ROUNDS", "20"))


def paces():
    return [int(p) for p in os.environ.get("VEXA_BENCH_SWITCH_PACES", "12,40").split(",") if p]


def slots(keys):
    """The key events of a script, one list per key the typist strikes:
    (symbol, state, is_release)."""
    out = []
    i = 0
    while i < len(keys):
        if keys[i] == "{":
            end = keys.index("}", i)
            name = keys[i + 1:end]
            i = end + 1
            if name == "ctrl+space":
                out.append([(CONTROL_L, 0, False), (SPACE, CONTROL, False),
                            (SPACE, CONTROL, True), (CONTROL_L, CONTROL, True)])
                continue
            sym = NAMES[name]
        else:
            sym = ord(keys[i])
            i += 1
        # A modifier's release carries its own mask, as X reports it.
        out.append([(sym, 0, False), (sym, SHIFT if sym == SHIFT_L else 0, True)])
    return out


class Wire:
    """Answers and signals of one input context in the order they reach the
    connection, each with its arrival time, noted by a filter on GDBus's
    worker thread (never late behind the typist's sleeps)."""

    def __init__(self, bus, path, iface):
        self.path, self.iface = path, iface  # path: the input context typed into now
        self.lock = threading.Lock()
        self.events = []  # (time, "reply" | "error" | signal name, reply serial or args)
        bus.add_filter(self._filter)
        # Only installs the bus's match rule, so that the signals of every
        # input context of ours reach us.
        bus.signal_subscribe(None, iface, None, None, None, Gio.DBusSignalFlags.NONE,
                             lambda *a: None)

    def _filter(self, connection, message, incoming):
        if not incoming:
            return message
        now = time.perf_counter()
        kind = message.get_message_type()
        if kind in (Gio.DBusMessageType.METHOD_RETURN, Gio.DBusMessageType.ERROR):
            body = message.get_body()
            if kind == Gio.DBusMessageType.ERROR:
                event = (now, "error", message.get_reply_serial(), message.get_error_name())
            else:
                event = (now, "reply", message.get_reply_serial(),
                         body.unpack() if body is not None else None)
        elif (kind == Gio.DBusMessageType.SIGNAL and message.get_path() == self.path and
              message.get_interface() == self.iface and
              message.get_member() in ("CommitString", "ForwardKey")):
            event = (now, message.get_member(), 0, message.get_body().unpack())
        else:
            return message
        with self.lock:
            self.events.append(event)
        return message

    def mark(self):
        with self.lock:
            return len(self.events)

    def since(self, mark):
        with self.lock:
            return list(self.events[mark:])


class Switcher:
    """One input method: begin() focuses its input context and selects the
    input method; key_args(sym, state, release) is ProcessKeyEvent's
    argument; taken(answer) reads the answer; given_back(args) reads a
    ForwardKey signal as (symbol, is_press). With `new_context` (which returns
    (path, begin, end): a new input context, what focuses it and selects the
    input method, and what destroys it), each case and pace types into an
    input context of its own, so that what one case leaves behind (an input
    method left in English) shows in that case only."""

    def __init__(self, name, bus, service, path, iface, begin, key_args, taken, given_back,
                 new_context=None):
        self.name, self.bus, self.service, self.path, self.iface = name, bus, service, path, iface
        self.begin, self.key_args, self.taken, self.given_back = begin, key_args, taken, given_back
        self.new_context = new_context
        self.wire = Wire(bus, path, iface)
        self.all_presses = []
        self.per_pace = {}  # pace: [key events, seconds, every round right]
        self.broken = []

    def send(self, sym, state, release):
        message = Gio.DBusMessage.new_method_call(self.service, self.path, self.iface,
                                                  "ProcessKeyEvent")
        message.set_body(self.key_args(sym, state, release))
        message.set_flags(Gio.DBusMessageFlags.NO_AUTO_START)
        sent = time.perf_counter()
        self.bus.send_message(message, Gio.DBusSendMessageFlags.NONE)
        return message.get_serial(), sent

    def type(self, keys, count, gap):
        """Types the script `count` times, a key every `gap` seconds on a
        fixed schedule (a late key goes at once). Returns {serial: (symbol,
        is_release, time sent)} and the mark of the first answer."""
        mark = self.wire.mark()
        sent = {}
        due = time.perf_counter()
        for _ in range(count):
            for slot in slots(keys):
                pause = due - time.perf_counter()
                if pause > 0:
                    time.sleep(pause)
                for sym, state, release in slot:
                    serial, at = self.send(sym, state, release)
                    sent[serial] = (sym, release, at)
                due += gap
        return sent, mark

    def settle(self, sent, mark, expected):
        """Waits until every key is answered and the text is whole (or quiet).
        Returns the text, the time of the last answer or signal, and the
        press-to-answer times (seconds)."""
        end = time.monotonic() + LIMIT
        while True:
            events = self.wire.since(mark)
            answered = sum(1 for e in events if e[1] in ("reply", "error") and e[2] in sent)
            text, last, presses, errors = self.apply(sent, events)
            quiet = time.perf_counter() - (events[-1][0] if events else 0.0)
            if answered == len(sent) and (quiet > QUIET or
                                          (len(text) >= len(expected) and quiet > GRACE)):
                break
            if time.monotonic() > end:
                break
            time.sleep(0.005)
        return text, last, presses, errors

    def apply(self, sent, events):
        text, last, presses, errors = "", 0.0, [], []
        for at, kind, serial, args in events:
            if kind in ("reply", "error"):
                if serial not in sent:
                    continue  # another caller's answer on this connection
                sym, release, t0 = sent[serial]
                last = max(last, at)
                if kind == "error":
                    errors.append(args)
                    continue
                if not release:
                    presses.append(at - t0)
                    if not self.taken(args):
                        text = self.type_key(text, sym)
            elif kind == "CommitString":
                text += args[0]
                last = max(last, at)
            elif kind == "ForwardKey":
                key = self.given_back(args)
                if key is not None and key[1]:
                    text = self.type_key(text, key[0])
                    last = max(last, at)
        return text, last, presses, errors

    @staticmethod
    def type_key(text, sym):
        if sym == BACKSPACE:
            return text[:-1]
        if 0x20 <= sym <= 0x7e:
            return text + chr(sym)
        return text

    def fresh(self):
        """Focuses the input context to type into (a new one with
        new_context); returns what ends it."""
        if self.new_context is None:
            self.begin()
            return lambda: None
        self.path, begin, end = self.new_context()
        self.wire.path = self.path
        begin()
        return end

    def run_case(self, name, keys, wanted):
        end = self.fresh()
        sent, mark = self.type(keys, 1, SLOW_PACE)
        slow, _, _, _ = self.settle(sent, mark, wanted)
        end()
        if slow != wanted:
            print(f"  {self.name:<22} {name:<28} typed slowly it shows {slow!r}, "
                  f"{wanted!r} wanted", flush=True)
        n = rounds()
        rows = []
        for pace in paces():
            end = self.fresh()
            sent, mark = self.type(keys, n, pace / 1000.0)
            first = min(at for _, _, at in sent.values())
            text, last, presses, errors = self.settle(sent, mark, wanted * n)
            end()
            right = rounds_right(wanted, n, text)
            rate = len(sent) / max(1e-9, last - first)
            self.all_presses += presses
            total = self.per_pace.setdefault(pace, [0, 0.0, True])
            total[0] += len(sent)
            total[1] += max(1e-9, last - first)
            if right != n or errors:
                total[2] = False
                self.broken.append(f"{name} at {pace} ms")
            line = (f"  {self.name:<22} {name:<28} {pace:>3} ms/key: rounds right {right}/{n}"
                    f"  key events/s {rate:.0f}  press_to_answer p50 {pct(presses, 0.5):.1f}"
                    f" p99 {pct(presses, 0.99):.1f} max {pct(presses, 1.0):.1f} ms")
            if errors:
                line += f"  {len(errors)} key events got an error ({', '.join(sorted(set(errors)))})"
            if right != n:
                line += f"  text {shorten(text)!r}"
            print(line, flush=True)
            rows.append((pace, right, rate, presses))
        return rows


def rounds_right(one, count, text):
    """Rounds whose text shows whole and in place when `text` is laid
    against `one` typed `count` times."""
    if not one:
        return count if text == "" else 0
    want = one * count
    covered = [False] * len(want)
    matcher = difflib.SequenceMatcher(None, want, text, autojunk=False)
    for tag, i1, i2, _, _ in matcher.get_opcodes():
        if tag == "equal":
            for i in range(i1, i2):
                covered[i] = True
    return sum(1 for r in range(count) if all(covered[r * len(one):(r + 1) * len(one)]))


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] * 1000.0


def shorten(text, width=120):
    return text if len(text) <= width else text[:width // 2] + "..." + text[-width // 2:]


def report(switchers):
    """Types every case with each input method in turn (the last one is the
    floor, Fcitx's own pinyin) and prints the rows and the goal."""
    if not switchers:
        return
    print(f"switching: {rounds()} rounds per case and pace, paces {paces()} ms a key", flush=True)
    for name, keys, wanted in CASES:
        if not chosen(name):
            continue
        print(f"case {name}: {keys}", flush=True)
        for s in switchers:
            s.run_case(name, keys, wanted)
    floor = switchers[-1] if len(switchers) > 1 else None
    for s in switchers:
        kind = "floor, none of vexa's code" if s is floor else "vexa"
        kept = [events / seconds for events, seconds, right in s.per_pace.values() if right]
        line = (f"{s.name:<22} switching ({kind}): sustained with the order kept"
                f" {max(kept, default=0.0):.0f} key events/s"
                f"  press_to_answer p50 {pct(s.all_presses, 0.5):.1f}"
                f" p99 {pct(s.all_presses, 0.99):.1f} max {pct(s.all_presses, 1.0):.1f} ms")
        if s.broken:
            line += "  ORDER BROKEN in " + ", ".join(s.broken)
        print(line, flush=True)
    if floor is not None:
        limit = 2 * pct(floor.all_presses, 0.99)
        for s in switchers[:-1]:
            p99 = pct(s.all_presses, 0.99)
            met = p99 <= limit and not s.broken
            print(f"goal {s.name}: order kept at every pace and p99 {p99:.1f} ms <= 2x floor "
                  f"{limit:.1f} ms: {'met' if met else 'NOT MET'}", flush=True)


def method(name, bus, service, path, iface, begin, key_args, taken, given_back,
           new_context=None):
    """A Switcher for the input context at `path` of the Fcitx at `service`
    (or a new one per case and pace from `new_context`)."""
    return Switcher(name, bus, service, path, iface, begin, key_args, taken, given_back,
                    new_context)

