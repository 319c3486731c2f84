#!/usr/bin/python3
"""Keys in the order typed through a real Fcitx 5, the add-on and the panel
service, into an application that sends its keys without waiting for their
answers (tests/common/async_app.py), at 12 ms a key. The same cases typed
into a real GTK entry: run_gtk_typing.sh. BurstOrderTest: keys passed on
and commits that leave Fcitx 5 together, into an application that handles
them as GTK 3's Fcitx 5 module does.

Run by run_fcitx5_service.sh.
"""
import os
import signal
import sys
import time
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from async_app import AsyncApp, call_async, check_cases  # noqa: E402
from engine_service_e2e import owner_pid, stop_process  # noqa: E402
from failing_service import stand_in  # noqa: E402
from fcitx5_client import IC, IC_IFACE, SVC, bus, ctx, select_vexa, wait_for  # noqa: E402
from key_script import KEY_NAMES, ORDER_CASES, key_symbols, paced  # noqa: E402
from panel_calls import PanelCalls  # noqa: E402


class OrderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ic = IC("vexa-order")
        cls.ic.focus_in()
        select_vexa()

    def app(self):
        path = self.ic.path

        def press(sym, state, release, done):
            call_async(bus, SVC, path, IC_IFACE, "ProcessKeyEvent",
                       GLib.Variant("(uuubu)", (sym, 0, state, release, 0)), "(b)",
                       lambda r: done(None if r is None else r[0]))
        app = AsyncApp(press, lambda a: (a[0], not a[2]))
        self.ic.signals = app  # the context's signals go to the application
        return app

    def test_keys_reach_the_application_in_the_order_typed(self):
        check_cases(self, self.app, ORDER_CASES)

    def test_keys_passed_on_and_commits_handled_in_one_turn_keep_their_order(self):
        # The application is busy while the keys are typed: every answer and
        # signal Fcitx 5 sends for them is in before it handles them, in one
        # turn of its main loop, as GTK 3 does. A key not taken (its answer,
        # or a key given back) lands in the toolkit's queue, a commit at once.
        path = self.ic.path
        for keys, expected in [("123{equal}4{minus}5", "123=4-5"),
                               ("12{minus}{BackSpace}3{equal}", "123="),
                               ("1{equal}{equal}2{minus}", "1==2-")]:
            with self.subTest(keys=keys):
                typed = {}  # serial of a key press call -> its symbol
                arrived = []  # what the application will show, as it reaches the connection

                def note(_connection, message, incoming):
                    kind, member = message.get_message_type(), message.get_member()
                    if not incoming and member == "ProcessKeyEvent":
                        sym, _code, _state, release, _time = message.get_body().unpack()
                        if not release:
                            typed[message.get_serial()] = sym
                    elif (incoming and kind == Gio.DBusMessageType.METHOD_RETURN and
                          message.get_reply_serial() in typed):
                        if not message.get_body().unpack()[0]:
                            arrived.append("k")
                    elif incoming and message.get_path() == path and member == "CommitString":
                        arrived.append(message.get_body().unpack()[0])
                    elif incoming and message.get_path() == path and member == "ForwardKey":
                        arrived.append("" if message.get_body().unpack()[2] else "k")
                    return message
                watch = bus.add_filter(note)
                try:
                    def press(sym, state, release, done):
                        call_async(bus, SVC, path, IC_IFACE, "ProcessKeyEvent",
                                   GLib.Variant("(uuubu)", (sym, 0, state, release, 0)), "(b)",
                                   lambda r: done(None if r is None else r[0]))
                    app = GtkLikeApp(press)
                    self.ic.signals = app
                    symbols = list(key_symbols(keys, KEY_NAMES))
                    for sym in paced(symbols, 0.012):
                        app.send_key(sym, 0, False)
                        app.send_key(sym, 0, True)
                    # Every press of these shows one character or takes one away.
                    end = time.monotonic() + 30
                    while len("".join(arrived)) < len(symbols) and time.monotonic() < end:
                        time.sleep(0.005)
                    # A round trip on the same connection: every message before
                    # its answer is queued for the main loop by then.
                    name_has_owner("com.vexa.panel")
                    app.turn()
                    self.assertEqual(app.settle(expected), expected, keys)
                finally:
                    bus.remove_filter(watch)

    def test_a_key_whose_answer_is_held_is_applied_or_passed_on_never_both(self):
        # The panel service is stopped while the held key waits for its
        # answer, and goes on once the add-on gave up waiting and told it so
        # (a monitor sees that call): the add-on then takes what the service
        # did with the key. Whichever it was, the key shows once and in its
        # place.
        for before, shown, held, after, expected in [
                ("1", "1", "{equal}", "2", "1=2"),
                ("{equal}", "=", "{minus}", "3", "=-3"),
                ("nihao{space}", "你好", "{equal}", "4", "你好=4")]:
            app = self.app()
            app.type(before)
            app.settle(shown)
            pid = owner_pid("com.vexa.panel")
            calls = PanelCalls()
            try:
                stop_process(pid)
                try:
                    app.type(held)
                    wait_for(lambda: calls.count("RewriteEngineStat", "__drop_key__"),
                             "the add-on to give up on the held key")
                finally:
                    os.kill(pid, signal.SIGCONT)
            finally:
                calls.close()
            app.type(after)
            self.assertEqual(app.settle(expected), expected, before + held + after)
            self.assertEqual(owner_pid("com.vexa.panel"), pid, "the panel service went on")


