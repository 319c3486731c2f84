#!/usr/bin/python3
"""When the panel service starts and ends, through a real fcitx5, the add-on
and the services started by D-Bus activation: none for a profile without
vexa; none at load for a Fcitx 5 without a display (the first activation
starts it); the panel and hotkey services end once Fcitx 5 has gone; and
`fcitx5 -r` after an upgrade replaced the service's program brings up the
new program.

Run by run_fcitx5_service.sh, one class a test. Absence is judged after a
settling time past the point where the add-on would have asked (a round
trip to Fcitx 5 after its load); every other wait is for an event with a
generous safety net.
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fcitx5_client import CTRL_IFACE, CTRL_PATH, IC, call, wait_for  # noqa: E402
from fcitx5_focus_service_test import (bus_call, read, ready_count, service_pid,  # noqa: E402
                                       service_running, use)

HOTKEY = "com.vexa.hotkey"
FCITX5 = "org.fcitx.Fcitx5"
# The panel service's grace after its last front-end left, and a margin.
GRACE_S = 3.0
SETTLE_S = 2.0


def has_owner(name):
    return bus_call("NameHasOwner", GLib.Variant("(s)", (name,)), "(b)")[0]


def owner_pid(name):
    return bus_call("GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie of ours (none expected: the bus daemon reaps its children).
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False  # gone in between


def our_processes(program):
    """Processes running the staged `program` (bin/<program>)."""
    app = os.environ["VEXA_APP_DIR"]
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if exe.startswith(os.path.join(app, "bin", program)):
            found.append(int(entry))
    return found


def settle():
    """Past the add-on's start at load: one round trip to Fcitx 5, then
    the settling time."""
    call(CTRL_PATH, CTRL_IFACE, "CurrentInputMethod", None, "(s)")
    time.sleep(SETTLE_S)


def exit_fcitx5():
    try:
        call(CTRL_PATH, CTRL_IFACE, "Exit")
    except GLib.Error as e:
        if "NoReply" not in str(e):
            raise
    wait_for(lambda: not has_owner(FCITX5), "Fcitx 5 to exit")


def type_word(name):
    ic = use(IC(name))
    ic.type("nihao{space}")
    wait_for(lambda: ic.commits() == "你好", lambda: f"你好, not {ic.commits()!r}", limit=60)
    return ic


class NoVexaTest(unittest.TestCase):
    """Run with a profile that holds no vexa input method."""

    def test_no_panel_service_at_load_or_later(self):
        ic = IC("no-vexa")
        ic.focus_in()
        settle()
        # Typed with the layout: the keys go to the application.
        self.assertEqual([ic.press(ord(k)) for k in "nihao"], [False] * 5)
        ic.focus_out()
        settle()
        self.assertFalse(service_running())
        self.assertEqual(our_processes("vexa-panel-service"), [])
        self.assertNotIn("vexa: the panel service", read("fcitx5.log"))


class HeadlessTest(unittest.TestCase):
    """Run with a Fcitx 5 that knows no display: nothing is started at load
    (a service there would find no display either); the first activation
    starts the service, as it did before."""

    def test_the_service_starts_at_the_first_activation(self):
        settle()
        self.assertFalse(service_running())
        self.assertEqual(our_processes("vexa-panel-service"), [])
        type_word("vexa-headless")
        self.assertEqual(ready_count(), 1)
        self.assertEqual(len(our_processes("vexa-panel-service")), 1)


class WaylandDisplayTest(unittest.TestCase):
    """Run as a Wayland session whose D-Bus activation gets DISPLAY only after
    Fcitx 5 has loaded (here: never); Fcitx 5 knows Xwayland's display (an
    Xvfb here). The service started at load has it, and shows its windows
    there (the Qt platform it chose is xcb)."""

    def test_the_service_started_at_load_has_the_x_display(self):
        display = os.environ["VEXA_E2E_FCITX5_DISPLAY"]
        self.assertNotIn("DISPLAY", os.environ)
        wait_for(service_running, "the panel service, asked for at load")
        with open(f"/proc/{service_pid()}/environ") as f:
            env = dict(e.split("=", 1) for e in f.read().split("\0") if "=" in e)
        self.assertEqual(env.get("DISPLAY"), display)
        self.assertEqual(env.get("XDG_SESSION_TYPE"), "wayland")
        type_word("vexa-wayland-display")
        out = subprocess.run(["xwininfo", "-root", "-children", "-display", display],
                             capture_output=True, text=True, check=True).stdout
        self.assertRegex(out, r"\d+ child(ren)?:", out)
        self.assertNotIn("0 children", out)


class EndTest(unittest.TestCase):
    """Run on an X display (the hotkey service needs one); Fcitx 5 is gone
    afterwards."""

    def test_the_services_end_within_the_grace_once_fcitx5_has_gone(self):
        type_word("vexa-end")
        wait_for(lambda: has_owner(HOTKEY), "the hotkey service the panel service binds with")
        panel, hotkey = service_pid(), owner_pid(HOTKEY)
        exit_fcitx5()
        left = time.monotonic()
        wait_for(lambda: not alive(panel) and not alive(hotkey), "both services to end",
                 limit=GRACE_S + 30)
        # Not before the grace: a Fcitx 5 restarted at once would still
        # have found it.
        self.assertGreaterEqual(time.monotonic() - left, GRACE_S - 0.5)
        self.assertEqual(our_processes("vexa-panel-service"), [])
        self.assertEqual(our_processes("vexa-hotkey-service"), [])


class UnusedTest(unittest.TestCase):
    """Fcitx 5 had the service started at load and ends without any use of
    vexa: the service ends with it all the same. Fcitx 5 is gone afterwards."""

    def test_a_service_started_at_load_ends_with_fcitx5(self):
        wait_for(service_running, "the panel service, asked for at load")
        panel = service_pid()
        exit_fcitx5()
        wait_for(lambda: not alive(panel), "the service to end", limit=GRACE_S + 30)


class UpgradeTest(unittest.TestCase):
    """`fcitx5 -r` once the service's program was replaced on disk, as a
    package upgrade does: the restarted Fcitx 5 gets the new program."""

    def test_fcitx5_r_brings_up_the_installed_program(self):
        type_word("vexa-upgrade-a")
        old = service_pid()
        exe = os.readlink(f"/proc/{old}/exe")
        shutil.copy2(exe, exe + ".new")
        os.rename(exe + ".new", exe)
        self.assertTrue(os.readlink(f"/proc/{old}/exe").endswith(" (deleted)"))
        old_fcitx5 = owner_pid(FCITX5)
        addons = os.environ["FCITX5_ADDONS"]
        with open("fcitx5-r.log", "w") as log:
            subprocess.run(["fcitx5", "-r", "-d", "--disable=all", f"--enable={addons}"],
                           stdout=log, stderr=subprocess.STDOUT, check=True)
        self.addCleanup(exit_fcitx5)
        wait_for(lambda: not alive(old_fcitx5), "the old Fcitx 5 to go")
        wait_for(lambda: has_owner(FCITX5) and owner_pid(FCITX5) != old_fcitx5, "the new Fcitx 5")
        wait_for(lambda: not alive(old), "the replaced service to end", limit=30)
        ic = use(IC("vexa-upgrade-b"))
        ic.type("nihao{space}")
        wait_for(lambda: ic.commits() == "你好", lambda: f"你好, not {ic.commits()!r}", limit=60)
        new = service_pid()
        self.assertNotEqual(new, old)
        self.assertFalse(os.readlink(f"/proc/{new}/exe").endswith(" (deleted)"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
