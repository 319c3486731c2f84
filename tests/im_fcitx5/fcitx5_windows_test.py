#!/usr/bin/python3
"""The IME windows' buttons and sizes as a user meets them: through a real
fcitx5, the add-on and the panel service (started by D-Bus activation) with
its windows on a private Xvfb of scale 1. The pointer is XTEST's (xdotool);
what a window shows is read from the X screen and written into the test's
folder.

The soft keyboard and the T9 keyboard are shown when vexa gets the focus
(frontend.ini), the soft keyboard at the share of the screen the user
configured. The tests run in order in one Fcitx 5 session.

Run by run_fcitx5_service.sh with VEXA_TEST_X_DISPLAY set. Every wait is for
an event with a generous safety net.
"""
import os
import subprocess
import sys
import unittest

import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from panel_calls import PANEL, PanelCalls, window_rect  # noqa: E402
from fcitx5_client import IC, KEYS, select_vexa, wait_for  # noqa: E402

# The configured share of the screen: half as wide, three tenths as high.
FIXED = "[FixedSoftKeyboard]\nfixed=true\nwidth=0.5\nheight=0.3\nx=0\ny=0\n"
# Text of a highlighted candidate of the more-candidates grid (the default
# skin's "morecand_item"), and how far an anti-aliased pixel may be from it.
HIGHLIGHT, NEAR = (0x1A, 0x5F, 0xB4), 24
KEYPAD = {str(d): 0xffb0 + d for d in range(10)}  # KP_0 .. KP_9


def panel_call(method, signature, args):
    return Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
        PANEL, "/com/vexa/panel", PANEL, method, GLib.Variant(signature, args),
        GLib.VariantType("(i)"), Gio.DBusCallFlags.NO_AUTO_START, 5000, None).unpack()[0]


def screen_size():
    root = Gdk.get_default_root_window()
    return root.get_width(), root.get_height()


class Pixels:
    """A region of the X screen as a person sees it, saved under name."""

    def __init__(self, rect, name):
        x, y, self.w, self.h = rect
        pixbuf = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, self.w, self.h)
        pixbuf.savev(name, "png", [], [])
        self.data = pixbuf.get_pixels()
        self.stride, self.n = pixbuf.get_rowstride(), pixbuf.get_n_channels()

    def at(self, x, y):
        i = y * self.stride + x * self.n
        return tuple(self.data[i:i + 3])

    def colours(self):
        return {self.at(x, y) for y in range(self.h) for x in range(self.w)}

    def points(self, colour, near, area):
        """The points of area (x0, y0, x1, y1) whose colour is near colour."""
        x0, y0, x1, y1 = area
        return [(x, y) for y in range(max(0, y0), min(self.h, y1))
                for x in range(max(0, x0), min(self.w, x1))
                if all(abs(a - b) <= near for a, b in zip(self.at(x, y), colour))]


def click(x, y):
    subprocess.run(["xdotool", "mousemove", str(int(x)), str(int(y)), "click", "1"], check=True)


class WindowsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Before the add-on reads its settings (at the first activation).
        ini = os.path.join(os.environ["VEXA_APP_DIR"],
                           "etc/modules/im/fcitx5/vexa-pinyin/frontend.ini")
        with open(ini, "a", encoding="utf-8") as f:
            f.write("\n[module]\nShowSoftKeyboard=true\nShowT9Keyboard=true\n" + FIXED)
        calls = PanelCalls()
        cls.ic = IC("vexa-windows")
        cls.ic.focus_in()
        select_vexa()
        cls.ic.type("a{Escape}")
        wait_for(lambda: len(calls.uids) == 1, "the identity in a call")
        cls.uid = next(iter(calls.uids))
        calls.close()

    def rect(self, name):
        try:
            r = window_rect(self.uid, name)
        except GLib.Error:
            return None
        return r if r[2] > 0 and r[3] > 0 else None

    def size(self, name):
        r = self.rect(name)
        return r[2:] if r else None

    def keyboard_point(self, lx, ly):
        """The screen point of the soft keyboard's layout point (lx, ly),
        counted from the layout's right (lx < 0) or left edge."""
        x, y, w, h = self.rect("softkeyboard")
        ow, oh = window_rect(self.uid, "softkeyboard@original")[2:]
        lx = ow + lx if lx < 0 else lx
        return x + lx * w / ow, y + ly * h / oh, oh

    def test_1_configured_share_sizes_the_keyboard(self):
        sw, sh = screen_size()
        wanted = (int(0.5 * sw), int(0.3 * sh))  # 960 x 324 on 1920 x 1080
        wait_for(lambda: self.size("softkeyboard") == wanted,
                 lambda: f"the keyboard {wanted}, not {self.rect('softkeyboard')}")
        Pixels(self.rect("softkeyboard"), "fixed_share.png")

    def test_2_asked_size_is_the_size_shown(self):
        for w, h in [(1000, 400), (600, 240), (1200, 300)]:
            self.assertEqual(panel_call("Resize", "(ssii)", (self.uid, "softkeyboard", w, h)), 0)
            wait_for(lambda: self.size("softkeyboard") == (w, h),
                     lambda: f"the keyboard {w}x{h}, not {self.rect('softkeyboard')}")
            # Drawn at that size: its keys, not a flat colour.
            self.assertGreater(len(Pixels(self.rect("softkeyboard"), f"asked_{w}x{h}.png")
                                   .colours()), 16)

    def grid_highlights(self, name):
        """The grid cells of the more-candidates page that show a highlighted
        candidate."""
        x, y, w, h = self.rect("softkeyboard")
        ow, oh = window_rect(self.uid, "softkeyboard@original")[2:]
        sx, sy = w / ow, h / oh
        top = oh - 280 + 4 + 44  # below the composition bar and the page's header
        pixels = Pixels((x, y, w, h), name)
        points = pixels.points(HIGHLIGHT, NEAR, (0, int(top * sy), w, h))
        # 6 columns across the page's inner width.
        cell_w = (ow - 16) / 6 * sx
        rows = (h - top * sy) / 4
        return {(int((px - 8 * sx) // cell_w), int((py - top * sy) // rows)) for px, py in points}

    def test_3_more_candidates_button_opens_the_page(self):
        # At the layout's own size, so that its controls are where the skin
        # puts them.
        ow, oh = window_rect(self.uid, "softkeyboard@original")[2:]
        self.assertEqual(panel_call("Resize", "(ssii)", (self.uid, "softkeyboard", ow, oh)), 0)
        wait_for(lambda: self.size("softkeyboard") == (ow, oh), "the layout's size")
        ic = self.ic
        ic.take()
        ic.type("nihao")
        # The candidate row's more button: 12 px from the page's right edge,
        # 36 px square, 4 px below the top of the keyboard's page.
        more = self.keyboard_point(-30, oh - 280 + 22)
        back = self.keyboard_point(-40, oh - 280 + 26)  # the grid page's "收起"
        for attempt in ("opened", "opened again"):
            wait_for(lambda: not self.grid_highlights("before.png"), "the keyboard's page")
            click(*more[:2])
            wait_for(lambda: len(self.grid_highlights("morecand.png")) == 1,
                     lambda: f"{attempt}: one highlighted candidate in the grid, not "
                             f"{self.grid_highlights('morecand.png')}")
            if attempt == "opened":
                click(*back[:2])
        ic.press(KEYS["space"])
        wait_for(lambda: ic.commits() == "你好", lambda: f"你好, not {ic.commits()!r}")

    def test_4_t9_keyboard_types_the_keypad_digits(self):
        ic = self.ic
        panel_call("Hide", "(ss)", (self.uid, "softkeyboard"))
        self.assertEqual(
            panel_call("Mode", "(sss)", (self.uid, "kb_zh_cn_touch_pinyin_9key", "zh_cn")), 0)
        ic.take()
        for digit in "64426":
            self.assertTrue(ic.press(KEYPAD[digit]), digit)
        sw, sh = screen_size()

        def drawn():
            r = self.rect("t9keyboard")
            if r is None or r[3] <= 56:  # the pinyin row and the candidates
                return False
            pixels = Pixels(r, "t9keyboard.png")
            # Text in the candidate row: dark glyph pixels, not a flat grey.
            return len(pixels.points((0x33, 0x3A, 0x44), 40, (0, 0, r[2], r[3]))) > 50

        wait_for(drawn, lambda: f"candidates drawn in the T9 keyboard {self.rect('t9keyboard')}")
        # At the bottom of the screen, centred, clear of the text at the top.
        x, y, w, h = self.rect("t9keyboard")
        self.assertLessEqual(abs(x + w // 2 - sw // 2), 1, (x, y, w, h))
        self.assertEqual(y + h, sh - 128, (x, y, w, h))
        ic.press(KEYS["space"])
        wait_for(lambda: ic.commits() == "你好", lambda: f"你好, not {ic.commits()!r}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
