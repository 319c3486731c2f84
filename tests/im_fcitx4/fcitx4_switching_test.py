#!/usr/bin/python3
"""Switching between Chinese and English at a fast typist's pace through a
real Fcitx 4, the module, the panel service and the real pinyin engine, with
an application that sends every key without waiting for its answer, as
Fcitx 4's GTK module does (tests/typing/fcitx4_async.py): Fcitx 4's own
switch key (left Shift), the input method's Shift tap (right Shift), and
Ctrl+Space to the keyboard layout and back, with and without letters
between. Each case is typed 20 times at 12 ms a key; every round must come
out as it would with Fcitx 4's own pinyin. Results are judged by the text
alone.

Run by run_fcitx4_service.sh: SwitchingTest as it is; StartTest with
VEXA_E2E_HELD_SERVICE=1 (the panel service comes up only when the test
opens the gate).
"""
import errno
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "typing"))
from fcitx4_async import (IC_IFACE, IM_IFACE, IM_PATH, Fcitx4Client, _sync,  # noqa: E402
                          rounds)
from gi.repository import Gio, GLib  # noqa: E402

ROUNDS = 20
GAP = 0.012

# (keys, what one round shows). Left Shift is Fcitx 4's switch key: what is
# composed goes out as typed and letters pass to the application until the
# next tap. Right Shift and Right Ctrl are the input method's own taps.
# Ctrl+Space is Fcitx 4's trigger key.
SWITCHING_CASES = [
    ("ni{Shift_L}{Shift_L}hao{space}", "ni好"),
    ("nihao{Shift_L}ok{Shift_L}women{space}", "nihaook我们"),
    ("nihao{space}{ctrl+space}{ctrl+space}", "你好"),
    ("nihao{space}{ctrl+space}ok{ctrl+space}", "你好ok"),
    # The switch right after a commit.
    ("women{space}{Shift_L}ok{Shift_L}", "我们ok"),
    ("women{space}{ctrl+space}ok{ctrl+space}zhongguo{space}", "我们ok中国"),
    ("nihao{Shift_R}ok{Shift_R}women{space}", "nihaook我们"),
    ("nihao{Control_R}ok{Control_R}women{space}", "nihaook我们"),
    # A key the input method refused, given back before the switch.
    ("nihao{space}1{Shift_L}ok{Shift_L}", "你好1ok"),
    ("nihao{space}{equal}{ctrl+space}x{ctrl+space}", "你好=x"),
]


class SwitchingTest(unittest.TestCase):
    def test_switching_table_every_round_right(self):
        self.maxDiff = None
        failed = []
        for keys, expected in SWITCHING_CASES:
            client = Fcitx4Client()
            client.select("vexa")
            got = rounds(client, keys, expected, ROUNDS, GAP)
            client.close()
            wrong = [text for text in got if text != expected]
            if wrong:
                failed.append(f"{keys!r}: {len(wrong)}/{ROUNDS} rounds wrong, e.g. {wrong[:3]!r}")
        self.assertEqual(failed, [])


def focus(client):
    _sync(client.bus, client.path, IC_IFACE, "FocusIn")
    _sync(client.bus, client.path, IC_IFACE, "EnableIC")


def unfocus(client):
    _sync(client.bus, client.path, IC_IFACE, "FocusOut")


class ContextSwitchTest(unittest.TestCase):
    """Input contexts and input methods switched mid-word at a fast typist's
    pace, without waiting for any answer: each context gets its keys once,
    in the order typed, and each word all composed or all raw."""

    def test_focus_moves_mid_word(self):
        # A composes "wo" when the focus moves to B, which the switch key
        # turns to English and back: A's word ends with its focus (nothing
        # of it shows), B's raw letters come in their place, and A composes
        # again when the focus comes back.
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        a = Fcitx4Client(bus)
        a.select("vexa")
        # The panel service is up before the rounds (keys that wait for its
        # start may all go raw instead, which is right but not this case).
        self.assertEqual(rounds(a, "nihao{space}", "你好", 1, GAP), ["你好"])
        a.text = ""
        b = Fcitx4Client(bus)
        b.select("vexa")
        for _ in range(ROUNDS):
            unfocus(b)
            focus(a)
            a.type("nihao{space}wo", GAP)
            unfocus(a)
            focus(b)
            b.type("{Shift_L}ok{Shift_L}", GAP)
            unfocus(b)
            focus(a)
            a.type("women{space}", GAP)
        want_a, want_b = "你好我们" * ROUNDS, "ok" * ROUNDS
        self.assertEqual((a.settle(want_a), b.settle(want_b)), (want_a, want_b))
        a.close()
        b.close()

    def test_input_method_switched_mid_word(self):
        # Another input method takes the keys mid-word: the word so far is
        # committed as typed before the letters that follow.
        client = Fcitx4Client()
        client.select("vexa")
        set_im = [lambda im=im: _sync(client.bus, IM_PATH, IM_IFACE, "SetCurrentIM",
                                      GLib.Variant("(s)", (im,)))
                  for im in ("fcitx-keyboard-us", "vexa")]
        for _ in range(ROUNDS):
            client.type("ni", GAP)
            set_im[0]()
            client.type("ok", GAP)
            set_im[1]()
            client.type("hao{space}", GAP)
        want = "niok好" * ROUNDS
        self.assertEqual(client.settle(want), want)
        client.close()


class StartTest(unittest.TestCase):
    """The first keys typed while the panel service starts."""

    def open_gate(self, client):
        gate = os.path.join(os.environ["VEXA_TEST_SCRATCH"], "start-gate")
        fd = []

        def reader_waits():
            try:
                fd.append(os.open(gate, os.O_WRONLY | os.O_NONBLOCK))
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
            return bool(fd)
        end_rounds = 30000
        while not reader_waits():
            client.run(0.01)
            end_rounds -= 1
            self.assertGreater(end_rounds, 0, "the service's start was never held")
        os.write(fd[0], b"go\n")
        os.close(fd[0])

    def test_keys_typed_while_the_service_starts_come_in_order(self):
        client = Fcitx4Client()
        client.select("vexa")
        # Fcitx 4 answers every key while the service is held; what they
        # type shows once the service answers, in the order typed.
        typed = "nihao{space}12{equal}women{Return}3{minus}"
        client.type(typed, GAP)
        client.settle("")  # every key answered
        self.assertEqual(client.text, "")
        self.open_gate(client)
        expected = "你好12=women3-"
        self.assertEqual(client.settle(expected), expected)
        # And typing goes on as always.
        got = rounds(client, "nihao{Shift_L}ok{Shift_L}women{space}", "nihaook我们", 5, GAP)
        self.assertEqual(got, ["nihaook我们"] * 5)
        client.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
