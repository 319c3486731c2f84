#!/usr/bin/python3
"""A panel service that stops answering mid-word, through a real Fcitx 4, the
module, the panel service and the real pinyin engine, typed by an
application that sends every key without waiting for its answer
(tests/typing/fcitx4_async.py).

A committed word, then "nih", the panel service stopped (SIGSTOP) for
700 ms, 1,300 ms, 3 s and 10 s while "a" (or "ao") waits, then the rest of
the sentence: a late service is waited for, without Fcitx 4 waiting, and
the word comes out all applied ("你好") or, past the module's wait (the
10 s stop; a short one only on a busy machine), all raw with the space
that ends it, never a mix; the word before it stays as it was; and once
the service answers again the next sentence comes out exactly, with
nothing of the word given up coming back. And with the service stopped
before a word's first key, which then waits in Fcitx 4 itself: it is
applied, or goes raw and the service keeps nothing of it.

EngineStallTest: the engine service, not the panel one, stopped mid-word
right after a committed word, for 3 to 10 s, with "o{space}" typed during
the stop or after it (and killed mid-word, back 1 s later): the word is
kept within the engine's bound and past it comes out kept or raw whole,
never a letter doubled, reordered or in another case, never part of the
word committed and a composition of the rest. Stopped 6 s at a word's
last letter, the word ended by a space, Return, a digit or Escape: the
word once; two such stops in one word: nothing lost; stopped at the first
key after a minute idle (the key flow asks the engine its mode then): that
word kept or raw whole, the next one 你好. Through the engine service
of VEXA_TEST_ENGINE_SERVICE_TYPE (gdbus, qdbus or thrift).

Judged by the application's text. A stop's length is the test's own action;
nothing here measures time. Run by run_fcitx4_service.sh; every wait is for
an event with a generous safety net.

The word and an Escape typed while the service is stopped past the module's
wait: nothing of the word is typed; a focus move in it: nothing of it in
either field.
"""
import os
import signal
import sys
import re
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "typing"))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from engine_service_e2e import ENGINE, ThriftService, check_engine_service, owner_pid  # noqa: E402
from fcitx4_async import IC_IFACE, Fcitx4Client, _sync, rounds  # noqa: E402

STOPS = (0.7, 1.3, 3.0)
# Longer than the module waits for a late service.
LONG_STOP = 10.0
# The committed words typed before the word the service stops in.
BEFORE = ("shi2", "women{space}")
GAP = 0.012
PANEL = "com.vexa.panel"
ENGINE_TYPE = os.environ.get("VEXA_TEST_ENGINE_SERVICE_TYPE", "gdbus")
# The engine client's bound on a call, in seconds.
ENGINE_BOUND = 5.0
# Engine service stops: (seconds, "o{space}" typed during the stop).
ENGINE_STOPS = ((3.0, False), (3.0, True), (5.2, False), (6.0, True), (6.0, False),
                (10.0, True), (10.0, False))
# Stopped at a word's last letter, past the engine's bound: the keys that
# end the word, and what the application may get of "nihao" so ended: the
# word once, kept or raw whole (a digit of a word kept chooses a
# candidate: Chinese alone).
LAST_LETTER_STOP = 6.0
ENDINGS = (("{space}", ("你好", "nihao ")), ("{Return}", ("nihao", "nihao\n")),
           ("2", ("nihao2",)), ("{Escape}", ("nihao", "")))
# A sentence typed behind a row's keys; once it is in, the row's keys are.
MARK = ("zhongguo{space}", "中国")
# Longer than the key flow's minute between two questions of the mode.
IDLE = 61.0
# The other transports share the module's and the service's side of it:
# the stops past the bound only.
if ENGINE_TYPE != "gdbus":
    ENGINE_STOPS = ((6.0, True), (6.0, False))


class StallBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.client = Fcitx4Client()
        cls.client.select("vexa")
        # The service up, its engine loaded.
        got = rounds(cls.client, "nihao{space}", "你好", 1, GAP)
        if got != ["你好"]:
            raise AssertionError(f"the first sentence: {got!r}")
        # What each word typed before a stop commits.
        cls.before = {keys: rounds(cls.client, "{Escape}" + keys, "x", 1, GAP)[0]
                      for keys in BEFORE}

    @classmethod
    def tearDownClass(cls):
        cls.client.close()

    def sentence_end(self, start, before=""):
        """Waits until every key is answered and the text after `start` and
        `before` ends a sentence (a commit, or the space typed raw)."""
        client = self.client

        def ended():
            text = client.text[start:]
            if not text.startswith(before):
                return bool(text) and not before.startswith(text)
            text = text[len(before):]
            return text.endswith(" ") or (text and ord(text[-1]) > 0x7f)
        for _ in range(60000):
            if not client.waiting and ended():
                break
            client.run(0.001)
        self.assertTrue(ended(), f"no end of the sentence: {client.text[start:]!r}")
        if client.errors:
            raise AssertionError(f"{client.errors} key events got no answer")
        return client.text[start:]

    def stopped(self, before, during, after, seconds, committed="", pid_of=lambda: owner_pid(PANEL)):
        """Types `before` (every key answered, `committed` in), stops the
        panel service (the process pid_of() names) for `seconds` while
        `during` is typed and answered, then `after`: the text it all typed."""
        client = self.client
        start = len(client.text)
        client.type(before, GAP)
        client.settle(client.text[:start] + committed)
        pid = pid_of()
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
        text = self.sentence_end(start, committed)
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


