#!/usr/bin/python3
"""The status bar's default place on a laptop's screen, through a real
fcitx5, the add-on with the installed multi-monitor module, and the panel
service started by D-Bus activation with its windows on an X server of
1280x800 (a private Xvfb).

Run by run_fcitx5_service.sh with VEXA_TEST_X_DISPLAY set. Every wait is for
an event with a generous safety net.
"""
import os
import subprocess
import sys
import unittest

from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from panel_calls import PanelCalls, window_rect  # noqa: E402
from fcitx5_client import IC, select_vexa, wait_for  # noqa: E402

SCREEN = (1280, 800)
# The default place: the bar's bottom right this far from the bottom right of
# the primary monitor.
MARGIN = (384, 128)


def screen_size():
    """The X screen's size as xdpyinfo tells it."""
    out = subprocess.run(["xdpyinfo"], check=True, capture_output=True, text=True).stdout
    dimensions = next(line for line in out.splitlines() if "dimensions:" in line)
    w, h = dimensions.split()[1].split("x")
    return int(w), int(h)


class StatusBarTest(unittest.TestCase):
    def test_the_bar_starts_at_the_bottom_right_of_the_monitor(self):
        # What the test runs on: without the display, nothing below means
        # anything.
        self.assertEqual(os.environ.get("QT_QPA_PLATFORM"), "xcb")
        self.assertEqual(screen_size(), SCREEN)
        # The bar alone: a soft keyboard shown for want of a keyboard (the
        # machine may have none) would lie where the bar goes, and the bar
        # keeps off it.
        ini = os.path.join(os.environ["VEXA_APP_DIR"],
                           "etc/modules/im/fcitx5/vexa-pinyin/frontend.ini")
        with open(ini, "a", encoding="utf-8") as f:
            f.write("\n[module]\nShowSoftKeyboard=false\n")
        calls = PanelCalls()
        self.addCleanup(calls.close)
        ic = IC("vexa-status-bar")
        ic.focus_in()
        select_vexa()
        wait_for(lambda: len(calls.uids) == 1, "the identity in a call")
        uid = next(iter(calls.uids))
        right, bottom = SCREEN[0] - MARGIN[0], SCREEN[1] - MARGIN[1]

        def rect():
            try:
                return window_rect(uid, "status")
            except GLib.Error:  # the service is still starting
                return None

        def corner():
            r = rect()
            return (r[0] + r[2], r[1] + r[3]) if r and r[2] > 0 and r[3] > 0 else None

        # The bar sizes itself after it first shows; wherever its first size
        # put it, it ends at the default place for its final size.
        wait_for(lambda: corner() == (right, bottom),
                 lambda: f"the bar's bottom right at {right},{bottom}: {rect()}")
        # Keys and a commit move it no more.
        ic.type("nihao{space}")
        wait_for(lambda: ic.commits() == "你好", lambda: f"你好, not {ic.commits()!r}")
        self.assertEqual(corner(), (right, bottom))


if __name__ == "__main__":
    unittest.main(verbosity=2)