class GtkLikeApp(AsyncApp):
    """GTK 3's Fcitx 5 module applies a commit when its signal is handled,
    but puts a key given back (ForwardKey), and one whose answer says "not
    taken", into the toolkit's own event queue: the key is typed after
    everything else handled in the same turn of the main loop. Turns are
    run by hand (turn())."""

    def __init__(self, press):
        super().__init__(press, lambda a: (a[0], not a[2]))
        self.queued_keys = []

    def send_key(self, sym, state, release):
        self._send(sym, state, release)

    def _answer(self, sym, release):
        def done(taken):
            self.waiting -= 1
            if taken is None:
                self.errors += 1
            elif not taken and not release:
                self.queued_keys.append(sym)
        return done

    def signal(self, name, args):
        if name == "ForwardKey":
            if not args[2]:
                self.queued_keys.append(args[0])
            return
        super().signal(name, args)

    def turn(self):
        ctx.iteration(False)
        for sym in self.queued_keys:
            self.type_key(sym)
        self.queued_keys = []

    def settle(self, expected, limit=30.0):
        end = time.monotonic() + limit
        while (self.waiting or self.queued_keys or len(self.text) < len(expected)) and \
                time.monotonic() < end:
            self.turn()
            time.sleep(0.002)
        return super().settle(expected, limit)


def held_service(service_file, folder):
    """Makes the panel service start only once the returned gate (a FIFO)
    is written to; returns (gate, the activation file as it was)."""
    with open(service_file) as f:
        original = f.read()
    exec_line = next(line for line in original.splitlines() if line.startswith("Exec="))
    gate = os.path.join(folder, "start-gate")
    if not os.path.exists(gate):
        os.mkfifo(gate)
    stand_in(service_file, os.path.join(folder, "held-service.sh"),
             f"read go < {gate}\nexec {exec_line[len('Exec='):].strip()}\n")
    return gate, original


def open_gate(gate, limit=30.0):
    """Lets the held service start, once the bus runs it."""
    end = time.monotonic() + limit
    while True:
        try:
            fd = os.open(gate, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:  # no reader yet: the bus has not run the service
            if time.monotonic() > end:
                raise AssertionError("the panel service was never started")
            time.sleep(0.005)
    os.write(fd, b"go\n")
    os.close(fd)


def service_ready_count():
    """How often the add-on found the panel service ready (its log line)."""
    with open("fcitx5.log", errors="replace") as f:
        return f.read().count("vexa: the panel service is ready")


def reload_bus():
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "ReloadConfig", None, None, Gio.DBusCallFlags.NONE, 5000, None)


def name_has_owner(name):
    return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", GLib.Variant("(s)", (name,)),
                         GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]


class BurstOrderTest(unittest.TestCase):
    """Keys typed while the panel service starts wait for it and go to it
    together; its answers and commits come back in one burst, and what
    Fcitx 5 sends for them reaches the application in one turn of its main
    loop. A key the service passed on must not land behind the commits of
    the keys typed after it."""

    CASES = [
        ("1{equal}2{minus}3", "1=2-3"),
        ("nihao{space}4{equal}5", "你好4=5"),
        ("12{equal}{equal}34", "12==34"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.ic = IC("vexa-burst")
        cls.ic.focus_in()
        select_vexa()
        # The first service is up before the activation file changes.
        wait_for(lambda: service_ready_count() > 0, "the panel service to be ready")
        service_file = os.environ["VEXA_TEST_SERVICE_FILE"]
        cls.gate, original = held_service(service_file, os.getcwd())
        reload_bus()

        def restore():
            with open(service_file, "w") as f:
                f.write(original)
            reload_bus()
        cls.addClassCleanup(restore)

    def type_burst(self, keys, expected):
        if name_has_owner("com.vexa.panel"):
            os.kill(owner_pid("com.vexa.panel"), signal.SIGKILL)
        wait_for(lambda: not name_has_owner("com.vexa.panel"), "the killed service to go")
        path = self.ic.path

        def press(sym, state, release, done):
            call_async(bus, SVC, path, IC_IFACE, "ProcessKeyEvent",
                       GLib.Variant("(uuubu)", (sym, 0, state, release, 0)), "(b)",
                       lambda r: done(None if r is None else r[0]))
        app = GtkLikeApp(press)
        # What reaches the connection, in order, before any of it is handled.
        arrived = []

        def note(_connection, message, incoming):
            if incoming and message.get_path() == path and message.get_member() in (
                    "CommitString", "ForwardKey"):
                args = message.get_body().unpack()
                arrived.append(args[0] if message.get_member() == "CommitString"
                               else ("" if args[2] else "k"))
            return message
        watch = bus.add_filter(note)
        self.addCleanup(bus.remove_filter, watch)
        self.ic.signals = app
        app.type(keys)
        wait_for(lambda: not app.waiting, "the answers to the keys")
        self.assertEqual(app.text, "", keys)  # every key waits for the service
        open_gate(self.gate)
        # The burst arrives while the application is busy; then one turn
        # handles it.
        end = time.monotonic() + 30
        while len("".join(arrived)) < len(expected) and time.monotonic() < end:
            time.sleep(0.005)
        # A round trip on the same connection: every message before its
        # answer is queued for the main loop by then.
        name_has_owner("com.vexa.panel")
        app.turn()
        while len(app.text) < len(expected) and time.monotonic() < end:
            time.sleep(0.005)
            app.turn()
        self.assertEqual(app.text, expected, keys)

    def test_a_key_passed_on_keeps_its_place_among_commits(self):
        for keys, expected in self.CASES:
            with self.subTest(keys=keys):
                self.ic.focus_in()
                self.type_burst(keys, expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
