#!/usr/bin/python3
"""Fcitx 4 and Fcitx 5 at once, both reaching one panel service started by
D-Bus activation: the first identity keeps the panel's in-process engine, the
second gets its engine from the engine service (started on demand). Both
type sentences at 12 ms a key, their keys interleaved, and each commits its
own text; neither's composition shows in the other. Both front-ends draw
the composition in the panel's window, so the commits show what each held:
a letter of one in the other's composition would change its commit. The
second identity's engine processor is killed once; the next sentence still
commits in both.

With VEXA_TEST_ENGINE_SERVICE_TYPE unset or "gdbus" the second identity
falls back to the GDBus engine client (its ise.ini keeps type inner) and the
GDBus engine service; with "qdbus" its ise.ini names the Qt D-Bus engine
client and the Qt D-Bus engine service is activated.

Run by run_fcitx4_service.sh with VEXA_E2E_FCITX5=1. Every wait is for an
event with a generous safety net.
"""
import os
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "im_fcitx5"))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import fcitx5_client as f5  # noqa: E402
from engine_service_e2e import children, owner_pid, check_engine_service  # noqa: E402
from fcitx4_service_test import IC, PRESS, select_vexa, wait_for  # noqa: E402
from key_script import KEY_NAMES, key_symbols, paced  # noqa: E402

ENGINE = "com.vexa.engine"
ENGINE_TYPE = os.environ.get("VEXA_TEST_ENGINE_SERVICE_TYPE", "gdbus")

# Pairs typed at once (keys interleaved): what Fcitx 4 types and commits,
# what Fcitx 5 types and commits. Doubled letters, a choice of the first
# words only, Return committing the letters as typed.
CASES = [
    (("woshizhongguoren{space}", "我是中国人"), ("nihao{space}", "你好")),
    (("xiexiexiexiedajiazhongguo{Return}", "xiexiexiexiedajiazhongguo"),
     ("nihaoshijie2{space}", "你好世界")),
    (("nihaoshijie2{space}", "你好世界"),
     ("shanghaishixiexienimen{Return}", "shanghaishixiexienimen")),
]


class OneServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if ENGINE_TYPE != "gdbus":
            # Fcitx 5's input method names the engine service's type.
            check_engine_service("fcitx5", f5.IM, ENGINE_TYPE)
        # Fcitx 4 first: its identity is the panel service's first.
        cls.f4 = IC()
        select_vexa()
        cls.f4.signals = []
        cls.f4.type("nihao{space}")
        wait_for(lambda: cls.f4.commits() == "你好", "the first Fcitx 4 commit")
        cls.f5 = f5.IC("vexa-e2e-5")
        cls.f5.focus_in()
        f5.select_vexa()

    def raw_keys(self, handled):
        """The Fcitx 4 keys the application got itself, in order: those
        ProcessKeyEvent answered as not taken, and those given back later."""
        raw = [sym for sym, taken in handled if not taken]
        return raw + [a[0] for n, a in self.f4.signals if n == "ForwardKey" and a[2] == PRESS]

    def type_both(self, keys4, want4, keys5, want5):
        """Types both scripts at once, their keys interleaved at 12 ms a key,
        and checks what each front-end committed.

        The panel service may hold Fcitx 4's first keys behind work for the
        other front-end (its engine started or repaired) past Fcitx 4's wait:
        such a key goes to the application as typed and is not applied. So
        Fcitx 4's text is either its whole commit, or leading keys as typed
        followed by the commit of the keys after them alone (typed again
        here, with nothing in the way): never a key both typed and applied,
        and no other key lost."""
        self.f4.signals = []
        self.f5.take()
        symbols4 = list(key_symbols(keys4, KEY_NAMES))
        handled = []

        def key4(sym):
            handled.append((sym, self.f4.key(sym)))
        keys = [(key4, s) for s in symbols4]
        other = [(self.f5.press, s) for s in key_symbols(keys5, f5.KEYS)]
        mixed = [k for pair in zip(keys, other) for k in pair]
        mixed += keys[len(other):] + other[len(keys):]
        for press, sym in paced(mixed, 0.012):
            press(sym)
        # Fcitx 4's sentence is over at its commit, or when every key went
        # to the application.
        wait_for(lambda: (self.f4.commits() or len(self.raw_keys(handled)) >= len(symbols4))
                 and len(self.f4.commits()) + len(self.raw_keys(handled)) >= len(want4)
                 and len(self.f5.commits()) >= len(want5), keys4 + " / " + keys5)
        self.assertEqual(self.f5.commits(), want5, keys5)
        raw = self.raw_keys(handled)
        lead = next((i for i, sym in enumerate(raw) if i >= len(symbols4) or sym != symbols4[i]),
                    len(raw))
        if lead == 0:
            self.assertEqual(self.f4.commits(), want4, keys4)
            return
        # The keys after the leading ones, typed again alone, come to the
        # same: none of the leading keys went into the commit, none was lost.
        commit = self.f4.commits()
        print("%s: the first %d keys went to the application" % (keys4, lead), file=sys.stderr)
        self.f4.signals = []
        handled.clear()
        for sym in paced(symbols4[lead:], 0.012):
            key4(sym)
        wait_for(lambda: len(self.f4.commits()) >= len(commit), "the rest of " + keys4)
        self.assertEqual((commit, raw[lead:]), (self.f4.commits(), self.raw_keys(handled)), keys4)

    def test_1_both_type_at_once(self):
        for (keys4, want4), (keys5, want5) in CASES:
            self.type_both(keys4, want4, keys5, want5)

    def test_2_composition_stays_with_its_front_end(self):
        # Fcitx 4 composes; Fcitx 5 types a whole sentence meanwhile; then
        # Fcitx 4 commits what it had.
        self.f4.signals = []
        self.f5.take()
        for sym in paced(key_symbols("zhongguo", KEY_NAMES), 0.012):
            self.assertEqual(self.f4.key(sym), 1, "Fcitx 4 composes")
        self.f5.type("nihao{space}", 0.012)
        wait_for(lambda: self.f5.commits() == "你好", "the Fcitx 5 commit")
        self.assertEqual(self.f4.commits(), "")
        self.f4.type("{space}")
        wait_for(lambda: self.f4.commits() == "中国", "the Fcitx 4 commit")
        self.assertEqual(self.f5.commits(), "你好")

    def test_3_second_identity_has_the_engine_service(self):
        # One panel service for both; the engine service runs one processor:
        # the second identity's.
        self.assertTrue(owner_pid("com.vexa.panel") > 0)
        self.assertEqual(len(children(owner_pid(ENGINE))), 1)
        with open("/proc/%d/cmdline" % owner_pid(ENGINE), "rb") as f:
            self.assertIn(b"--type=" + ENGINE_TYPE.encode(), f.read().split(b"\0"))

    def test_4_killed_processor_next_sentences_commit(self):
        service = owner_pid(ENGINE)
        (processor,) = children(service)
        os.kill(processor, signal.SIGKILL)
        for (keys4, want4), (keys5, want5) in CASES[:2]:
            self.type_both(keys4, want4, keys5, want5)
        # The same service started one new processor.
        self.assertEqual(owner_pid(ENGINE), service)
        self.assertNotIn(processor, children(service))
        self.assertEqual(len(children(service)), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
