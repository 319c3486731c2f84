#!/usr/bin/python3
"""Typing Chinese through a real fcitx5, the add-on, the sd-bus panel client,
the panel service started by D-Bus activation and the real pinyin engine.

Run by run_fcitx5_service.sh. Every wait is for an event with a generous
safety net.
"""
import os
import signal
import sys
import time
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from key_script import FAST_TYPING_CASES  # noqa: E402
from fcitx5_client import (CTRL_IFACE, CTRL_PATH, HYPER, IC, KEYS, META, MOD5,  # noqa: E402
                           SUPER, call, select_vexa, wait_for)


def service_pid():
    r = Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", GLib.Variant("(s)", ("com.vexa.panel",)),
        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    return r.unpack()[0]


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ic = IC("vexa-e2e")
        cls.ic.focus_in()
        select_vexa()

    def setUp(self):
        self.ic.focus_in()
        self.ic.take()

    def typed(self, keys, gap=0.0):
        self.ic.take()
        self.ic.type(keys, gap)
        return self.ic

    def test_1_typing_table(self):
        for keys, expected in [("nihao{space}", "你好"), ("nihaoo{BackSpace}{space}", "你好"),
                               ("nihao{Escape}", ""), ("nihao1", "你好")]:
            ic = self.typed(keys)
            wait_for(lambda: ic.commits() == expected or (expected == "" and not ic.commits()),
                     keys)
            self.assertEqual(ic.commits(), expected, keys)

    def test_2_foreign_modifiers_pass(self):
        for state in (SUPER, HYPER, META):
            self.assertFalse(self.ic.press(ord("a"), state))
        self.assertTrue(self.ic.press(ord("a"), MOD5))
        self.ic.type("{Escape}")

    def test_3_commit_stays_with_its_context(self):
        other = IC("vexa-e2e-2")
        self.ic.type("nihao")
        self.ic.press(KEYS["space"])
        other.focus_in()
        wait_for(lambda: self.ic.commits() == "你好", "the commit")
        self.assertEqual(other.commits(), "")

    def test_4_fast_typing_keeps_every_key(self):
        # A fast typist's 12 ms a key: doubled letters, long sentences, a choice
        # of the first words only, and the case after it. Return commits the
        # letters as typed, so a lost or doubled key shows.
        for keys, expected in FAST_TYPING_CASES:
            ic = self.typed(keys, gap=0.012)
            wait_for(lambda: len(ic.commits()) >= len(expected), keys)
            self.assertEqual(ic.commits(), expected, keys)

    def test_5_shift_tap_commits_the_composition(self):
        # The tap commits what was typed and switches to English; the next tap
        # switches back.
        ic = self.typed("nihao{Shift_L}", gap=0.012)
        wait_for(lambda: ic.commits() == "nihao", "the commit of the tap")
        self.assertFalse(ic.press(ord("w")), "English passes letters to the application")
        ic.type("{Shift_L}nihao{space}")
        wait_for(lambda: ic.commits() == "nihao你好", "Chinese after the second tap")
        self.assertEqual(ic.commits(), "nihao你好")

    def test_9_service_away_keys_pass(self):
        os.remove(os.environ["VEXA_TEST_SERVICE_FILE"])
        Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReloadConfig", None, None, Gio.DBusCallFlags.NONE, 5000, None)
        os.kill(service_pid(), signal.SIGKILL)
        for key in "nihao":
            start = time.monotonic()
            self.assertFalse(self.ic.press(ord(key)))
            # No call waits out a D-Bus timeout; the bound is loose so a busy
            # machine does not fail it.
            self.assertLess(time.monotonic() - start, 10.0, key)
        # Fcitx 5 still answers.
        call(CTRL_PATH, CTRL_IFACE, "CurrentInputMethod", None, "(s)")


if __name__ == "__main__":
    unittest.main(verbosity=2)
