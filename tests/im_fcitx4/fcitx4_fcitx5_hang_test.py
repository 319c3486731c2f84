#!/usr/bin/python3
"""Fcitx 4 and Fcitx 5 at once through one panel service, both input methods
with their engine from the engine service (VEXA_TEST_ENGINE_IMS names
both). Fcitx 4's engine processor is stopped again and again, each time with
a Fcitx 4 key waiting on it, while Fcitx 5 types: the panel service runs
each identity's calls on a lane of its own, so Fcitx 5's keys never wait
for Fcitx 4's hung engine (none is typed raw, but for one sentence where a
busy machine held a key past its bound) and each sentence commits what it
should.

Judged by what Fcitx 5's application got. Run by run_fcitx4_service.sh
with VEXA_E2E_FCITX5=1. Every wait is for an event with a generous safety
net.
"""
import os
import signal
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "im_fcitx5"))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import fcitx5_client as f5  # noqa: E402
from engine_service_e2e import owner_pid  # noqa: E402
from fcitx5_engine_service_test import ENGINE, forwarded, processors_of  # noqa: E402
from fcitx4_service_test import IC, select_vexa, wait_for  # noqa: E402
from key_script import FAST_TYPING_CASES  # noqa: E402


class HungEngineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.f4 = IC()
        select_vexa()
        cls.f4.signals = []
        cls.f4.type("nihao{space}")
        wait_for(lambda: cls.f4.commits() == "你好", "the first Fcitx 4 commit")
        cls.f5 = f5.IC("vexa-e2e-5")
        cls.f5.focus_in()
        f5.select_vexa()
        cls.f5.take()
        cls.f5.type("nihao{space}")
        f5.wait_for(lambda: cls.f5.commits() == "你好", "the first Fcitx 5 commit")

    def test_fcitx4_engine_hung_fcitx5_types(self):
        service = owner_pid(ENGINE)
        self.assertTrue(processors_of(service, "im.module=fcitx4"), "Fcitx 4's processor")
        typing = threading.Event()
        stopped = []

        def hang_fcitx4():
            # Until Fcitx 5's typing is done: Fcitx 4's processor stopped,
            # then a Fcitx 4 key, which waits out the bound and the repair.
            while not typing.is_set():
                for pid in processors_of(service, "im.module=fcitx4"):
                    os.kill(pid, signal.SIGSTOP)
                    stopped.append(pid)
                self.f4.key(ord("n"))

        hanging = threading.Thread(target=hang_fcitx4)
        hanging.start()
        try:
            f5.wait_for(lambda: stopped, "Fcitx 4's processor stopped")
            late = []
            for keys, expected in FAST_TYPING_CASES[:4]:
                self.f5.take()
                self.f5.type(keys, gap=0.012)
                # (letters typed raw come as commits, or as keys given back)
                f5.wait_for(lambda: len(self.f5.commits()) + len(forwarded(self.f5))
                            >= len(expected), keys)
                # A key answered late gives its sentence back raw: a busy
                # machine can hold one key past its bound now and then, while
                # keys that waited for Fcitx 4's hung engine would be late in
                # every sentence.
                if forwarded(self.f5) or self.f5.commits() != expected:
                    late.append((keys, self.f5.commits(), forwarded(self.f5)))
            self.assertLessEqual(len(late), 1, "Fcitx 5 sentences not as typed: %s" % late)
        finally:
            typing.set()
            hanging.join()
        self.assertGreater(len(set(stopped)), 1, "Fcitx 4's engine was repaired and hung again")


if __name__ == "__main__":
    unittest.main(verbosity=2)
