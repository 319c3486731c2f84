#!/usr/bin/python3
"""A late answer through a real Fcitx 5, the add-on, the panel service and the
engine service of the input method's ise.ini type (gdbus; qdbus or thrift
with VEXA_TEST_ENGINE_SERVICE_TYPE), with the real pinyin engine.

The engine service, then the panel service, is stopped (SIGSTOP) for
700 ms, 1,300 ms and 3 s while a key waits in the middle of a word: every
key is applied or typed raw, never both, and with the engine service
stopped (nothing crashed, the panel answers the add-on at once) the
composition is kept. Past the engine's bound (5.2, 6 and 10 s, the rest
of the word typed during the stop or after it), at a word's first key,
and with the engine service killed mid-word and back 1 s later, the word
is kept or comes out raw whole with its space: never part of it committed
and a composition of the rest, never a letter lost or doubled. A panel service that is late is waited for, without
Fcitx 5 waiting: the word typed right after a committed one is kept, or
(a busy machine, or a 10 s stop) comes out raw whole with the space that
ends it; the word before it is never touched, and nothing of a word given
up comes back once the service goes on. Escape and keys while the engine service is away,
then back: what the screen cleared never comes back, and the letters the
engine could not take reach the application raw, in order, once. An engine
service that cannot be reached: every letter goes on raw as it is typed.
A word the focus left while the panel service was late stays cleared.
The panel service stopped 0.5 to 3.5 s at a word's first key (after a
word it composed): the word is kept and no key holds Fcitx 5 longer than
its bound; an Escape in that word types nothing of it, nor does a focus
move to another field, where what is typed next is a word of its own.
Escape while the engine service restarts: the next word starts clean.
The engine service stopped 6 s at a word's last letter, the word ended
by a space, Return, a digit or Escape (during the stop, or 2 s after it):
the word once. Two such stops in one word: nothing lost. Stopped at the
first key after a minute idle (the key flow asks the engine its mode
then): that word kept or raw whole, the next one 你好.

Judged by what the application got (commits and keys passed on, in
order). A stop's length is the test's own action; nothing here measures
time. Run by run_fcitx5_service.sh; every wait is for an event with a
generous safety net.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from gi.repository import Gio, GLib  # noqa: E402
from engine_service_e2e import owner_pid, check_engine_service  # noqa: E402
from fcitx5_client import IC, KEYS, TypingCase, ctx, select_vexa, wait_for  # noqa: E402
from key_script import key_symbols, paced  # noqa: E402
from fcitx5_engine_service_test import ENGINE, ENGINE_TYPE, ThriftService, ended  # noqa: E402

STOPS = (0.7, 1.3, 3.0)
# The engine client's bound on a call, in seconds.
ENGINE_BOUND = 5.0
# Engine service stops: (seconds, "o{space}" typed during the stop).
FULL_ENGINE_STOPS = ((0.7, False), (1.3, True), (3.0, False), (3.0, True), (5.2, False),
                     (6.0, True), (6.0, False), (10.0, True), (10.0, False))
ENGINE_STOPS = FULL_ENGINE_STOPS
# The other transports and the other panel service share the add-on's and
# the key flow's side of it: fewer rows.
if ENGINE_TYPE != "gdbus" or os.environ.get("VEXA_TEST_PANEL_SERVICE_TYPE"):
    ENGINE_STOPS = ((0.7, False), (1.3, True), (3.0, False), (6.0, True), (6.0, False))
# Panel service stops at a word's first key, all within a queued key's wait.
FIRST_KEY_STOPS = (0.5, 1.0, 2.0, 3.5)
# Longer than Fcitx 5 waits for any one key (the panel client's call bound
# and its drop note), shorter than any of those stops.
HELD_BOUND = 0.9
# Longer than the add-on waits for a late service.
LONG_STOP = 10.0
# The committed words typed before the word the panel service stops in.
BEFORE = ("shi2", "women{space}")
NAMES = {KEYS["space"]: " ", KEYS["Escape"]: "", KEYS["Return"]: "\n"}
# The engine service stopped at a word's last letter, past the engine's
# bound: the keys that end the word, and what the application may get of
# "nihao" so ended: the word once, kept or raw whole. (A digit of a word
# kept chooses a candidate: Chinese alone.)
LAST_LETTER_STOP = 6.0
ENDINGS = (("{space}", ("你好", "nihao ")), ("{Return}", ("nihao", "nihao\n")),
           ("2", ("nihao2",)), ("{Escape}", ("nihao", "")))
# A sentence typed behind a row's keys; once it is in, the row's keys are.
MARK = ("zhongguo{space}", "中国")
# Longer than the key flow's minute between two questions of the mode.
IDLE = 61.0


def key_text(sym):
    return NAMES.get(sym, chr(sym) if sym < 0x100 else "<0x%x>" % sym)


def press(ic, sym):
    """Presses `sym`; a press Fcitx 5 does not take goes to the application
    itself, noted in place among the signals that came before its answer."""
    handled = ic.press(sym)
    while ctx.pending():
        ctx.iteration(False)
    if not handled:
        ic.signals.append(("Raw", (sym,)))


def type_keys(ic, text):
    for sym in paced(key_symbols(text, KEYS), 0.012):
        press(ic, sym)


def app_text(ic, signals=None):
    """What the application got, in order: the commits, the key presses
    passed on and those Fcitx 5 did not take (as their characters); of
    `signals` when given (those of an earlier sentence)."""
    out = []
    for name, args in (ic.signals if signals is None else signals):
        if name == "CommitString":
            out.append(args[0])
        elif name == "Raw" or (name == "ForwardKey" and not args[2]):
            out.append(key_text(args[0]))
    return "".join(out)


def bus_daemon(method, args=None, rtype=None):
    r = Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        GLib.VariantType(rtype) if rtype else None, Gio.DBusCallFlags.NONE, 5000, None)
    return r.unpack() if r is not None else None


def reload_bus():
    bus_daemon("ReloadConfig")


def has_owner(name):
    return bus_daemon("NameHasOwner", GLib.Variant("(s)", (name,)), "(b)")[0]


class StallTest(TypingCase):
    @classmethod
    def prepare(cls):
        check_engine_service("fcitx5", "vexa-pinyin", ENGINE_TYPE)
        # The composition in Fcitx 5's input panel, which the client gets as
        # its preedit: what composed() waits for.
        ini = os.path.join(os.environ["VEXA_APP_DIR"],
                           "etc/modules/im/fcitx5/vexa-pinyin/frontend.ini")
        with open(ini, "a", encoding="utf-8") as f:
            f.write("\n[module]\nWaylandCandidateWindow=fcitx\n")
        cls.thrift = None
        if ENGINE_TYPE == "thrift":
            cls.thrift = ThriftService()
            cls.thrift.start()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Both services up, the engine's processor started.
        cls.ic.take()
        cls.ic.type("nihao{space}")
        wait_for(lambda: cls.ic.commits() == "你好", "the first commit")
        # What each word typed before a stop commits.
        cls.before = {}
        for keys in BEFORE:
            cls.ic.take()
            type_keys(cls.ic, "{Escape}" + keys)
            wait_for(cls.ic.commits, "the commit of %s" % keys)
            cls.before[keys] = cls.ic.commits()

    @classmethod
    def tearDownClass(cls):
        if cls.thrift is not None:
            cls.thrift.stop()

    def engine_service(self):
        return self.thrift.process.pid if self.thrift else owner_pid(ENGINE)

    def typed_keys(self, keys):
        self.ic.take()
        type_keys(self.ic, keys)
        return self.ic

    def composed(self, keys):
        """Types `keys` after an Escape and waits until the composition of
        their last letters is on screen: in the engine."""
        ic = self.typed_keys("{Escape}" + keys)
        word = re.search("[a-z]*$", keys).group(0)
        wait_for(lambda: re.sub("[^a-z]", "", ic.preedit()) == word,
                 lambda: "the composition %r, got %r" % (word, ic.preedit()))
        return ic

    def around_stop(self, ic, pid, seconds, first, rest, during, committed=0):
        """Stops `pid` for `seconds` while the letter `first` waits, types
        `rest` while it is stopped (`during`) or once it goes on, and waits
        for the word's end after the `committed` characters: its commit, or
        the space typed raw."""
        os.kill(pid, signal.SIGSTOP)
        # The stop's length is the test's own action.
        resume = threading.Timer(seconds, os.kill, (pid, signal.SIGCONT))
        resume.start()
        try:
            press(ic, ord(first))
            if during:
                type_keys(ic, rest)
        finally:
            resume.join()
        if not during:
            type_keys(ic, rest)

        def ended():
            word = app_text(ic)[committed:]
            return word.endswith(" ") or any(ord(c) > 0x7f for c in word)
        wait_for(ended, lambda: "the word's end, got %r" % app_text(ic))

    def stopped_mid_word(self, pid_of, seconds, before="", during=False):
        """`before`, then "nih", the process (pid_of()) stopped for
        `seconds` while "a" waits, then "o{space}" (typed while it is
        stopped when `during`, else once it goes on): what the application
        got (its signals stay in self.signals)."""
        ic = self.composed(before + "nih")
        committed = len(self.before[before]) if before else 0
        wait_for(lambda: len(ic.commits()) >= committed, "the word before")
        self.around_stop(ic, pid_of(), seconds, "a", "o{space}", during, committed)
        self.signals = ic.signals
        return app_text(ic)

    def test_1_engine_service_stopped_mid_word(self):
        # The panel answers the add-on's drop note at once: the waiting key
        # is the input method's and is applied when the engine answers. A
        # stop within the engine's bound keeps the word; past it the word
        # goes raw whole to its end, with the space, even when the engine
        # answers again before its last letters: never part of the word
        # committed and a composition of the rest. The word before and the
        # next sentence stay right.
        for n, (seconds, during) in enumerate(ENGINE_STOPS):
            before = BEFORE[n % len(BEFORE)]
            with self.subTest(stop=seconds, during=during, before=before):
                text = self.stopped_mid_word(self.engine_service, seconds, before, during)
                self.assertTrue(text.startswith(self.before[before]),
                                "the word before was touched: %r" % text)
                word = text[len(self.before[before]):]
                if seconds < ENGINE_BOUND:
                    self.assertEqual(word, "你好")
                else:
                    self.assertIn(word, ("你好", "nihao "))
                ic = self.typed_keys("{Escape}nihao{space}")
                wait_for(ic.commits, "the next sentence")
                self.assertEqual(app_text(ic), "你好")

    def through_mark(self, ic):
        """Types the mark sentence and waits for it: what the application
        got before it."""
        type_keys(ic, MARK[0])
        wait_for(lambda: app_text(ic).endswith(MARK[1]),
                 lambda: "the mark sentence, got %r" % app_text(ic))
        return app_text(ic)[:-len(MARK[1])]

    def stop_engine(self, seconds, during, after=lambda: None):
        """Stops the engine service for `seconds` while `during()` runs,
        then `after()` once it goes on again."""
        pid = self.engine_service()
        os.kill(pid, signal.SIGSTOP)
        resume = threading.Timer(seconds, os.kill, (pid, signal.SIGCONT))
        resume.start()
        try:
            during()
        finally:
            resume.join()
        after()

    def test_1a_engine_service_stopped_at_a_words_last_letter(self):
        # The engine fails on "o" past its bound: the word is committed as
        # typed once, whatever key ends it, typed during the stop or 2 s
        # after the engine is back; the next sentence is whole.
        rows = [(ending, True) for ending in ENDINGS] + [(ENDINGS[0], False)]
        for (ending, allowed), during in rows:
            with self.subTest(ending=ending, during=during):
                ic = self.composed("niha")

                def letter_and(keys):
                    press(ic, ord("o"))
                    type_keys(ic, keys)

                def later():
                    time.sleep(2.0)
                    type_keys(ic, ending)
                if during:
                    self.stop_engine(LAST_LETTER_STOP, lambda: letter_and(ending))
                else:
                    self.stop_engine(LAST_LETTER_STOP, lambda: letter_and(""), later)
                word = self.through_mark(ic)
                if ending != "2" or re.search("[a-z]", word):
                    self.assertIn(word, allowed)
                else:
                    self.assertRegex(word, "^[^\x00-\x7f]+$")
                ic = self.typed_keys("{Escape}nihao{space}")
                wait_for(ic.commits, "the next sentence")
                self.assertEqual(app_text(ic), "你好")

    def test_1c_two_engine_stops_in_one_word(self):
        # "ni", stopped at "h", back, "a", stopped at "o", back, the space:
        # nothing of the word lost or doubled.
        ic = self.composed("ni")
        self.stop_engine(LAST_LETTER_STOP, lambda: press(ic, ord("h")))
        type_keys(ic, "a")
        self.stop_engine(LAST_LETTER_STOP, lambda: press(ic, ord("o")))
        type_keys(ic, "{space}")
        self.assertIn(self.through_mark(ic), ("你好", "nihao "))
        ic = self.typed_keys("{Escape}nihao{space}")
        wait_for(ic.commits, "the next sentence")
        self.assertEqual(app_text(ic), "你好")

    def test_1b_engine_service_stopped_at_a_words_first_key(self):
        # The first key of a word waits in Fcitx 5 itself; past its bound the
        # add-on takes it on the service's word that it runs. The engine
        # then fails on it: the service commits it as typed, and the rest of
        # the word follows raw; never a letter lost.
        rows = (False, True) if ENGINE_STOPS is FULL_ENGINE_STOPS else (True,)
        for during in rows:
            with self.subTest(during=during):
                ic = self.typed_keys("{Escape}")
                self.around_stop(ic, self.engine_service(), 6.0, "n", "ihao{space}", during)
                self.assertIn(app_text(ic), ("你好", "nihao "))

    def test_1d_engine_service_stopped_at_the_first_key_after_a_minute(self):
        # The key flow asks the engine its mode at the first key after a
        # minute: stopped there, the question fails; the mode is kept, that
        # word is kept or comes out raw whole, and the next word is 你好,
        # never a minute of raw typing. (It takes the minute: serial.)
        ic = self.typed_keys("{Escape}")
        time.sleep(IDLE)
        self.stop_engine(LAST_LETTER_STOP,
                         lambda: (press(ic, ord("n")), type_keys(ic, "ihao{space}")))
        self.assertIn(self.through_mark(ic), ("你好", "nihao "))
        ic = self.typed_keys("{Escape}nihao{space}")
        wait_for(ic.commits, "the next sentence")
        self.assertEqual(app_text(ic), "你好")

    def test_2_panel_service_stopped_mid_word_waits(self):
        # Each stop is longer than Fcitx 5 is ever held for a key. The word
        # typed while the service is late is kept ("你好"), or, once the
        # add-on waited long enough (the 10 s stop; a short one only on a
        # busy machine), comes out raw whole, with the space that ends it.
        # Never some letters applied and some raw, and the word committed
        # before it stays as it was.
        kept = 0
        for n, seconds in enumerate(STOPS + (LONG_STOP,)):
            before = BEFORE[n % len(BEFORE)]
            with self.subTest(stop=seconds, before=before):
                text = self.stopped_mid_word(lambda: owner_pid("com.vexa.panel"), seconds,
                                             before)
                given_up = self.signals
                self.assertTrue(text.startswith(self.before[before]),
                                "the word before was touched: %r" % text)
                word = text[len(self.before[before]):]
                if seconds == LONG_STOP:
                    self.assertEqual(word, "nihao ")
                else:
                    self.assertIn(word, ("你好", "nihao "))
                    kept += word == "你好"
                # The service answers again: the next sentence is whole, and
                # nothing of the word given up came back meanwhile (the
                # service answers in order: a late commit of it would come
                # before the sentence's own, in the signals of either).
                ic = self.typed_keys("{Escape}nihao{space}")
                wait_for(ic.commits, "the next sentence")
                self.assertEqual(app_text(ic), "你好")
                self.assertEqual(app_text(ic, given_up), text, "a word given up came back")
        self.assertGreater(kept, 0, "no word kept through a short stop")

    def late_at_first_key(self, seconds, rest, between=None):
        """"women{space}", then the panel service stopped for `seconds`
        while "n", the first key of the next word, waits, and `rest` typed
        meanwhile (`between` runs after "n"): what the application got after
        the word before, and the longest a key press held Fcitx 5."""
        ic = self.typed_keys("{Escape}women{space}")
        wait_for(ic.commits, "the word before")
        before = app_text(ic)
        pid = owner_pid("com.vexa.panel")
        os.kill(pid, signal.SIGSTOP)
        resume = threading.Timer(seconds, os.kill, (pid, signal.SIGCONT))
        resume.start()
        held = 0.0
        try:
            for n, sym in enumerate(key_symbols("n" + rest, KEYS)):
                start = time.monotonic()
                press(ic, sym)
                held = max(held, time.monotonic() - start)
                if n == 0 and between is not None:
                    between()
        finally:
            resume.join()
        return ic, before, held

    def test_2b_panel_service_late_at_a_words_first_key(self):
        # The first key of a word after one the service composed goes as the
        # rest of the word: Fcitx 5 waits for none of them, so a service late
        # at it by up to a queued key's wait keeps the word, and no key holds
        # Fcitx 5 anywhere near the stop.
        for seconds in FIRST_KEY_STOPS:
            with self.subTest(stop=seconds):
                ic, before, held = self.late_at_first_key(seconds, "ihao{space}")
                wait_for(lambda: len(app_text(ic)) > len(before), "the word's end")
                self.assertEqual(app_text(ic)[len(before):], "你好")
                self.assertLess(held, HELD_BOUND, "a key held Fcitx 5 %.2f s" % held)

    def test_2c_escape_in_a_word_late_at_its_first_key(self):
        # Escape clears the word typed while the service was late at its
        # first key, as in any other word: nothing of it is typed.
        ic, before, _ = self.late_at_first_key(1.3, "ihao{Escape}zhongguo{space}")
        wait_for(lambda: "中国" in app_text(ic), "the next word")
        self.assertEqual(app_text(ic)[len(before):], "中国")

    def test_2d_focus_move_in_a_word_late_at_its_first_key(self):
        # The focus moves to another field while the service is late at the
        # word's first key: nothing of the word reaches either field, and
        # what is typed there is a word of its own.
        other = IC("vexa-e2e-other")
        self.ic.focus_out()
        other.focus_in()
        select_vexa()
        other.focus_out()
        self.ic.focus_in()

        def move():
            type_keys(self.ic, "ihao")
            self.ic.focus_out()
            other.focus_in()
            other.take()
        try:
            ic, before, _ = self.late_at_first_key(1.3, "", between=move)
            type_keys(other, "zhongguo{space}")
            wait_for(lambda: "中国" in app_text(other), "the other field's word")
            self.assertEqual(app_text(other), "中国")
            self.assertEqual(app_text(ic), before)
        finally:
            other.focus_out()
            self.ic.focus_in()

    def service_away(self):
        """Ends the engine service; no new one starts until back()."""
        if self.thrift:
            self.thrift.stop()
            return
        activation = os.path.join(os.path.dirname(os.environ["VEXA_TEST_SERVICE_FILE"]),
                                  ENGINE + ".service")
        self.away = activation + ".away"
        os.rename(activation, self.away)
        reload_bus()
        service = owner_pid(ENGINE)
        os.kill(service, signal.SIGKILL)
        ended(service)
        wait_for(lambda: not has_owner(ENGINE), "the engine service off the bus")

    def back(self):
        if self.thrift:
            self.thrift.start()
            return
        os.rename(self.away, self.away[:-len(".away")])
        reload_bus()

    def test_2a_a_word_the_focus_left_while_late_stays_cleared(self):
        # "a" waits for the stopped panel service past the add-on's wait, and
        # the focus leaves before it gives the word up: the focus-out cleared
        # the composition and every key typed into it, as a live service
        # does, so no part of the word is typed.
        ic = self.composed("nih")
        pid = owner_pid("com.vexa.panel")
        os.kill(pid, signal.SIGSTOP)
        resume = threading.Timer(LONG_STOP, os.kill, (pid, signal.SIGCONT))
        resume.start()
        try:
            press(ic, ord("a"))
            ic.focus_out()
        finally:
            resume.join()
        ic.focus_in()
        type_keys(ic, "{Escape}nihao{space}")
        wait_for(lambda: "你好" in ic.commits(), "the next sentence")
        self.assertEqual(app_text(ic), "你好")

    def test_3_cleared_while_away_never_comes_back(self):
        # Keys the engine cannot take while the service is away end the
        # composition: its letters and the keys go to the application raw,
        # in order, once; the service that comes back does not hold them.
        ic = self.composed("nih")
        self.service_away()
        try:
            type_keys(ic, "ao")
            # Fcitx 5 did not wait for "o": it is the service's while away.
            wait_for(lambda: app_text(ic) == "nihao",
                     lambda: "the raw letters, got %r" % app_text(ic))
        finally:
            self.back()
        type_keys(ic, "{space}")
        # That space may still be on its way behind the keys Fcitx 5 did not
        # wait for: it comes first.
        ic = self.typed_keys("nihao{space}")
        wait_for(lambda: "你好" in ic.commits(), "the commit after the service came back")
        # Before it, the keys of the sentence before that Fcitx 5 did not
        # wait for (what a service that came back made of them): nothing of
        # the composition cleared.
        text = app_text(ic)
        self.assertTrue(text.endswith("你好"), text)
        self.assertNotRegex(text[:-2], "[nih你]")
        # Escape while the service is away clears it as well.
        ic = self.composed("nih")
        self.service_away()
        try:
            type_keys(ic, "{Escape}")
        finally:
            self.back()
        ic = self.typed_keys("zhong{space}")
        wait_for(ic.commits, "the commit after the service came back")
        self.assertEqual(app_text(ic), "中")


    def test_4_unreachable_engine_letters_go_raw_at_once(self):
        # An engine service that cannot be reached (ended, and the bus
        # cannot start it): no key is swallowed, every letter reaches the
        # application raw as it is typed, in order, once.
        ic = self.typed_keys("{Escape}")
        self.service_away()
        try:
            type_keys(ic, "nihao{space}")
            self.assertEqual(app_text(ic), "nihao ")
        finally:
            self.back()
        ic = self.typed_keys("nihao{space}")
        wait_for(ic.commits, "the commit after the service came back")
        self.assertEqual(app_text(ic), "你好")

    def restart(self):
        """Ends the engine service; a new one starts (the bus starts it on
        the next call, or the Thrift service is run again) while the test
        goes on typing."""
        if self.thrift:
            self.thrift.process.kill()
            self.thrift.process.wait()
            self.thrift.process = subprocess.Popen(self.thrift.command)
            return
        service = owner_pid(ENGINE)
        os.kill(service, signal.SIGKILL)
        ended(service)
        wait_for(lambda: not has_owner(ENGINE), "the engine service off the bus")

    def test_4a_engine_service_killed_mid_word(self):
        # The engine service killed while "a" is typed and back 1 s later
        # (the bus starts a D-Bus one again; the Thrift one is run again):
        # the word is kept or goes raw whole, never a mix.
        for _ in range(2):
            ic = self.composed("nih")
            if self.thrift:
                self.thrift.process.kill()
                self.thrift.process.wait()
                back = threading.Timer(1.0, self.thrift.start)
            else:
                service = owner_pid(ENGINE)
                os.kill(service, signal.SIGKILL)
                back = threading.Timer(1.0, lambda: None)
            back.start()
            try:
                press(ic, ord("a"))
            finally:
                back.join()
            type_keys(ic, "o{space}")
            wait_for(lambda: ic.commits() or app_text(ic).endswith(" "),
                     lambda: "the word's end, got %r" % app_text(ic))
            self.assertIn(app_text(ic), ("你好", "nihao "))
            ic = self.typed_keys("{Escape}nihao{space}")
            wait_for(ic.commits, "the next sentence")
            self.assertEqual(app_text(ic), "你好")

    def test_5_escape_while_the_engine_service_restarts(self):
        # Escape clears the composition at once: the preedit is gone by the
        # time Fcitx 5 answered it; the next word starts clean.
        ic = self.composed("nih")
        self.restart()
        type_keys(ic, "{Escape}")
        self.assertEqual(ic.preedit(), "")
        if self.thrift:
            wait_for(self.thrift.listening, "the engine Thrift service's socket")
        ic = self.typed_keys("zhong{space}")
        wait_for(lambda: ic.commits() or app_text(ic).endswith(" "),
                 lambda: "the word's end, got %r" % app_text(ic))
        self.assertEqual(app_text(ic), "中")

    def test_5a_escape_while_the_engine_service_is_stopped(self):
        # The same with the engine service stopped for 3 s: the screen does
        # not wait for the engine to learn of the clear.
        ic = self.composed("nih")
        pid = self.engine_service()
        os.kill(pid, signal.SIGSTOP)
        resume = threading.Timer(3.0, os.kill, (pid, signal.SIGCONT))
        resume.start()
        try:
            press(ic, KEYS["Escape"])
            self.assertEqual(ic.preedit(), "")
        finally:
            resume.join()
        ic = self.typed_keys("zhong{space}")
        wait_for(lambda: ic.commits() or app_text(ic).endswith(" "),
                 lambda: "the word's end, got %r" % app_text(ic))
        self.assertEqual(app_text(ic), "中")


if __name__ == "__main__":
    unittest.main(verbosity=2)
