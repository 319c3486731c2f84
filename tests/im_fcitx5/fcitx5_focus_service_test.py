#!/usr/bin/python3
"""Compositions and input contexts, and a panel service that goes away,
through a real fcitx5, the add-on, the sd-bus panel client, the panel service
started by D-Bus activation and the real pinyin engine.

Run by run_fcitx5_service.sh. Every wait is for an event with a generous
safety net; the one bound that involves time (activations while the service
cannot start, tests/common/failing_service.py) is computed from the time the
keys took.
"""
import os
import signal
import sys
import threading
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import failing_service  # noqa: E402
from panel_calls import PanelCalls, window_rect  # noqa: E402
from fcitx5_client import (CTRL_IFACE, CTRL_PATH, IC, IC_IFACE, KEYS, call, ctx,  # noqa: E402
                           select_vexa, wait_for)
from key_script import key_symbols, paced  # noqa: E402

PANEL = "com.vexa.panel"


def bus_call(method, args=None, rtype=None):
    r = Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        GLib.VariantType(rtype) if rtype else None, Gio.DBusCallFlags.NONE, 5000, None)
    return r.unpack() if r is not None else None


def service_pid():
    return bus_call("GetConnectionUnixProcessID", GLib.Variant("(s)", (PANEL,)), "(u)")[0]


def service_running():
    return bus_call("NameHasOwner", GLib.Variant("(s)", (PANEL,)), "(b)")[0]


def kill_service():
    pid = service_pid()
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not service_running(), "the killed service's name to go")


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def ready_count():
    """How often the add-on found the panel service ready (its log line)."""
    return read("fcitx5.log").count("vexa: the panel service is ready")


# The add-on's line when it gives a key up.
GIVEN_UP = "a key got no answer in time: its composition is typed raw and dropped"
KEY_TEXT = {KEYS["Escape"]: "", KEYS["space"]: " "}


def type_noted(ic, text, gap=0.012):
    """Types `text` at most a key every `gap` seconds; a press Fcitx 5 does
    not take goes to the application itself, noted in its place among the
    signals that came before its answer."""
    for sym in paced(key_symbols(text, KEYS), gap):
        handled = ic.press(sym)
        while ctx.pending():
            ctx.iteration(False)
        if not handled:
            ic.signals.append(("Raw", (sym, 0, False)))


def composed(ic, letters):
    """Presses `letters` after an Escape once the panel service is ready
    (the first of them is answered by the service before the press
    returns). A machine so busy that the service did not answer the first
    in time gives the word up at once: typed again, a few times."""
    wait_for(lambda: ready_count() >= 1, "the panel service")
    for _ in range(3):
        ic.type("{Escape}")
        ic.take()
        given_up = read("fcitx5.log").count(GIVEN_UP)
        taken = [ic.press(ord(k)) for k in letters]
        if taken != [True] * len(letters):
            raise AssertionError(f"{letters} not taken: {taken}")
        if read("fcitx5.log").count(GIVEN_UP) == given_up:
            return
    raise AssertionError(f"{letters} given up each time")


def passed_on(ic):
    """What the application got, in order: commits and the key presses
    forwarded to it or not taken, as their characters."""
    out = []
    for name, args in ic.signals:
        if name == "CommitString":
            out.append(args[0])
        elif name in ("ForwardKey", "Raw") and not args[2]:
            out.append(KEY_TEXT.get(args[0], chr(args[0]) if args[0] < 0x100 else "<%x>" % args[0]))
    return "".join(out)


def use(ic):
    """Focuses a context with vexa as its input method (each context has its
    own)."""
    ic.focus_in()
    select_vexa()
    return ic


class FocusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.a = use(IC("vexa-focus-a"))
        cls.b = use(IC("vexa-focus-b"))

    def commit_in(self, ic, keys, expected):
        ic.type(keys)
        wait_for(lambda: ic.commits() == expected,
                 lambda: f"{expected!r} in {ic.path}, not {ic.commits()!r}")

    def test_1_no_composition_outlives_its_context(self):
        a, b = self.a, self.b

        def focus_out():
            a.focus_out()
            b.focus_in()
            return b

        def reset():
            call(a.path, IC_IFACE, "Reset")
            return a

        def destroy():
            a.focus_out()
            call(a.path, IC_IFACE, "DestroyIC")
            b.focus_in()
            return b

        def focus_back():
            a.focus_out()
            a.focus_in()
            return a

        for name, move in [("focus out", focus_out), ("reset", reset),
                           ("focus out and back", focus_back), ("destroyed", destroy)]:
            with self.subTest(name):
                a.focus_in()
                a.take(), b.take()
                # A key press is answered once the panel has handled it.
                self.assertEqual([a.press(ord(k)) for k in "nihao"], [True] * 5, name)
                target = move()
                # Another composition, to its end: the old one is not in it.
                self.commit_in(target, "wo{space}", "我")
                self.assertEqual(a.commits() if target is b else "", "", name)
                self.assertEqual(b.commits() if target is a else "", "", name)
        self.__class__.a = use(IC("vexa-focus-c"))  # the destroyed one is gone

    def test_1a_the_composition_window_follows_the_cursor(self):
        # The add-on places the window from window reads it does not wait
        # for; the window gets there all the same.
        ic = self.a
        ic.focus_in()
        calls = PanelCalls()
        self.addCleanup(calls.close)
        for x, y in [(100, 100), (300, 200)]:
            ic.take()
            call(ic.path, IC_IFACE, "SetCursorRect", GLib.Variant("(iiii)", (x, y, 2, 20)))
            self.assertEqual([ic.press(ord(k)) for k in "ni"], [True, True])
            wait_for(lambda: len(calls.uids) == 1, "the identity in a call")
            uid = next(iter(calls.uids))
            # At the cursor's bottom right.
            wait_for(lambda: window_rect(uid, "composition")[:2] == (x + 2, y + 20),
                     lambda: f"the window at {x + 2},{y + 20}: {window_rect(uid, 'composition')}")
            self.commit_in(ic, "{space}", "你")

    def test_2_typing_returns_after_the_service_is_killed(self):
        ic = self.a
        ic.focus_in()
        ic.take()
        self.assertEqual([ic.press(ord(k)) for k in "zhong"], [True] * 5)
        kill_service()
        # Keys meanwhile go to the application or to the new service once it
        # is set up: the first one after the kill is not counted on. Fcitx 5
        # did not wait for the keys of the word: those the killed service
        # never answered come back raw, the whole word, before the next.
        ic.type("{Escape}")
        ic.take()
        ic.type("nihao{space}")
        wait_for(lambda: ic.commits() in ("你好", "zhong你好"),
                 lambda: f"'你好' in {ic.path}, not {ic.commits()!r}")
        ic.take()
        self.commit_in(ic, "zhongguo{space}", "中国")
        self.assertTrue(service_running())

    def test_2a_leaving_after_the_service_died_starts_no_service(self):
        # The composition went with the killed service: losing the focus or
        # the input method calls nothing, where a call would start a new
        # service and keep Fcitx 5 waiting for it. Typing comes back after.
        # Fcitx 5 did not wait for "ni": unless the killed service answered
        # "i", the whole word comes back raw before what is typed next, or,
        # when the focus-out came first, goes with the composition it clears,
        # as with a live service; never a part of it.
        ic = self.a
        owed = ("",)

        def commit_after_owed(keys, expected):
            ic.type(keys)
            wait_for(lambda: ic.commits() in tuple(o + expected for o in owed),
                     lambda: f"{expected!r} in {ic.path}, not {ic.commits()!r}")

        for leave in (ic.focus_out, lambda: call(CTRL_PATH, CTRL_IFACE, "SetCurrentIM",
                                                 GLib.Variant("(s)", ("keyboard-us",)))):
            use(ic)
            ic.take()
            commit_after_owed("nihao{space}", "你好")
            self.assertEqual([ic.press(ord(k)) for k in "ni"], [True] * 2)
            kill_service()
            leave()
            self.assertFalse(service_running())
            owed = ("", "ni")
        use(ic)
        ic.take()
        commit_after_owed("zhongguo{space}", "中国")

    def test_2b_a_focus_change_while_keys_wait(self):
        # The panel service is stopped while the end of a word typed in one
        # context waits (shorter than the add-on waits for a key's answer,
        # 4 s, and longer: past it, the add-on asks the service about the
        # keys);
        # the focus moves to the other context mid-word and a word is typed
        # there at 12 ms a key, then the service goes on. The first word was
        # cleared with its context's focus-out (nothing of it anywhere); the
        # second comes whole in its own context: no letter doubled,
        # reordered or lost, nothing in the other context.
        for seconds, old, new in ((0.7, self.a, self.b), (1.3, self.b, self.a),
                                  (6.0, self.a, self.b)):
            with self.subTest(stop=seconds, old=old.path):
                old.focus_in()
                new.take()
                composed(old, "ni")
                old.take()
                pid = service_pid()
                os.kill(pid, signal.SIGSTOP)
                resume = threading.Timer(seconds, os.kill, (pid, signal.SIGCONT))
                resume.start()
                try:
                    type_noted(old, "hao")
                    old.focus_out()
                    new.focus_in()
                    type_noted(new, "women{space}")
                finally:
                    resume.join()
                # A last key, behind everything typed before.
                type_noted(new, "{Escape}1")

                def got():
                    return f"{passed_on(old)!r} in the first, {passed_on(new)!r} in the other"
                wait_for(lambda: passed_on(new).endswith("1"), got)
                # Past the add-on's wait the service, which had not begun
                # the keys, says so: the word comes whole, raw.
                words = ("我们1",) if seconds < 4 else ("我们1", "women 1")
                self.assertEqual(passed_on(old), "", got())
                self.assertIn(passed_on(new), words, got())

    def test_2c_an_escape_given_up_still_clears(self):
        # Escape waits for the stopped panel service until the add-on gives
        # it up: what it was typed to clear is not typed raw, the Escape does
        # not reach the application, and the next word starts clean.
        ic = self.a
        ic.focus_in()
        composed(ic, "nihao")
        ic.take()
        given_up = read("fcitx5.log").count(GIVEN_UP)
        pid = service_pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            ic.type("{Escape}")
            wait_for(lambda: read("fcitx5.log").count(GIVEN_UP) > given_up, "the give-up",
                     limit=60)
        finally:
            os.kill(pid, signal.SIGCONT)
        ic.type("zhongguo{space}")
        wait_for(lambda: ic.commits(), "the next word")
        self.assertEqual(passed_on(ic), "中国")

    def test_2d_the_service_killed_while_keys_wait(self):
        # The panel service is stopped at a letter of a word and killed while
        # the rest of the word waits for it (well within the add-on's wait
        # for a key's answer): the service's name goes, and with it what it
        # composed. The word reaches the application raw, whole and once, its
        # end raw too; the next word goes to the service started again.
        ic = self.a
        ic.focus_in()
        composed(ic, "ni")
        ic.take()
        pid = service_pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            type_noted(ic, "hao")
        finally:
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not service_running(), "the killed service's name to go")
        wait_for(lambda: passed_on(ic) == "nihao", lambda: f"'nihao', not {passed_on(ic)!r}")
        type_noted(ic, "{space}zhongguo{space}")
        wait_for(lambda: passed_on(ic) == "nihao 中国",
                 lambda: f"'nihao 中国', not {passed_on(ic)!r}")
        self.assertTrue(service_running())

    def test_3_a_service_that_cannot_start_is_not_started_per_key(self):
        count = failing_service.install(os.environ["VEXA_TEST_SERVICE_FILE"], os.getcwd(),
                                        lambda: bus_call("ReloadConfig"))
        kill_service()
        ic = self.a
        ic.focus_in()
        ic.take()

        def given_back(n):
            # Key presses that waited for the start that failed: forwarded,
            # or, while more of the context followed them, committed as
            # their characters (what GTK's module applies in order).
            wait_for(lambda: sum(1 if name == "ForwardKey" else len(args[0])
                                 for name, args in ic.signals
                                 if (name == "ForwardKey" and not args[2])
                                 or name == "CommitString") >= n,
                     f"{n} keys back")

        failing_service.type_and_check(self, ic.press, count, False, given_back, attempts=4)


