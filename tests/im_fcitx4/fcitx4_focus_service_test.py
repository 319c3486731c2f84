#!/usr/bin/python3
"""Compositions and input contexts, and a panel service that goes away,
through a real Fcitx 4, the module, the libdbus panel client, the panel
service started by D-Bus activation and the real pinyin engine.

Run by run_fcitx4_service.sh. Every wait is for an event with a generous
safety net; the one bound that involves time (activations while the service
cannot start, tests/common/failing_service.py) is computed from the time the
keys took.
"""
import errno
import os
import signal
import sys
import unittest

from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import failing_service  # noqa: E402
from panel_calls import PanelCalls, window_rect  # noqa: E402
from fcitx4_service_test import (IC, IC_IFACE, IM, IM_IFACE, IM_PATH, KEYS, bus_call,  # noqa: E402
                                 call, select_vexa, wait_for)
from key_script import key_symbols  # noqa: E402

PANEL = "com.vexa.panel"
READY = "vexa: the panel service is ready"


def read_log():
    with open(os.path.join(os.environ["VEXA_TEST_SCRATCH"], "fcitx4.log"), errors="replace") as f:
        return f.read()


def service_running():
    return bus_call("NameHasOwner", GLib.Variant("(s)", (PANEL,)), "(b)")[0]


def kill_service():
    pid = bus_call("GetConnectionUnixProcessID", GLib.Variant("(s)", (PANEL,)), "(u)")[0]
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not service_running(), "the killed service's name to go")


def ic_call(ic, method):
    call(ic.path, IC_IFACE, method)


def type_noted(ic, text):
    """Types `text`; a press Fcitx 4 does not take goes to the application
    itself, noted in its place among the signals that came before its
    answer."""
    for sym in key_symbols(text, KEYS):
        if not ic.key(sym):
            ic.signals.append(("Raw", (sym, 0, 0)))


def passed_on(ic):
    """What the application got, in order: commits and the key presses
    forwarded to it or not taken, as their characters."""
    out = []
    for name, args in ic.signals:
        if name == "CommitString":
            out.append(args[0])
        elif name in ("ForwardKey", "Raw") and args[2] == 0:
            out.append(chr(args[0]) if args[0] < 0x100 else "<%x>" % args[0])
    return "".join(out)


class FocusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.a = IC()
        select_vexa()
        cls.b = IC()
        ic_call(cls.b, "FocusOut")
        ic_call(cls.a, "FocusIn")

    def commit_in(self, ic, keys, expected):
        ic.type(keys)
        wait_for(lambda: ic.commits() == expected, f"{expected!r} in {ic.path}, not {ic.signals!r}")

    def focus(self, ic):
        ic_call(ic, "FocusIn")
        ic_call(ic, "EnableIC")

    def test_1_no_composition_outlives_its_context(self):
        a, b = self.a, self.b

        def focus_out():
            ic_call(a, "FocusOut")
            self.focus(b)
            return b

        def reset():
            ic_call(a, "Reset")
            return a

        def focus_back():
            ic_call(a, "FocusOut")
            self.focus(a)
            return a

        def destroy():
            ic_call(a, "FocusOut")
            ic_call(a, "DestroyIC")
            self.focus(b)
            return b

        for name, move in [("focus out", focus_out), ("reset", reset),
                           ("focus out and back", focus_back), ("destroyed", destroy)]:
            with self.subTest(name):
                ic_call(b, "FocusOut")
                self.focus(a)
                a.signals, b.signals = [], []
                a.type("nihao")
                target = move()
                self.commit_in(target, "wo{space}", "我")
                self.assertEqual(a.commits() if target is b else b.commits(), "", name)
        self.__class__.a = b

    def test_1a_the_composition_window_follows_the_cursor(self):
        # The module places the window from window reads Fcitx 4 does not
        # wait for; the window gets there all the same.
        ic = self.a
        self.focus(ic)
        calls = PanelCalls()
        self.addCleanup(calls.close)
        for x, y in [(100, 100), (300, 200)]:
            ic.signals = []
            call(ic.path, IC_IFACE, "SetCursorRect", GLib.Variant("(iiii)", (x, y, 2, 20)))
            ic.type("ni")
            wait_for(lambda: len(calls.uids) == 1, "the identity in a call")
            uid = next(iter(calls.uids))
            # At the cursor's bottom right.
            wait_for(lambda: window_rect(uid, "composition")[:2] == (x + 2, y + 20),
                     f"the window at {x + 2},{y + 20}")
            self.commit_in(ic, "{space}", "你")

    def test_2_typing_returns_after_the_service_is_killed(self):
        ic = self.a
        self.focus(ic)
        ic.signals = []
        ic.type("zhong")
        kill_service()
        ic.type("{Escape}")  # goes to the application or to the new service
        for keys, expected in [("nihao{space}", "你好"), ("zhongguo{space}", "中国")]:
            ic.signals = []
            self.commit_in(ic, keys, expected)
        self.assertTrue(service_running())

    def test_2a_losing_the_focus_after_the_service_died_starts_no_service(self):
        # The composition went with the killed service: the focus change
        # calls nothing, where a call would start a new service and keep
        # Fcitx 4 waiting for it. Typing comes back after.
        ic = self.a
        self.focus(ic)
        ic.signals = []
        self.commit_in(ic, "nihao{space}", "你好")
        ic.type("ni")
        kill_service()
        ic_call(ic, "FocusOut")
        self.assertFalse(service_running())
        self.focus(ic)
        ic.signals = []
        self.commit_in(ic, "zhongguo{space}", "中国")

    def test_2b_the_service_killed_while_keys_wait(self):
        # The panel service is stopped at a letter of a word and killed while
        # the rest of the word waits for it (well within the module's wait
        # for a key's answer): the service's name goes, and with it what it
        # composed. The word reaches the application raw, whole and once, its
        # end raw too; the next word goes to the service started again.
        ic = self.a
        self.focus(ic)
        ic.signals = []
        self.commit_in(ic, "{Escape}wo{space}", "我")
        ic.signals = []
        ic.type("ni")
        pid = bus_call("GetConnectionUnixProcessID", GLib.Variant("(s)", (PANEL,)), "(u)")[0]
        os.kill(pid, signal.SIGSTOP)
        try:
            type_noted(ic, "hao")
        finally:
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not service_running(), "the killed service's name to go")
        wait_for(lambda: passed_on(ic) == "nihao", "'nihao' raw")
        type_noted(ic, "{space}zhongguo{space}")
        wait_for(lambda: passed_on(ic) == "nihao 中国", "'nihao 中国'")
        self.assertEqual(passed_on(ic), "nihao 中国")
        self.assertTrue(service_running())

    def test_3_a_service_that_cannot_start_is_not_started_per_key(self):
        scratch = os.environ["VEXA_TEST_SCRATCH"]
        count = failing_service.install(os.path.join(scratch, "services", PANEL + ".service"),
                                        scratch, lambda: bus_call("ReloadConfig", None, None))
        kill_service()
        ic = self.a
        self.focus(ic)
        ic.signals = []

        def given_back(n):
            # Key presses that waited for the start that failed.
            wait_for(lambda: sum(1 for name, args in ic.signals
                                 if name == "ForwardKey" and args[2] == 0) >= n,
                     f"{n} keys back")

        # The module asks again at once for a start that failed, four times.
        failing_service.type_and_check(self, ic.key, count, 0, given_back, attempts=4)


