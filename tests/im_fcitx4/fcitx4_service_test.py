#!/usr/bin/python3
"""Typing Chinese through a real Fcitx 4, the module, the libdbus panel client,
the panel service started by D-Bus activation and the real pinyin engine; and
what the module ends when Fcitx 4 unloads it.

Run by run_fcitx4_service.sh. Every wait is for an event with a generous
safety net.
"""
import os
import subprocess
import sys
import time
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from key_script import FAST_TYPING_CASES, KEY_NAMES, key_symbols, paced  # noqa: E402

SVC = os.environ.get("FCITX4_SERVICE", "org.fcitx.Fcitx-0")
IM_PATH, IM_IFACE = "/inputmethod", "org.fcitx.Fcitx.InputMethod"
IC_IFACE = "org.fcitx.Fcitx.InputContext"
CAPS = (1 << 0) | (1 << 1) | (1 << 4)  # client-side UI, preedit, formatted preedit
PRESS, RELEASE = 0, 1
KEYS = KEY_NAMES
SUPER, HYPER, META = 1 << 6, 1 << 27, 1 << 28
IM = "vexa"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
ctx = GLib.MainContext.default()


def call(path, iface, method, args=None, rtype=None, timeout=20000, dest=SVC):
    r = bus.call_sync(dest, path, iface, method, args, GLib.VariantType(rtype) if rtype else None,
                      Gio.DBusCallFlags.NO_AUTO_START, timeout, None)
    return r.unpack() if r is not None else None


def bus_call(method, args, rtype):
    return call("/org/freedesktop/DBus", "org.freedesktop.DBus", method, args, rtype,
                dest="org.freedesktop.DBus")


def wait_for(done, what, limit=60.0):
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() > end:
            raise AssertionError("gave up waiting for " + what)
        ctx.iteration(False)
        time.sleep(0.002)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie child of ours has ended too.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # reaped meanwhile
        return False


class IC:
    def __init__(self):
        owner = bus_call("GetNameOwner", GLib.Variant("(s)", (SVC,)), "(s)")[0]
        icid = call(IM_PATH, IM_IFACE, "CreateICv3",
                    GLib.Variant("(si)", ("vexa-e2e", os.getpid())), "(ibuuuu)")[0]
        self.path = f"/inputcontext_{icid}"
        self.signals = []
        bus.signal_subscribe(owner, IC_IFACE, None, self.path, None, Gio.DBusSignalFlags.NONE,
                             lambda c, s, p, i, n, a: self.signals.append((n, a.unpack())))
        call(self.path, IC_IFACE, "SetCapacity", GLib.Variant("(u)", (CAPS,)))
        call(self.path, IC_IFACE, "FocusIn")
        call(self.path, IC_IFACE, "EnableIC")

    def key(self, sym, state=0):
        handled = call(self.path, IC_IFACE, "ProcessKeyEvent",
                       GLib.Variant("(uuuiu)", (sym, 0, state, PRESS, 0)), "(i)")[0]
        call(self.path, IC_IFACE, "ProcessKeyEvent",
             GLib.Variant("(uuuiu)", (sym, 0, state, RELEASE, 0)), "(i)")
        return handled

    def type(self, text, gap=0.0):
        """With a gap (seconds), a key is pressed at most every gap, as a fast
        typist's keys come (12 ms a key)."""
        for sym in paced(key_symbols(text, KEYS), gap):
            self.key(sym)

    def commits(self):
        return "".join(a[0] for n, a in self.signals if n == "CommitString")


def monitor(rules, note):
    """A monitor connection of the session bus that hands each message its
    rules match to note(message); close it when done."""
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    connection = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def watched(connection, message, incoming):
        if not incoming or message.get_sender() == "org.freedesktop.DBus":
            return message  # the monitor's own traffic
        note(message)
        return None
    connection.add_filter(watched)
    connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                         GLib.Variant("(asu)", (rules, 0)), None, Gio.DBusCallFlags.NONE, 5000,
                         None)
    return connection


def select_vexa():
    """Makes vexa the current input method and waits until Fcitx 4 says so."""
    call(IM_PATH, IM_IFACE, "SetCurrentIM", GLib.Variant("(s)", (IM,)))
    wait_for(lambda: call(IM_PATH, IM_IFACE, "GetCurrentIM", None, "(s)")[0] == IM,
             "the input method")


class TypingCase(unittest.TestCase):
    """Tests typing into one input context of vexa. prepare() runs first:
    settings the panel service reads when it starts."""

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.prepare()
        cls.ic = IC()
        select_vexa()

    def typed(self, keys, expected, gap=0.0):
        """What the keys commit, once at least `expected`'s length came."""
        self.ic.signals = []
        self.ic.type(keys, gap)
        wait_for(lambda: len(self.ic.commits()) >= len(expected), keys)
        return self.ic.commits()