def end_service_started_at_load():
    """Ends the panel service that Fcitx 5 asked for when it loaded the
    add-on (before any key), so that the next start is the test's."""
    wait_for(service_running, "the panel service, asked for at load")
    kill_service()


def hold_service_start():
    """Makes the activated panel service wait until the test writes to the
    gate it returns."""
    service = os.environ["VEXA_TEST_SERVICE_FILE"]
    with open(service) as f:
        exec_line = next(line for line in f if line.startswith("Exec="))
    gate = os.path.join(os.getcwd(), "start-gate")
    os.mkfifo(gate)
    held = os.path.join(os.getcwd(), "held-service.sh")
    with open(held, "w") as f:
        # Blocks until the test writes to the gate, then becomes the service.
        f.write(f"#!/bin/sh\nread go < {gate}\nexec {exec_line[len('Exec='):].strip()}\n")
    os.chmod(held, 0o755)
    with open(service, "w") as f:
        f.write(f"[D-BUS Service]\nName={PANEL}\nExec={held}\n")
    bus_call("ReloadConfig")
    return gate


class HeldStartFocusTest(unittest.TestCase):
    """Run on a fresh bus, the panel service held at its start: keys typed
    meanwhile wait in the add-on, and focus changes come between them."""

    def test_a_waiting_composition_stays_with_its_context(self):
        # Also run with the first identity key's sync held (slow_disk.cc):
        # both activations wait for the key, which comes after the first
        # keys (the context activated last has lost the focus by then), or
        # only after the focus moved (the add-on has no module yet when the
        # focus-out comes).
        key_gate = os.environ.get("VEXA_TEST_FSYNC_GATE")
        end_service_started_at_load()
        gate = hold_service_start()
        self.addCleanup(release, gate)
        key_comes = os.environ.get("VEXA_TEST_KEY_COMES", "typed")
        if key_gate:
            self.addCleanup(release, key_gate)
        key = os.path.join(os.environ["XDG_CONFIG_HOME"], "vexa", "identity.key")

        def let_key_come():
            self.assertFalse(os.path.exists(key))
            with open(key_gate, "w") as f:
                f.write("go\n")
            wait_for(lambda: os.path.exists(key), "the identity key")

        a = use(IC("vexa-held-a"))
        b = use(IC("vexa-held-b"))
        b.focus_out()
        a.focus_in()
        self.assertEqual([a.press(ord(k)) for k in "ni"], [True] * 2)
        if key_gate and key_comes == "typed":
            let_key_come()
        self.assertEqual([a.press(ord(k)) for k in "hao"], [True] * 3)
        # The other context is activated before this one's focus-out comes
        # (two applications, two focus groups).
        b.focus_in()
        a.focus_out()
        b.type("wo{space}")
        if key_gate and key_comes == "moved":
            let_key_come()
        self.assertEqual(ready_count(), 0)
        with open(gate, "w") as f:
            f.write("go\n")
        wait_for(lambda: b.commits() == "我", lambda: f"'我' in b, not {b.commits()!r}")
        self.assertEqual(a.commits(), "")