class ActivationTest(unittest.TestCase):
    """Run with VEXA_E2E_HELD_SERVICE=1: the panel service, started by Fcitx 4
    for vexa, comes up only when the test opens the gate."""

    def open_gate(self):
        gate = os.path.join(os.environ["VEXA_TEST_SCRATCH"], "start-gate")
        fd = []

        def reader_waits():
            try:
                fd.append(os.open(gate, os.O_WRONLY | os.O_NONBLOCK))
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
            return bool(fd)

        wait_for(reader_waits, "the held start of the service")
        os.write(fd[0], b"go\n")
        os.close(fd[0])

    def test_fcitx4_never_waits_for_the_service_to_start(self):
        ic = IC()
        call(IM_PATH, IM_IFACE, "SetCurrentIM", GLib.Variant("(s)", (IM,)))
        # The service is held: Fcitx 4's loop still answers, and the keys
        # typed meanwhile wait for the service; none is lost.
        self.assertEqual(call(IM_PATH, IM_IFACE, "GetCurrentIM", None, "(s)")[0], IM)
        self.assertEqual([ic.key(ord(k)) for k in "ni"], [1, 1])
        self.assertFalse(service_running())
        self.assertEqual(ic.commits(), "")
        self.assertNotIn(READY, read_log())
        self.open_gate()
        wait_for(lambda: READY in read_log(), "the service to answer")
        ic.type("hao{space}")
        wait_for(lambda: ic.commits() == "你好", "the commit")
        self.assertFalse([a for n, a in ic.signals if n == "ForwardKey"])


class SlowStartTest(unittest.TestCase):
    """Run on a fresh bus whose panel service takes 6 s to start
    (VEXA_TEST_SERVICE_PRELUDE), longer than a start may take (isp.ini's
    start_timeout_ms, 5 s); Fcitx 4 asked for it when it loaded the
    module."""

    def test_the_first_word_typed_at_once_waits_for_a_slow_start(self):
        ic = IC()
        select_vexa()
        ic.type("nihao{space}")
        self.assertFalse(service_running(), "the service was up before the word was typed")
        self.assertEqual(ic.commits(), "")
        wait_for(lambda: ic.commits() == "你好", f"你好, not {ic.signals!r}")
        # No key press of the word went to the application.
        self.assertFalse([a for n, a in ic.signals if n == "ForwardKey" and a[2] == 0])


class StartPastActivationBoundTest(unittest.TestCase):
    """Run on a fresh bus whose panel service takes 26 s to start
    (VEXA_TEST_SERVICE_PRELUDE), past the bus daemon's activation bound
    (service_start_timeout, 25 s), which ends that start: the first word
    typed at once is not lost but goes to the application as typed, once the
    starts asked again (each bound by isp.ini's start_timeout_ms) ran out."""

    def test_the_first_word_is_typed_raw_when_the_service_never_comes(self):
        ic = IC()
        select_vexa()
        ic.type("nihao{space}")
        self.assertEqual(ic.commits(), "")

        def forwarded():
            return "".join(chr(a[0]) for n, a in ic.signals if n == "ForwardKey" and a[2] == 0)

        wait_for(lambda: forwarded() == "nihao ", "the word forwarded as typed", limit=60)
        self.assertEqual(ic.commits(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
