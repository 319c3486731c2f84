#!/usr/bin/python3
"""Typing Chinese through a real Fcitx 4, the module, the panel service and,
with the input method's ise.ini of type "gdbus", the engine service (GDBus,
or Qt D-Bus with VEXA_TEST_ENGINE_SERVICE_TYPE=qdbus), both started by D-Bus
activation, with the real pinyin engine in the engine processor. The
processor is killed once; the next sentence still commits.

Run by run_fcitx4_service.sh. Every wait is for an event with a generous
safety net.
"""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from key_script import FAST_TYPING_CASES  # noqa: E402
from engine_service_e2e import children, owner_pid, check_engine_service  # noqa: E402
from fcitx4_service_test import IM, TypingCase  # noqa: E402

ENGINE = "com.vexa.engine"


class EngineServiceTest(TypingCase):
    @classmethod
    def prepare(cls):
        # The input method's engine comes from the engine service.
        check_engine_service("fcitx4", IM, os.environ.get("VEXA_TEST_ENGINE_SERVICE_TYPE", "gdbus"))

    def test_1_fast_typing_through_the_engine_service(self):
        # Doubled letters, long sentences, a choice of the first words only
        # and the case after it, at 12 ms a key; Return commits the letters as
        # typed, so a lost or doubled key shows.
        for keys, expected in [("nihao{space}", "你好")] + FAST_TYPING_CASES:
            self.assertEqual(self.typed(keys, expected, gap=0.012), expected, keys)
        # The one identity has one processor in the engine service.
        self.assertEqual(len(children(owner_pid(ENGINE))), 1)

    def test_2_killed_processor_next_sentence_commits(self):
        service = owner_pid(ENGINE)
        (processor,) = children(service)
        os.kill(processor, signal.SIGKILL)
        for keys, expected in [("woshizhongguoren{space}", "我是中国人"),
                               ("nihaoshijie2{space}", "你好世界")]:
            self.assertEqual(self.typed(keys, expected, gap=0.012), expected, keys)
        self.assertNotIn(processor, children(service))
        self.assertEqual(owner_pid(ENGINE), service)


if __name__ == "__main__":
    unittest.main(verbosity=2)
