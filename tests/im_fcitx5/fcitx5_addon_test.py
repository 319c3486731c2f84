#!/usr/bin/python3
"""The Fcitx 5 add-on inside a real fcitx5 (private session bus, no display),
with the scripted panel client standing in for the panel service.

Run by run_fcitx5.sh, which starts fcitx5 and sets VEXA_SCRIPTED_PANEL_DIR.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fcitx5_client import (HYPER, HYPER2, IC, KEYS, META, MOD5, SHIFT, SUPER,  # noqa: E402
                           SUPER2, select_vexa, wait_for)

PANEL_DIR = os.environ["VEXA_SCRIPTED_PANEL_DIR"]


def read(name):
    try:
        with open(os.path.join(PANEL_DIR, name), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def window(name):
    for line in read("windows").splitlines():
        n, state = line.split()
        if n == name:
            return state
    return "hidden"


class AddonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ic = IC("vexa-test-1")
        cls.ic.focus_in()
        select_vexa()

    def setUp(self):
        self.ic.focus_in()
        self.ic.take()

    def test_typing_table(self):
        cases = [("nihao{space}", "你好"), ("nihaoo{BackSpace}{space}", "你好"),
                 ("zhongguo{Escape}", ""), ("nihao2", "你好2"), ("zhongguo1", "中国")]
        for keys, expected in cases:
            self.ic.take()
            self.ic.type(keys)
            self.ic.press(ord("z"))  # a marker: its preedit arrives after every commit above
            wait_for(lambda: any(n == "UpdateFormattedPreedit" and a[0] and a[0][0][0].endswith("z")
                                 for n, a in self.ic.signals), "the marker")
            self.assertEqual(self.ic.commits(), expected, keys)
            self.ic.type("{Escape}")

    def test_formatted_preedit(self):
        self.ic.type("ni")
        wait_for(lambda: any(n == "UpdateFormattedPreedit" and a[0] and a[0][0][0] == "ni"
                             for n, a in self.ic.signals), "the preedit")
        self.ic.type("{Escape}")

    def test_super_hyper_meta_go_to_the_application(self):
        for state in (SUPER, SUPER2, HYPER, HYPER2, META, SUPER | SHIFT):
            self.assertFalse(self.ic.press(ord("a"), state), hex(state))
        self.assertTrue(self.ic.press(ord("a"), MOD5))  # AltGr letters still reach the panel
        self.ic.type("{Escape}")

    def test_commit_goes_to_the_typing_context(self):
        other = IC("vexa-test-2")
        self.ic.type("nihao")
        self.ic.press(KEYS["space"])
        other.focus_in()
        wait_for(lambda: self.ic.commits() == "你好", "the commit")
        other.focus_out()
        self.assertEqual(other.commits(), "")

    def test_focus_burst_ends_hidden(self):
        wait_for(lambda: window("status") == "shown", "the status window")
        self.ic.focus_out()
        self.ic.focus_in()
        self.ic.focus_out()
        wait_for(lambda: window("status") == "hidden" and window("composition") == "hidden",
                 "the windows to hide")
        self.ic.focus_in()
        wait_for(lambda: window("status") == "shown", "the status window again")


if __name__ == "__main__":
    unittest.main(verbosity=2)
