#!/usr/bin/python3
"""The add-on's tray entries inside a real fcitx5, seen and used through
Fcitx 5's kimpanel add-on as a desktop panel would (the test owns
org.kde.impanel): "Settings" and "About" are in the status area of every
input context that uses vexa, and only there, and start the configurer the
engine names.

Run by run_fcitx5.sh with the kimpanel add-on enabled
(VEXA_E2E_EXTRA_ADDONS=kimpanel).
"""
import glob
import os
import sys
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fcitx5_client import CTRL_IFACE, CTRL_PATH, IC, bus, call, select_vexa, wait_for  # noqa: E402

PANEL_DIR = os.environ["VEXA_SCRIPTED_PANEL_DIR"]
APP_DIR = os.environ["VEXA_APP_DIR"]
ENTRIES = ["/Fcitx/Settings", "/Fcitx/About"]


class Panel:
    """The desktop panel's side of kimpanel: the status area Fcitx 5 shows
    (its last RegisterProperties) and the entries it triggers."""

    def __init__(self):
        self.registered = []
        bus.signal_subscribe(None, "org.kde.kimpanel.inputmethod", "RegisterProperties", None,
                             None, Gio.DBusSignalFlags.NONE, self._on_register)
        owned = []
        Gio.bus_own_name_on_connection(bus, "org.kde.impanel", Gio.BusNameOwnerFlags.NONE,
                                       lambda *a: owned.append(True), None)
        wait_for(lambda: owned, "the panel's name")

    def _on_register(self, conn, sender, path, iface, name, params):
        self.registered = params.unpack()[0]

    def entries(self):
        """(input method label, tray entries) of the status area shown last."""
        keys = [p.split(":", 2)[0] for p in self.registered]
        im = next((p.split(":")[1] for p in self.registered if p.startswith("/Fcitx/im:")), "")
        return im, [k for k in keys if k in ENTRIES]

    def trigger(self, key):
        bus.emit_signal(None, "/org/kde/impanel", "org.kde.impanel", "TriggerProperty",
                        GLib.Variant("(s)", (key,)))


def write_atomically(path, text):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.rename(path + ".tmp", path)


def started():
    """The argument lines of every configurer run so far, sorted."""
    lines = []
    for name in glob.glob(os.path.join(PANEL_DIR, "started.*")):
        with open(name, encoding="utf-8") as f:
            lines.append(f.read().rstrip("\n"))
    return sorted(lines)


class TrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.panel = Panel()
        cls.one = IC("vexa-tray-1")
        cls.two = IC("vexa-tray-2")
        cls.one.focus_in()
        select_vexa()

    def expect(self, im, entries, what):
        wait_for(lambda: self.panel.entries() == (im, entries),
                 lambda: f"{what}: {self.panel.entries()}")

    def test_1_entries_go_with_the_input_method(self):
        vexa, keyboard = "Vexa Pinyin", "Keyboard - English (US)"
        self.expect(vexa, ENTRIES, "the first context using vexa")
        # A new context starts with the keyboard; the entries leave with it.
        self.one.focus_out()
        self.two.focus_in()
        self.expect(keyboard, [], "a context without vexa")
        select_vexa()
        self.expect(vexa, ENTRIES, "the second context using vexa")
        # Back to the first context, which still uses vexa.
        self.two.focus_out()
        self.one.focus_in()
        self.expect(vexa, ENTRIES, "the first context again")
        call(CTRL_PATH, CTRL_IFACE, "SetCurrentIM", GLib.Variant("(s)", ("keyboard-us",)))
        self.expect(keyboard, [], "the first context switched to the keyboard")
        select_vexa()
        self.expect(vexa, ENTRIES, "the first context back on vexa")

    def test_2_entries_start_the_configurer(self):
        tool = os.path.join(APP_DIR, "bin", "configurer")
        os.makedirs(os.path.dirname(tool), exist_ok=True)
        # Each run leaves its arguments in a file of its own.
        write_atomically(tool, '#!/bin/sh\nd="$VEXA_SCRIPTED_PANEL_DIR"\n'
                         'printf "%s\\n" "$*" > "$d/run.$$" && mv "$d/run.$$" "$d/started.$$"\n')
        os.chmod(tool, 0o755)
        write_atomically(os.path.join(PANEL_DIR, "stats"),
                         f"initialize_configurer_executer={tool}\n"
                         "initialize_configurer_params=--from tray\n")
        self.panel.trigger("/Fcitx/Settings")
        wait_for(lambda: started() == ["--from tray"], lambda: f"settings: {started()}")
        self.panel.trigger("/Fcitx/About")
        wait_for(lambda: started() == ["--from tray", "-a --from tray"],
                 lambda: f"about: {started()}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
