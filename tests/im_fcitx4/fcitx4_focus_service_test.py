#!/usr/bin/python3
"""Compositions and input contexts, and a panel service that goes away,
through a real Fcitx 4, the module, the libdbus panel client, the panel
service started by D-Bus activation and the real pinyin engine.

Run by run_fcitx4_service.sh. Every wait is for an event with a generous
safety net; the one bound that involves time (activations while the service
cannot start, tests/common/failing_service.py) is computed from the time the
keys took.
"""
import os
import signal
import sys
import unittest

from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import failing_service  # noqa: E402
from fcitx4_service_test import (IC, IC_IFACE, IM, IM_IFACE, IM_PATH, bus_call, call,  # noqa: E402
                                 wait_for)

PANEL = "com.vexa.panel"


def service_running():
    return bus_call("NameHasOwner", GLib.Variant("(s)", (PANEL,)), "(b)")[0]


def kill_service():
    pid = bus_call("GetConnectionUnixProcessID", GLib.Variant("(s)", (PANEL,)), "(u)")[0]
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not service_running(), "the killed service's name to go")


def ic_call(ic, method):
    call(ic.path, IC_IFACE, method)


class FocusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.a = IC()
        call(IM_PATH, IM_IFACE, "SetCurrentIM", GLib.Variant("(s)", (IM,)))
        wait_for(lambda: call(IM_PATH, IM_IFACE, "GetCurrentIM", None, "(s)")[0] == IM,
                 "the input method")
        cls.b = IC()
        ic_call(cls.b, "FocusOut")
        ic_call(cls.a, "FocusIn")

    def commit_in(self, ic, keys, expected):
        ic.type(keys)
        wait_for(lambda: ic.commits() == expected, f"{expected!r} in {ic.path}")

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

    def test_3_a_service_that_cannot_start_is_not_started_per_key(self):
        scratch = os.environ["VEXA_TEST_SCRATCH"]
        count = failing_service.install(os.path.join(scratch, "services", PANEL + ".service"),
                                        scratch, lambda: bus_call("ReloadConfig", None, None))
        kill_service()
        self.focus(self.a)
        failing_service.type_and_check(self, self.a.key, count, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