class StallTest(StallBase):
    def test_1_stopped_mid_word_waits(self):
        # Each stop is longer than Fcitx 4 is ever held for a key. The word
        # is kept, or, once the module waited long enough, comes out raw
        # whole with the space that ends it; the word before it is never
        # touched.
        kept = 0
        n = 0
        for during, after in [("a", "o{space}"), ("ao", "{space}")]:
            for seconds in STOPS + (LONG_STOP,):
                before = BEFORE[n % len(BEFORE)]
                n += 1
                with self.subTest(during=during, stop=seconds, before=before):
                    committed = self.before[before]
                    text = self.stopped("{Escape}" + before + "nih", during, after, seconds,
                                        committed)
                    self.assertTrue(text.startswith(committed),
                                    f"the word before was touched: {text!r}")
                    word = text[len(committed):]
                    if seconds == LONG_STOP:
                        self.assertEqual(word, "nihao ")
                    else:
                        self.assertIn(word, ("你好", "nihao "))
                        kept += word == "你好"
                    self.next_sentence_whole()
        self.assertGreater(kept, 0, "no word kept through a short stop")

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


    def late_word(self, during, between=None):
        """"{Escape}women{space}nih", then the panel service stopped past
        the module's wait while `during` is typed (and `between` runs): the
        client's text before the stop."""
        client = self.client
        committed = self.before["women{space}"]
        start = len(client.text)
        client.type("{Escape}women{space}nih", GAP)
        client.settle(client.text[:start] + committed)
        before = client.text
        pid = owner_pid(PANEL)
        os.kill(pid, signal.SIGSTOP)
        resume = threading.Timer(LONG_STOP, os.kill, (pid, signal.SIGCONT))
        resume.start()
        try:
            client.type(during, GAP)
            if between is not None:
                between()
        finally:
            resume.join()
        return before

    def test_3_escape_in_a_word_given_up(self):
        # The word and its Escape wait for the stopped service past the
        # module's wait: the Escape asked for the composition to be cleared,
        # so nothing of the word is typed, and the next word is composed.
        before = self.late_word("ao{Escape}")
        self.client.type("zhongguo{space}", GAP)
        text = self.sentence_end(len(before))
        self.assertEqual(text, "中国")
        self.next_sentence_whole()

    def test_4_focus_move_in_a_word_given_up(self):
        # The focus moves to another field while the word waits for the
        # stopped service past the module's wait: the move cleared the
        # composition with its keys, as a live service does, so nothing of
        # the word reaches either field.
        client = self.client
        other = []

        def move():
            _sync(client.bus, client.path, IC_IFACE, "FocusOut")
            other.append(Fcitx4Client(client.bus, "vexa-typing-other"))
        try:
            before = self.late_word("ao", move)
            other[0].type("zhongguo{space}", GAP)
            for _ in range(60000):
                if "中国" in other[0].text:
                    break
                other[0].run(0.001)
            self.assertEqual(other[0].text, "中国")
            client.run(0.5)
            self.assertEqual(client.text, before)
        finally:
            if other:
                other[0].close()
            _sync(client.bus, client.path, IC_IFACE, "FocusIn")
            _sync(client.bus, client.path, IC_IFACE, "EnableIC")
        self.next_sentence_whole()


