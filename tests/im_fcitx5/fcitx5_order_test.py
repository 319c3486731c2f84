#!/usr/bin/python3
"""Keys in the order typed through a real Fcitx 5, the add-on and the panel
service, into an application that sends its keys without waiting for their
answers (tests/common/async_app.py), at 12 ms a key. The same cases typed
into a real GTK entry: run_gtk_typing.sh.

Run by run_fcitx5_service.sh.
"""
import os
import sys
import unittest

from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from async_app import AsyncApp, call_async, check_cases  # noqa: E402
from fcitx5_client import IC, IC_IFACE, SVC, bus, select_vexa  # noqa: E402
from key_script import ORDER_CASES  # noqa: E402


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


if __name__ == "__main__":
    unittest.main(verbosity=2)
