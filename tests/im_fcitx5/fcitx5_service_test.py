#!/usr/bin/python3
"""Typing Chinese through a real fcitx5, the add-on, the sd-bus panel client,
the panel service started by D-Bus activation and the real pinyin engine.

Run by run_fcitx5_service.sh. Every wait is for an event with a generous
safety net.
"""
import os
import signal
import sys
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from key_script import FAST_TYPING_CASES  # noqa: E402
from engine_service_e2e import owner_pid  # noqa: E402
from fcitx5_client import (CAPS, CLIENT_PANEL, CTRL_IFACE, CTRL_PATH, HYPER, IC,  # noqa: E402
                           KEYS, META, MOD5, SUPER, TypingCase, call, select_vexa, wait_for)


class ServiceTest(TypingCase):
    @classmethod
    def prepare(cls):
        # Before the add-on reads the staged settings (at the first
        # activation): candidates in Fcitx 5's input panel.
        ini = os.path.join(os.environ["VEXA_APP_DIR"],
                           "etc/modules/im/fcitx5/vexa-pinyin/frontend.ini")
        with open(ini, "a", encoding="utf-8") as f:
            f.write("\n[module]\nWaylandCandidateWindow=fcitx\n")

    def test_1_typing_table(self):
        # "/" and "\\" are taken by the composition and change nothing.
        for keys, expected in [("nihao{space}", "你好"), ("nihaoo{BackSpace}{space}", "你好"),
                               ("nihao{Escape}", ""), ("nihao1", "你好"),
                               ("nihao/{space}", "你好"), ("nihao\\{space}", "你好")]:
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
        # Left Shift is Fcitx 5's own key (to the first input method and
        # back), Right Shift vexa's switch to English and back: either tap
        # commits what was typed, and letters then pass to the application.
        for shift in ("{Shift_L}", "{Shift_R}"):
            ic = self.typed("nihao" + shift, gap=0.012)
            wait_for(lambda: ic.commits() == "nihao", "the commit of the tap " + shift)
            self.assertFalse(ic.press(ord("w")), "letters pass to the application " + shift)
            ic.type(shift + "nihao{space}")
            wait_for(lambda: ic.commits() == "nihao你好", "Chinese after the tap " + shift)
            self.assertEqual(ic.commits(), "nihao你好", shift)

    def test_6_fcitx5_input_panel_route(self):
        # The route a Wayland application takes where no window position is
        # known (forced here for every context by the setting): the
        # composition and the candidates go to Fcitx 5's own input panel,
        # read back as the client-side panel; keys and commits unchanged.
        ic = IC("vexa-e2e-panel", caps=CAPS | CLIENT_PANEL)
        ic.focus_in()
        select_vexa()
        ic.take()
        ic.type("nihao")
        wait_for(lambda: ic.panel() is not None and "你好" in ic.panel()[1],
                 lambda: "the candidates, got %s" % (ic.panel(),))
        self.assertEqual(ic.preedit().replace("'", ""), "nihao")
        ic.press(KEYS["space"])
        wait_for(lambda: ic.commits() == "你好", "the commit")
        wait_for(lambda: ic.panel() == ("", []), lambda: "the emptied panel, got %s" % (ic.panel(),))
        self.assertEqual(ic.preedit(), "")
        ic.focus_out()

    def test_9_service_away_keys_pass(self):
        os.remove(os.environ["VEXA_TEST_SERVICE_FILE"])
        Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReloadConfig", None, None, Gio.DBusCallFlags.NONE, 5000, None)
        os.kill(owner_pid("com.vexa.panel"), signal.SIGKILL)
        # Each letter reaches the application once, in order: passed on at
        # once, or (when the add-on had not yet seen the service go) taken
        # and sent back as a key before the next press is answered.
        def forwarded():
            return [chr(a[0]) for n, a in self.ic.signals if n == "ForwardKey" and not a[2]]
        got, used = "", 0
        for key in "nihao":
            taken = self.ic.press(ord(key))
            # The keys sent back before this answer are dispatched first.
            while GLib.MainContext.default().iteration(False):
                pass
            got += "".join(forwarded()[used:])
            used = len(forwarded())
            if not taken:
                got += key
        wait_for(lambda: len(got) + len(forwarded()) - used >= 5,
                 lambda: f"every letter, got {got!r} and {forwarded()[used:]}")
        self.assertEqual(got + "".join(forwarded()[used:]), "nihao")
        self.assertEqual(self.ic.commits(), "")
        # Fcitx 5 still answers.
        call(CTRL_PATH, CTRL_IFACE, "CurrentInputMethod", None, "(s)")


if __name__ == "__main__":
    unittest.main(verbosity=2)