class EngineStallTest(StallBase):
    @classmethod
    def setUpClass(cls):
        check_engine_service("fcitx4", "vexa", ENGINE_TYPE)
        cls.thrift = None
        if ENGINE_TYPE == "thrift":
            cls.thrift = ThriftService()
            cls.thrift.start()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if cls.thrift is not None:
            cls.thrift.stop()

    def engine_service(self):
        return self.thrift.process.pid if self.thrift else owner_pid(ENGINE)

    def word_after(self, committed, text):
        self.assertTrue(text.startswith(committed), f"the word before was touched: {text!r}")
        return text[len(committed):]

    def test_1_stopped_mid_word_waits(self):
        for n, (seconds, during) in enumerate(ENGINE_STOPS):
            before = BEFORE[n % len(BEFORE)]
            with self.subTest(stop=seconds, during=during, before=before):
                committed = self.before[before]
                text = self.stopped("{Escape}" + before + "nih", "ao{space}" if during else "a",
                                    "" if during else "o{space}", seconds, committed,
                                    self.engine_service)
                word = self.word_after(committed, text)
                if seconds < ENGINE_BOUND:
                    self.assertEqual(word, "你好")
                else:
                    self.assertIn(word, ("你好", "nihao "))
                self.next_sentence_whole()

    def test_2_stopped_at_a_words_first_key(self):
        # The first key of a word waits in Fcitx 4 itself; past its bound the
        # module takes it on the service's word that it runs, and the engine
        # then fails on it: it is committed as typed, the rest follows raw.
        self.assertIn(self.stopped("{Escape}", "n", "ihao{space}", 6.0, "", self.engine_service),
                      ("你好", "nihao "))
        self.next_sentence_whole()

    def through_mark(self, start):
        """Types the mark sentence and waits for it: the text since `start`
        before it."""
        client = self.client
        client.type(MARK[0], GAP)
        for _ in range(60000):
            if not client.waiting and client.text.endswith(MARK[1]):
                break
            client.run(0.001)
        self.assertTrue(client.text.endswith(MARK[1]),
                        f"no mark sentence: {client.text[start:]!r}")
        return client.text[start:-len(MARK[1])]

    def stop_engine(self, seconds, during):
        pid = self.engine_service()
        os.kill(pid, signal.SIGSTOP)
        resume = threading.Timer(seconds, os.kill, (pid, signal.SIGCONT))
        resume.start()
        try:
            during()
        finally:
            resume.join()

    def test_4_stopped_at_a_words_last_letter(self):
        # The engine fails on "o" past its bound: the word once, whatever
        # key ends it (typed during the stop, or 2 s after it).
        client = self.client
        rows = [(ending, True) for ending in ENDINGS] + [(ENDINGS[0], False)]
        for (ending, allowed), during in rows:
            with self.subTest(ending=ending, during=during):
                start = len(client.text)
                client.type("{Escape}niha", GAP)
                client.settle(client.text[:start])
                self.stop_engine(LAST_LETTER_STOP, lambda: (
                    client.type("o" + (ending if during else ""), GAP),
                    client.settle(client.text)))
                if not during:
                    client.run(2.0)
                    client.type(ending, GAP)
                word = self.through_mark(start)
                print(f"stopped at the last letter, {ending}: {word!r}", file=sys.stderr)
                if ending != "2" or re.search("[a-z]", word):
                    self.assertIn(word, allowed)
                else:
                    self.assertRegex(word, "^[^\x00-\x7f]+$")
                self.next_sentence_whole()

    def test_5_two_stops_in_one_word(self):
        client = self.client
        start = len(client.text)
        client.type("{Escape}ni", GAP)
        client.settle(client.text[:start])
        self.stop_engine(LAST_LETTER_STOP, lambda: (client.type("h", GAP),
                                                    client.settle(client.text)))
        client.type("a", GAP)
        self.stop_engine(LAST_LETTER_STOP, lambda: (client.type("o", GAP),
                                                    client.settle(client.text)))
        client.type("{space}", GAP)
        self.assertIn(self.through_mark(start), ("你好", "nihao "))
        self.next_sentence_whole()

    def test_6_stopped_at_the_first_key_after_a_minute(self):
        # It takes the minute (the test runs serial).
        client = self.client
        start = len(client.text)
        client.type("{Escape}", GAP)
        client.settle(client.text)
        client.run(IDLE)
        self.stop_engine(LAST_LETTER_STOP, lambda: (client.type("nihao{space}", GAP),
                                                    client.settle(client.text)))
        self.assertIn(self.through_mark(start), ("你好", "nihao "))
        self.next_sentence_whole()

    def test_3_killed_mid_word(self):
        # Killed while "a" is typed, back 1 s later (the bus starts a D-Bus
        # one again at the next call; the Thrift one is run again).
        client = self.client
        for _ in range(2):
            start = len(client.text)
            client.type("{Escape}nih", GAP)
            client.settle(client.text[:start])
            if self.thrift:
                self.thrift.process.kill()
                self.thrift.process.wait()
                back = threading.Timer(1.0, self.thrift.start)
            else:
                os.kill(owner_pid(ENGINE), signal.SIGKILL)
                back = threading.Timer(1.0, lambda: None)
            back.start()
            try:
                client.type("a", GAP)
                client.settle(client.text)
            finally:
                back.join()
            client.type("o{space}", GAP)
            self.assertIn(self.sentence_end(start), ("你好", "nihao "))
            self.next_sentence_whole()


if __name__ == "__main__":
    unittest.main(verbosity=2)