class ServiceTest(TypingCase):
    @classmethod
    def prepare(cls):
        # Fcitx 4 asked for the panel service when it loaded the module,
        # before any input context or key: it is up by the first key.
        wait_for(lambda: bus_call("NameHasOwner", GLib.Variant("(s)", ("com.vexa.panel",)),
                                  "(b)")[0], "the panel service, started at load")

    def test_1_typing_table(self):
        # Each case ends in a commit, so that a key that was lost or leaked
        # shows in the text.
        for keys, expected in [("nihao{space}", "你好"),
                               ("nihaoo{BackSpace}{space}", "你好"),
                               ("nihao{Escape}nihao{space}", "你好"),
                               ("nihao1", "你好"),
                               # taken by the composition, changing nothing
                               ("nihao/{space}", "你好"), ("nihao\\{space}", "你好")]:
            self.assertEqual(self.typed(keys, expected), expected, keys)

    def test_2_foreign_modifiers_pass(self):
        for state in (SUPER, HYPER, META):
            self.assertEqual(self.ic.key(ord("a"), state), 0, state)
        # None of them reached the composition.
        self.assertEqual(self.typed("nihao{space}", "你好"), "你好")

    def test_4_fast_typing_keeps_every_key(self):
        # A fast typist's 12 ms a key: doubled letters, long sentences, a choice
        # of the first words only, and the case after it. Return commits the
        # letters as typed, so a lost or doubled key shows.
        for keys, expected in FAST_TYPING_CASES:
            self.assertEqual(self.typed(keys, expected, gap=0.012), expected, keys)

    def test_5_shift_tap_commits_the_composition(self):
        # Fcitx 4's inactivate key (left Shift): what was typed is committed,
        # letters then pass to the application until the next tap.
        self.assertEqual(self.typed("nihao{Shift_L}", "nihao", gap=0.012), "nihao")
        self.assertEqual(self.ic.key(ord("w")), 0, "inactive: the application gets it")
        self.assertEqual(self.typed("{Shift_L}nihao{space}", "你好"), "你好")

    def test_6_refused_key_comes_back_in_order(self):
        # Inside a run of keys the panel takes, keys go without waiting for
        # its answer. A digit with nothing composed is refused: it comes back
        # to the application after the commit typed before it and before the
        # commit typed after it.
        self.ic.signals = []
        self.ic.type("nihao{space}1nihao{space}", gap=0.012)
        wait_for(lambda: len(self.ic.commits()) >= 4, "the second commit")
        seen = [(n, a[0]) for n, a in self.ic.signals
                if n == "CommitString" or (n == "ForwardKey" and a[2] == PRESS)]
        self.assertEqual(seen, [("CommitString", "你好"), ("ForwardKey", ord("1")),
                                ("CommitString", "你好")])

    def test_7_letter_in_a_run_is_answered_before_the_service_hears_it(self):
        # In the bus daemon's order (a monitor sees it): the client has its
        # answer to a letter inside a run before the letter's KeyDown is
        # routed to the panel service, which would compete with it.
        self.typed("{Escape}", "")
        seen = []

        def note(message):
            if message.get_member() == "KeyDown":
                seen.append("KeyDown")
            elif message.get_message_type() == Gio.DBusMessageType.METHOD_RETURN:
                seen.append("answer")
        mon = monitor(["type='method_call',destination='com.vexa.panel',member='KeyDown'",
                       f"type='method_return',destination='{bus.get_unique_name()}'"], note)
        try:
            self.ic.key(ord("n"))
            self.ic.key(ord("i"))
            wait_for(lambda: seen.count("KeyDown") >= 2, "the second KeyDown")
            # n waits for the service; i's press is answered first.
            self.assertEqual(seen[:seen.index("KeyDown", 1) + 1],
                             ["KeyDown", "answer", "answer", "answer", "KeyDown"])
        finally:
            mon.close_sync(None)
        self.assertEqual(self.typed("{space}", "你"), "你")

    def test_9_unload_ends_only_this_bus_service(self):
        scratch = os.environ["VEXA_TEST_SCRATCH"]
        ours = bus_call("GetConnectionUnixProcessID", GLib.Variant("(s)", ("com.vexa.panel",)),
                        "(u)")[0]
        # Two processes named like the service: one owns nothing, one owns the
        # panel name on another bus of the same user.
        named = os.path.join(scratch, "vexa-panel-service")
        os.symlink("/usr/bin/python3", named)
        decoy = subprocess.Popen([named, "-c", "import time; time.sleep(3600)"])
        other_bus = subprocess.run(
            ["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
            capture_output=True, text=True, check=True).stdout.split()
        other_address, other_daemon = other_bus[0], int(other_bus[1])
        owner_script = (
            "import sys\nfrom gi.repository import Gio, GLib\n"
            "c = Gio.DBusConnection.new_for_address_sync(sys.argv[1], "
            "Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | "
            "Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)\n"
            "Gio.bus_own_name_on_connection(c, 'com.vexa.panel', 0, "
            "lambda *a: print('owned', flush=True), None)\n"
            "GLib.MainLoop().run()\n")
        other = subprocess.Popen([named, "-c", owner_script, other_address],
                                 stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(other.stdout.readline().strip(), "owned")
            call(IM_PATH, IM_IFACE, "Exit")
            fcitx = int(os.environ["FCITX4_PID"])
            wait_for(lambda: not alive(fcitx), "Fcitx 4 to exit")
            wait_for(lambda: not alive(ours), "this bus's panel service to end")
            self.assertTrue(alive(decoy.pid), "the decoy was signalled")
            self.assertTrue(alive(other.pid), "the other bus's service was signalled")
        finally:
            for p in (decoy, other):
                p.kill()
                p.wait()
            os.kill(other_daemon, 15)


if __name__ == "__main__":
    unittest.main(verbosity=2)