class CrashedStartTest(unittest.TestCase):
    """Run on a fresh bus: the panel service dies of a signal at its first
    start."""

    def test_a_start_that_died_is_asked_again_and_the_word_kept(self):
        end_service_started_at_load()
        service = os.environ["VEXA_TEST_SERVICE_FILE"]
        with open(service) as f:
            exec_line = next(line for line in f if line.startswith("Exec="))
        died = os.path.join(os.getcwd(), "died-once")
        failing_service.stand_in(
            service, os.path.join(os.getcwd(), "dies-once.sh"),
            f"[ -e {died} ] || {{ : > {died}; kill -KILL $$; }}\n"
            f"exec {exec_line[len('Exec='):].strip()}\n")
        bus_call("ReloadConfig")
        ic = use(IC("vexa-died-once"))
        ic.type("nihao{space}")
        wait_for(lambda: ic.commits() == "你好", lambda: f"你好, not {ic.commits()!r}")
        self.assertTrue(os.path.exists(died))
        self.assertEqual(ready_count(), 1)


class SlowStartTest(unittest.TestCase):
    """Run on a fresh bus whose panel service takes 6 s to start
    (VEXA_TEST_SERVICE_PRELUDE), longer than a start may take (isp.ini's
    start_timeout_ms, 5 s): the start Fcitx 5 asked for at load and the
    first activation's get no answer in time."""

    def test_the_first_word_typed_at_once_waits_for_a_slow_start(self):
        ic = use(IC("vexa-slow-start"))
        ic.type("nihao{space}")
        self.assertFalse(service_running(), "the service was up before the word was typed")
        self.assertEqual(ic.commits(), "")
        wait_for(lambda: ic.commits() == "你好", lambda: f"你好, not {ic.commits()!r}", limit=60)
        self.assertEqual(ready_count(), 1)
        # Nothing of the word went to the application as keys.
        self.assertEqual([a for n, a in ic.signals if n == "ForwardKey" and not a[2]], [])


