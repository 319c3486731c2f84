#!/usr/bin/python3
"""Typing Chinese through a real fcitx5, the add-on, the panel service and,
with the input method's ise.ini of type "gdbus", the engine service (GDBus,
or Qt D-Bus with VEXA_TEST_ENGINE_SERVICE_TYPE=qdbus), both started by D-Bus
activation, with the real pinyin engine in the engine
processor. The processor is killed once; the next sentence still commits.

Run by run_fcitx5_service.sh. Every wait is for an event with a generous
safety net.
"""
import os
import re
import signal
import sys
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from key_script import FAST_TYPING_CASES  # noqa: E402
from fcitx5_client import IC, select_vexa, wait_for  # noqa: E402


def owner_pid(name):
    r = Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)),
        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    return r.unpack()[0]


def children(pid):
    """The living child processes of pid (of any of its threads)."""
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            found += [int(c) for c in f.read().split()]
    return found


class EngineServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Before the panel service reads the input method's settings: its
        # engine comes from the engine service.
        ise = os.path.join(os.environ["VEXA_APP_DIR"], "etc/modules/im/fcitx5/vexa-pinyin/ise.ini")
        with open(ise, encoding="utf-8") as f:
            text = f.read()
        with open(ise, "w", encoding="utf-8") as f:
            f.write(re.sub(r"(?m)^type = inner$", "type = gdbus", text, count=1))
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

    def test_1_nihao_through_the_engine_service(self):
        ic = self.typed("nihao{space}")
        wait_for(lambda: ic.commits() == "你好", "the commit")
        self.assertEqual(len(children(owner_pid("com.vexa.engine"))), 1)

    def test_2_fast_typing_keeps_every_key(self):
        for keys, expected in FAST_TYPING_CASES:
            ic = self.typed(keys, gap=0.012)
            wait_for(lambda: len(ic.commits()) >= len(expected), keys)
            self.assertEqual(ic.commits(), expected, keys)

    def test_3_killed_processor_next_sentence_commits(self):
        service = owner_pid("com.vexa.engine")
        (processor,) = children(service)
        os.kill(processor, signal.SIGKILL)
        ic = self.typed("nihao{space}", gap=0.012)
        wait_for(lambda: ic.commits() == "你好", lambda: "the commit, got %r" % ic.commits())
        self.assertEqual(ic.commits(), "你好")
        self.assertNotIn(processor, children(service))
        self.assertEqual(owner_pid("com.vexa.engine"), service)


if __name__ == "__main__":
    unittest.main(verbosity=2)
