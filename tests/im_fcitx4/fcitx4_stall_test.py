#!/usr/bin/python3
"""A panel service that stops answering mid-word, through a real Fcitx 4, the
module, the panel service and the real pinyin engine, typed by an
application that sends every key without waiting for its answer
(tests/typing/fcitx4_async.py).

"nih", the panel service stopped (SIGSTOP) for 700 ms, 1,300 ms and 3 s
while "a" (or "ao") waits, then the rest of the sentence: the word comes out all applied ("你好")
or all raw in the order typed ("niha", then the keys after it raw or as a
word of their own), never a mix; and once the service answers again the
next sentence comes out exactly, with nothing of the word given up coming
back. And with the service stopped before a word's first key, which then
waits in Fcitx 4 itself: it goes raw, and the service keeps nothing of it.

Judged by the application's text. A stop's length is the test's own action;
nothing here measures time. Run by run_fcitx4_service.sh; every wait is for
an event with a generous safety net.
"""
import os
import signal
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "typing"))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from engine_service_e2e import owner_pid  # noqa: E402
from fcitx4_async import Fcitx4Client, rounds  # noqa: E402

STOPS = (0.7, 1.3, 3.0)
GAP = 0.012
PANEL = "com.vexa.panel"


class StallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.client = Fcitx4Client()
        cls.client.select("vexa")
        # The service up, its engine loaded.
        got = rounds(cls.client, "nihao{space}", "你好", 1, GAP)
        if got != ["你好"]:
            raise AssertionError(f"the first sentence: {got!r}")

    @classmethod
    def tearDownClass(cls):
        cls.client.close()

    def sentence_end(self, start):
        """Waits until every key is answered and the text after `start`
        ends a sentence (a commit, or the space typed raw)."""
        client = self.client

        def ended():
            text = client.text[start:]
            return text.endswith(" ") or (text and ord(text[-1]) > 0x7f)
        for _ in range(60000):
            if not client.waiting and ended():
                break
            client.run(0.001)
        self.assertTrue(ended(), f"no end of the sentence: {client.text[start:]!r}")
        if client.errors:
            raise AssertionError(f"{client.errors} key events got no answer")
        return client.text[start:]

    def stopped(self, before, during, after, seconds):
        """Types `before` (every key answered), stops the panel service for
        `seconds` while `during` is typed and answered, then `after`: the
        text it all typed."""
        client = self.client
        start = len(client.text)
        client.type(before, GAP)
        client.settle(client.text)
        pid = owner_pid(PANEL)
        os.kill(pid, signal.SIGSTOP)
        # The stop's length is the test's own action.
        resume = threading.Timer(seconds, os.kill, (pid, signal.SIGCONT))
        resume.start()
        try:
            client.type(during, GAP)
            client.settle(client.text)
        finally:
            resume.join()
        client.type(after, GAP)
        text = self.sentence_end(start)
        print(f"{before}, stopped {seconds} s: {during}, then {after}: {text!r}", file=sys.stderr)
        return text

    def next_sentence_whole(self):
        """Once the service answers again the next sentence is whole: nothing
        of a word given up comes back (the service answers in order, so a
        late commit of it would come first)."""
        start = len(self.client.text)
        self.client.type("{Escape}nihao{space}", GAP)
        self.assertEqual(self.sentence_end(start), "你好", "the next sentence, or a word given "
                         "up came back")

    def test_1_stopped_mid_word_all_applied_or_all_raw(self):
        # Each stop is longer than the module's bound on a key. The word is
        # whole, or every letter typed since it began comes out raw, in
        # order, with the waiting key and the keys sent behind it (`raw`),
        # and the keys typed after the stop start a word of their own (`rest`
        # raw, or composed anew).
        cases = [("a", "o{space}", "niha", "o "), ("ao", "{space}", "nihao", " ")]
        for during, after, raw, rest_raw in cases:
            for seconds in STOPS:
                with self.subTest(during=during, stop=seconds):
                    text = self.stopped("{Escape}nih", during, after, seconds)
                    if text != "你好":
                        self.assertTrue(text.startswith(raw), "letters of one word applied and "
                                        f"typed raw, or out of order: {text!r}")
                        rest = text[len(raw):]
                        self.assertTrue(rest == rest_raw or
                                        (rest and not set(rest) & set("nihao 你好")),
                                        f"the keys after the word given up: {text!r}")
                    self.next_sentence_whole()

    def test_2_stopped_before_the_word_each_key_alone(self):
        # Escape with nothing composed is refused and ends the run of keys
        # the panel takes: "n" waits in Fcitx 4 itself and goes raw past its
        # bound (what the service made of it is dropped, so the space finds
        # nothing composed), or, when the service answers within the bound,
        # is composed and the space commits it: the word is all one or the
        # other.
        for seconds in STOPS:
            with self.subTest(stop=seconds):
                self.assertIn(self.stopped("{Escape}", "n", "{space}", seconds), ("n ", "你"))
                self.next_sentence_whole()


if __name__ == "__main__":
    unittest.main(verbosity=2)
