#!/usr/bin/python3
"""Typing Chinese through a real fcitx5, the add-on, the panel service and,
with the input method's ise.ini of type "gdbus", the engine service (GDBus;
Qt D-Bus with VEXA_TEST_ENGINE_SERVICE_TYPE=qdbus, both started by D-Bus
activation; the Thrift service with VEXA_TEST_ENGINE_SERVICE_TYPE=thrift,
started here as a session would), with the real pinyin engine in the engine
processor. The processor is killed once between sentences and once in the
middle of one (the letters typed before it come back: 你好, never 奥), and
stopped in the middle of one (no key both typed raw and applied); the
service itself is killed and the next sentence commits; another identity's
processor hangs again and again while this one types.

Run by run_fcitx5_service.sh. Every wait is for an event with a generous
safety net.
"""
import os
import re
import signal
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from gi.repository import Gio, GLib  # noqa: E402
from key_script import FAST_TYPING_CASES  # noqa: E402
from engine_service_e2e import (children, owner_pid, check_engine_service,  # noqa: E402,F401
                               ThriftService)
from fcitx5_client import TypingCase, wait_for  # noqa: E402

ENGINE_TYPE = os.environ.get("VEXA_TEST_ENGINE_SERVICE_TYPE", "gdbus")
ENGINE = "com.vexa.engine"


def gone_or_zombie(pid):
    try:
        with open("/proc/%d/status" % pid, encoding="utf-8") as f:
            return "zombie" in f.read()
    except FileNotFoundError:
        return True


def ended(pid):
    wait_for(lambda: gone_or_zombie(pid), "the end of %d" % pid)


ESCAPE = 0xff1b


def forwarded(ic):
    """Key presses Fcitx 5 gave back to the application raw (but Escape,
    which passes when nothing is composed)."""
    return [args[0] for name, args in ic.signals
            if name == "ForwardKey" and not args[2] and args[0] != ESCAPE]


def processors_of(service, word):
    """The engine processors of `service` whose command line holds `word`."""
    found = []
    for pid in children(service):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if word.encode() in f.read():
                    found.append(pid)
        except FileNotFoundError:
            pass
    return found


