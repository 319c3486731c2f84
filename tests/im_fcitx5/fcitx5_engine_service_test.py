#!/usr/bin/python3
"""Typing Chinese through a real fcitx5, the add-on, the panel service and,
with the input method's ise.ini of type "gdbus", the engine service (GDBus,
or Qt D-Bus with VEXA_TEST_ENGINE_SERVICE_TYPE=qdbus), both started by D-Bus
activation, with the real pinyin engine in the engine
processor. The processor is killed once between sentences and once in the
middle of one (the letters typed before it come back: 你好, never 奥); the
service itself is killed and the next sentence commits.

Run by run_fcitx5_service.sh. Every wait is for an event with a generous
safety net.
"""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from key_script import FAST_TYPING_CASES  # noqa: E402
from engine_service_e2e import children, owner_pid, use_engine_service  # noqa: E402
from fcitx5_client import TypingCase, wait_for  # noqa: E402


def gone_or_zombie(pid):
    try:
        with open("/proc/%d/status" % pid, encoding="utf-8") as f:
            return "zombie" in f.read()
    except FileNotFoundError:
        return True


class EngineServiceTest(TypingCase):
    @classmethod
    def prepare(cls):
        # Before the panel service reads the input method's settings: its
        # engine comes from the engine service.
        use_engine_service("fcitx5", "vexa-pinyin")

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


    def test_4_killed_mid_composition_keeps_the_letters_typed(self):
        service = owner_pid("com.vexa.engine")
        ic = self.typed("nih", gap=0.012)  # each key answered: the composition is in the engine
        (processor,) = children(service)
        os.kill(processor, signal.SIGKILL)
        ic.type("ao{space}", gap=0.012)
        wait_for(lambda: ic.commits() != "", lambda: "a commit, got %r" % ic.commits())
        self.assertEqual(ic.commits(), "你好")

    def test_5_restarted_service_next_sentence_commits(self):
        service = owner_pid("com.vexa.engine")
        os.kill(service, signal.SIGKILL)
        wait_for(lambda: gone_or_zombie(service), "the service's end")
        # The first key activates the service again; the client gives it the mode.
        ic = self.typed("nihao{space}", gap=0.012)
        wait_for(lambda: ic.commits() != "", lambda: "a commit, got %r" % ic.commits())
        self.assertEqual(ic.commits(), "你好")
        self.assertNotEqual(owner_pid("com.vexa.engine"), service)


if __name__ == "__main__":
    unittest.main(verbosity=2)