class ActivationTest(unittest.TestCase):
    """Run on a fresh bus: the panel service that Fcitx 5 asked for when it
    loaded the add-on is ended; the first switch to vexa starts it again,
    and it starts only when the test lets it."""

    def test_fcitx5_never_waits_for_the_service_to_start(self):
        end_service_started_at_load()
        gate = hold_service_start()
        calls = PanelCalls()
        self.addCleanup(calls.close)

        typed = use(IC("vexa-activation-a"))
        other = IC("vexa-activation-b")
        other.focus_in()
        # The service is held: Fcitx 5's loop still answers, here a key in
        # another context (its keyboard layout leaves the key to the client).
        self.assertFalse(other.press(ord("x")))
        self.assertFalse(service_running())
        # Keys for vexa meanwhile wait for the service; none is lost.
        typed.focus_in()
        self.assertEqual([typed.press(ord(k)) for k in "ni"], [True, True])
        self.assertEqual(typed.commits(), "")
        self.assertEqual(ready_count(), 0)
        with open(gate, "w") as f:
            f.write("go\n")
        wait_for(lambda: ready_count() == 1, "the service to answer")
        self.commit_keys(typed, "hao{space}", "你好")
        # The modes of the first answer serve the reload: asked once. The
        # placement never asks the service for the work area (the GDBus
        # service does not serve it): batches read it.
        self.assertEqual(calls.count("AcquireEngineStat", "supported_modals"), 1)
        self.assertEqual(calls.count("AcquireWorkarea"), 0)
        self.assertGreater(calls.count("KeyDown"), 4)

    def commit_keys(self, ic, keys, expected):
        ic.type(keys)
        wait_for(lambda: ic.commits() == expected, lambda: f"{expected!r}, not {ic.commits()!r}")


def user_files():
    """Every file of vexa's user folder with its modification time."""
    top = os.path.join(os.environ["XDG_CONFIG_HOME"], "vexa")
    found = {}
    for folder, _dirs, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            found[path] = os.lstat(path).st_mtime_ns
    return found


class RestartTest(unittest.TestCase):
    """Run on a fresh bus: the first start prepares the user's files."""

    def stop_service(self):
        os.kill(service_pid(), signal.SIGTERM)
        wait_for(lambda: not service_running(), "the service to end")

    def test_a_restart_writes_no_file_when_nothing_changed(self):
        ic = use(IC("vexa-restart"))
        ic.type("nihao{space}")
        wait_for(lambda: ic.commits() == "你好", "the commit")
        self.stop_service()
        first = user_files()
        self.assertIn(os.path.join(os.environ["XDG_CONFIG_HOME"], "vexa", "identity.key"), first)
        self.assertGreater(len(first), 2)
        # The next key starts the service again; it changes nothing.
        ic.type("{Escape}")
        wait_for(lambda: ready_count() == 2, "the service to answer again")
        self.stop_service()
        now = user_files()
        top = os.path.join(os.environ["XDG_CONFIG_HOME"], "vexa") + "/"
        self.assertEqual(sorted(p[len(top):] for p in set(first) | set(now)
                                if first.get(p) != now.get(p)), [])


