#!/usr/bin/python3
"""Keys in the order typed through a real Fcitx 4, the module and the panel
service, into an application that sends its keys without waiting for their
answers (tests/common/async_app.py), at 12 ms a key.

Run by run_fcitx4_service.sh.
"""
import os
import sys
import unittest

from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import fcitx4_service_test as f4  # noqa: E402
from async_app import AsyncApp, call_async, check_cases  # noqa: E402
from key_script import ORDER_CASES  # noqa: E402


class OrderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ic = f4.IC()
        f4.select_vexa()

    def app(self):
        path = self.ic.path

        def press(sym, state, release, done):
            call_async(f4.bus, f4.SVC, path, f4.IC_IFACE, "ProcessKeyEvent",
                       GLib.Variant("(uuuiu)", (sym, 0, state, f4.RELEASE if release else f4.PRESS,
                                                0)),
                       "(i)", lambda r: done(None if r is None else r[0] != 0))
        app = AsyncApp(press, lambda a: (a[0], a[2] == f4.PRESS))
        self.ic.signals = app  # the context's signals go to the application
        return app

    def test_keys_reach_the_application_in_the_order_typed(self):
        check_cases(self, self.app, ORDER_CASES)


if __name__ == "__main__":
    unittest.main(verbosity=2)