class EngineServiceTest(TypingCase):
    @classmethod
    def prepare(cls):
        # The input method's engine comes from the engine service.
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
    def tearDownClass(cls):
        if cls.thrift is not None:
            cls.thrift.stop()

    def service(self):
        return self.thrift.process.pid if self.thrift else owner_pid(ENGINE)

    def restart_service(self):
        """Ends the service hard; a D-Bus one is started again by the next
        call, the Thrift one here. The old service's pid."""
        service = self.service()
        os.kill(service, signal.SIGKILL)
        if self.thrift:
            self.thrift.process.wait()
            self.thrift.start()
        ended(service)
        return service

    def composed(self, letters):
        """Types `letters` and waits until their composition is on screen: in
        the engine. While a composition is open Fcitx 5 is answered at once,
        before the service has the key."""
        ic = self.typed(letters, gap=0.012)
        wait_for(lambda: re.sub("[^a-z]", "", ic.preedit()) == letters,
                 lambda: "the composition %r, got %r" % (letters, ic.preedit()))
        return ic

    def test_1_nihao_through_the_engine_service(self):
        ic = self.typed("nihao{space}")
        wait_for(lambda: ic.commits() == "你好", "the commit")
        self.assertEqual(len(children(self.service())), 1)

    def test_2_fast_typing_keeps_every_key(self):
        for keys, expected in FAST_TYPING_CASES:
            ic = self.typed(keys, gap=0.012)
            wait_for(lambda: len(ic.commits()) >= len(expected), keys)
            self.assertEqual(ic.commits(), expected, keys)

    def test_3_killed_processor_next_sentence_commits(self):
        service = self.service()
        (processor,) = children(service)
        os.kill(processor, signal.SIGKILL)
        ic = self.typed("nihao{space}", gap=0.012)
        wait_for(lambda: ic.commits() == "你好", lambda: "the commit, got %r" % ic.commits())
        self.assertEqual(ic.commits(), "你好")
        self.assertNotIn(processor, children(service))
        self.assertEqual(self.service(), service)

    def test_4_killed_mid_composition_keeps_the_letters_typed(self):
        service = self.service()
        ic = self.composed("nih")
        (processor,) = children(service)
        os.kill(processor, signal.SIGKILL)
        ic.type("ao{space}", gap=0.012)
        wait_for(lambda: ic.commits() != "", lambda: "a commit, got %r" % ic.commits())
        self.assertEqual(ic.commits(), "你好")

    def assert_never_both(self, ic, whole):
        """Each key of the sentence went to the application raw (its first
        keys, while the service started) or into the composition, never both:
        with a key typed raw, the sentence's whole word is not committed."""
        if forwarded(ic):
            self.assertNotEqual(ic.commits(), whole, "a key typed raw and applied")
        else:
            self.assertEqual(ic.commits(), whole)

    def test_5_restarted_service_next_sentence_commits(self):
        service = self.restart_service()
        # The first key starts the service again (a D-Bus one on demand) and
        # its processor: it may take longer than Fcitx 5 waits.
        ic = self.typed("nihao{space}", gap=0.012)
        wait_for(lambda: ic.commits() != "" or forwarded(ic),
                 lambda: "a commit, got %r" % ic.commits())
        self.assert_never_both(ic, "你好")
        self.assertNotEqual(self.service(), service)
        ic = self.typed("{Escape}nihao{space}", gap=0.012)
        wait_for(lambda: ic.commits() != "", lambda: "a commit, got %r" % ic.commits())
        self.assertEqual(ic.commits(), "你好")
        self.assertEqual(forwarded(ic), [])

    def test_6_restarted_mid_composition_keeps_the_letters_typed(self):
        ic = self.composed("nih")
        self.restart_service()
        ic.type("ao{space}", gap=0.012)
        wait_for(lambda: ic.commits() != "" or len(forwarded(ic)) == 3,
                 lambda: "a commit, got %r" % ic.commits())
        self.assertNotEqual(ic.commits(), "奥")
        self.assert_never_both(ic, "你好")
        ic = self.typed("{Escape}nihao{space}", gap=0.012)
        wait_for(lambda: ic.commits() != "", lambda: "a commit, got %r" % ic.commits())
        self.assertEqual(ic.commits(), "你好")

    def test_7_stopped_mid_composition_no_key_typed_raw_and_applied(self):
        # A processor that hangs on a key is found within the key bound and
        # replaced with the letters typed before: Fcitx 5 is never held so
        # long that it types a key raw, and no key is applied twice.
        service = self.service()
        ic = self.composed("nih")
        (processor,) = children(service)
        os.kill(processor, signal.SIGSTOP)
        ic.type("ao{space}", gap=0.012)
        wait_for(lambda: ic.commits() != "", lambda: "a commit, got %r" % ic.commits())
        self.assertEqual(ic.commits(), "你好")
        self.assertEqual(forwarded(ic), [], "keys typed raw")
        ended(processor)
        self.assertEqual(len(children(service)), 1)

    @unittest.skipIf(ENGINE_TYPE == "thrift",
                     "the second identity is driven over D-Bus; the Thrift service keeps a "
                     "thread per connection and is covered by engine_thrift_service_test")
    def test_8_another_identity_hung_again_and_again_holds_no_key(self):
        service = self.service()
        other = "e2e-other#im.module=fcitx5|im.name=vexa"
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

        def call(method, signature, args, timeout=20000):
            return bus.call_sync(ENGINE, "/com/vexa/engine", ENGINE, method,
                                 GLib.Variant(signature, args), None, Gio.DBusCallFlags.NONE,
                                 timeout, None)

        self.assertEqual(call("SetMode", "(sss)", (other, "kb_zh_cn_pc_pinyin_26key",
                                                    "zh_cn")).unpack()[0], 0)
        typing = threading.Event()
        stopped = []

        def hang_other():
            # Until this identity's typing is done: its processor stopped,
            # then a key of it, which waits out the bound and the repair.
            while not typing.is_set():
                for pid in processors_of(service, "e2e-other"):
                    os.kill(pid, signal.SIGSTOP)
                    stopped.append(pid)
                call("PushChars", "(sai)", (other, [ord("n")]))

        hanging = threading.Thread(target=hang_other)
        hanging.start()
        try:
            wait_for(lambda: stopped, "the other identity's processor stopped")
            for keys, expected in FAST_TYPING_CASES[:4]:
                ic = self.typed(keys, gap=0.012)
                wait_for(lambda: len(ic.commits()) >= len(expected), keys)
                self.assertEqual(ic.commits(), expected, keys)
                self.assertEqual(forwarded(ic), [], keys)
        finally:
            typing.set()
            hanging.join()
        self.assertGreater(len(set(stopped)), 1, "the other identity was repaired")


if __name__ == "__main__":
    unittest.main(verbosity=2)