def release(gate):
    """Lets a sync held at `gate` go, if one is held."""
    try:
        fd = os.open(gate, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return
    os.write(fd, b"go\n")
    os.close(fd)


class KeyWriteTest(unittest.TestCase):
    """Run on a fresh user folder, with a disk that holds the sync of a new
    identity key until the test lets it go (slow_disk.cc): the first switch to
    vexa ever."""

    def test_fcitx5_never_waits_for_the_identity_key_to_reach_the_disk(self):
        gate = os.environ["VEXA_TEST_FSYNC_GATE"]  # made by the runner
        self.addCleanup(release, gate)  # a Fcitx 5 that waits is not left waiting
        key = os.path.join(os.environ["XDG_CONFIG_HOME"], "vexa", "identity.key")
        self.assertFalse(os.path.exists(key))
        typed = use(IC("vexa-key-a"))
        # The key is being written: Fcitx 5's loop still answers, here a key
        # in another context, and the keys for vexa wait; none is lost.
        other = IC("vexa-key-b")
        other.focus_in()
        self.assertFalse(other.press(ord("x")))
        typed.focus_in()
        self.assertEqual([typed.press(ord(k)) for k in "ni"], [True, True])
        self.assertFalse(os.path.exists(key))
        self.assertEqual(ready_count(), 0)
        with open(gate, "w") as f:
            f.write("go\n")
        # The activation goes on by itself once the key is there.
        wait_for(lambda: ready_count() == 1, "the service to answer")
        typed.type("hao{space}")
        wait_for(lambda: typed.commits() == "你好", lambda: f"你好, not {typed.commits()!r}")


class ExitTest(unittest.TestCase):
    """Run on its own: Fcitx 5 is gone afterwards."""

    def test_fcitx5_exits_cleanly_after_the_service_went(self):
        ic = use(IC("vexa-exit"))
        self.assertEqual([ic.press(ord(k)) for k in "nihao"], [True] * 5)
        wait_for(lambda: ready_count() == 1, "the service to answer")
        # One key answered by the service itself: what the waiting keys
        # brought back from it has reached Fcitx 5 before the kill.
        self.assertTrue(ic.press(ord("g")))
        kill_service()
        # Fcitx 5 closes its bus when it exits, before the add-on goes:
        # nothing is sent on the closed connection, and no other connection is
        # opened for it (no new service is started for the exit either).
        try:
            call(CTRL_PATH, CTRL_IFACE, "Exit")
        except GLib.Error as e:
            # Fcitx 5 may be gone before its answer leaves.
            if "NoReply" not in str(e):
                raise
        wait_for(lambda: not bus_call("NameHasOwner", GLib.Variant("(s)", ("org.fcitx.Fcitx5",)),
                                      "(b)")[0], "Fcitx 5 to exit")
        wait_for(lambda: "Unloading addon keyboard" in read("fcitx5.log"), "the unload")
        log = read("fcitx5.log")
        self.assertIn("Unloading addon vexa", log)
        for line in log.splitlines():
            self.assertNotIn("Transport endpoint is not connected", line)
            self.assertNotIn("Failed to connect to user bus", line)
            self.assertNotIn("sd_bus", line)
        # A call of the step that follows the key may still be on its way
        # when the service is killed; its failure makes the add-on start the
        # next service at once, before the exit (recovery, not the exit's
        # doing). Otherwise nothing may be running.
        if "recipient disconnected" not in log:
            self.assertFalse(service_running())


if __name__ == "__main__":
    unittest.main(verbosity=2)
