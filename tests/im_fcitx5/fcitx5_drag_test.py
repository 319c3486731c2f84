#!/usr/bin/python3
"""The user drags the status bar and the soft keyboard with the mouse (XTEST
through xdotool: press on the window's background, move, release); they stay
where they were dropped, also after the panel service and then Fcitx 5
restart; dropped against the screen's edges and corners they lie flush with
them, Escape puts a dragged window back, and a keyboard dropped on a second
monitor stays there. Our windows never lie on one another. Through a real
fcitx5, the add-on with the installed multi-monitor module, and the panel
service started by D-Bus activation, with its windows on a private Xvfb (at
the desktop scale of the run's display).

Run by run_fcitx5_service.sh with VEXA_TEST_X_DISPLAY set. Every wait is for
an event with a generous safety net.
"""
import glob
import os
import signal
import subprocess
import sys
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from panel_calls import PanelCalls, window_rect  # noqa: E402
from fcitx5_client import (CTRL_IFACE, CTRL_PATH, IC, IC_IFACE, call, select_vexa,  # noqa: E402
                           wait_for)

PANEL = "com.vexa.panel"
# Qt may round a place by a pixel when it scales the windows itself.
SLACK = 2


def bus_call(method, args=None, rtype=None):
    r = Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        GLib.VariantType(rtype) if rtype else None, Gio.DBusCallFlags.NONE, 5000, None)
    return r.unpack() if r is not None else None


def has_owner(name):
    return bus_call("NameHasOwner", GLib.Variant("(s)", (name,)), "(b)")[0]


def panel_call(method, args):
    Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
        PANEL, "/com/vexa/panel", PANEL, method, args, GLib.VariantType("(i)"),
        Gio.DBusCallFlags.NO_AUTO_START, 5000, None)


def drag(x, y, dx, dy, release=True):
    """Presses the left button at (x, y), moves the pointer by (dx, dy) with
    the button held, in two steps, and releases it there (unless told not
    to)."""
    end = ["mouseup", "1"] if release else []
    # The pointer stops at the screen's edges.
    sw, sh = screen_size()

    def at(px, py):
        return [str(max(0, min(px, sw - 1))), str(max(0, min(py, sh - 1)))]

    subprocess.run(["xdotool", "mousemove", *at(x, y), "mousedown", "1",
                    "mousemove", *at(x + dx // 2, y + dy // 2),
                    "mousemove", *at(x + dx, y + dy)] + end, check=True)


def set_frontend(**keys):
    """Sets [module] keys of the staged frontend.ini (read at the module's
    next reload)."""
    for path in glob.glob(os.path.join(os.environ["VEXA_APP_DIR"],
                                       "etc/modules/im/fcitx5/*/frontend.ini")):
        with open(path) as f:
            lines = [line for line in f.read().splitlines()
                     if line.split("=")[0].strip() not in keys]
        at = lines.index("[module]") + 1
        lines[at:at] = [f"{k}={v}" for k, v in keys.items()]
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")


def unset_frontend(*keys):
    """Takes [module] keys out of the staged frontend.ini: the shipped
    settings."""
    for path in glob.glob(os.path.join(os.environ["VEXA_APP_DIR"],
                                       "etc/modules/im/fcitx5/*/frontend.ini")):
        with open(path) as f:
            lines = [line for line in f.read().splitlines()
                     if line.split("=")[0].strip() not in keys]
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")


def set_section(section, text):
    """Puts `text` (lines) as the section's body in the staged frontend.ini
    (read at the module's next reload); no section when text is None."""
    for path in glob.glob(os.path.join(os.environ["VEXA_APP_DIR"],
                                       "etc/modules/im/fcitx5/*/frontend.ini")):
        with open(path) as f:
            lines = f.read().splitlines()
        out, skip = [], False
        for line in lines:
            if line.startswith("["):
                skip = line.strip() == f"[{section}]"
            if not skip:
                out.append(line)
        if text is not None:
            out += [f"[{section}]"] + text.splitlines()
        with open(path, "w") as f:
            f.write("\n".join(out) + "\n")


def intersect(a, b):
    return (a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and
            a[1] < b[1] + b[3] and b[1] < a[1] + a[3])


def shown_windows():
    """(x, y, width, height) of every viewable top-level window on the X
    screen: ours alone (the test's input context has no window)."""
    out = subprocess.run(["xwininfo", "-root", "-children"], check=True, capture_output=True,
                         text=True).stdout
    rects = []
    for line in out.splitlines():
        parts = line.split()
        if not parts or not parts[0].startswith("0x"):
            continue
        info = subprocess.run(["xwininfo", "-id", parts[0]], capture_output=True,
                              text=True).stdout
        if "IsViewable" not in info:
            continue
        v = {k.strip(): val.strip() for k, _, val in
             (l.partition(":") for l in info.splitlines()) if val}
        r = (int(v["Absolute upper-left X"]), int(v["Absolute upper-left Y"]),
             int(v["Width"]), int(v["Height"]))
        if r[2] > 1 and r[3] > 1:
            rects.append(r)
    return rects


def screen_size():
    out = subprocess.run(["xdpyinfo"], check=True, capture_output=True, text=True).stdout
    dimensions = next(line for line in out.splitlines() if "dimensions:" in line)
    w, h = dimensions.split()[1].split("x")
    return int(w), int(h)


def monitors():
    """(x, y, width, height) of each RandR monitor of the X screen."""
    out = subprocess.run(["xrandr", "--listmonitors"], check=True, capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines()[1:]:
        geometry = next((p for p in line.split() if "+" in p and "x" in p), None)
        if geometry is None:
            continue
        size, x, y = geometry.split("+")
        w, h = (int(v.split("/")[0]) for v in size.split("x"))
        found.append((int(x), int(y), w, h))
    return found or [(0, 0, *screen_size())]


def within_one_monitor(r):
    return any(m[0] <= r[0] and m[1] <= r[1] and r[0] + r[2] <= m[0] + m[2] and
               r[1] + r[3] <= m[1] + m[3] for m in monitors())


def shot(name):
    """The X screen as a person sees it, into the test's folder."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(
        name, "png", [], [])


def near(a, b):
    return a is not None and all(abs(p - q) <= SLACK for p, q in zip(a, b))


class Windows(unittest.TestCase):
    """A session of vexa in a real Fcitx 5 and the windows of its panel."""

    def rect(self, name):
        try:
            r = window_rect(self.uid, name)
        except GLib.Error:  # the service is (re)starting
            return None
        return r if r[2] > 0 and r[3] > 0 else None

    def place(self, name):
        r = self.rect(name)
        return r[:2] if r else None

    def wait_place(self, name, where, what):
        wait_for(lambda: near(self.place(name), where),
                 lambda: f"{what}: {name} at {where}, not {self.rect(name)}")

    def drag_window(self, name, delta):
        """Drags the window by its background near its left edge; answers
        where it went."""
        x, y, w, h = self.rect(name)
        drag(x + 3, y + h // 2, *delta)
        # Dropped partly off the screen, it comes back inside.
        sw, sh = screen_size()
        to = (max(0, min(x + delta[0], sw - w)), max(0, min(y + delta[1], sh - h)))
        self.wait_place(name, to, "dropped")
        return to

    def wait_stored(self, name, where):
        """Waits for the add-on to have stored the window's place in the
        user's file."""
        wait_for(lambda: near(self.stored(name), where),
                 lambda: f"{name} stored at {where}, not {self.stored(name)}")

    def stored(self, name):
        """The window's place in the user's file, or None."""
        path = os.path.join(os.environ["HOME"],
                            ".config/vexa/module/im/fcitx5/vexa-pinyin/frontend.ini")
        try:
            with open(path, encoding="utf-8-sig") as f:
                lines = f.read().splitlines()
        except OSError:
            return None
        at = [i for i, line in enumerate(lines) if line.strip() == "[LastPosition]"]
        values = {}
        for line in lines[at[0] + 1:] if at else []:
            if line.startswith("["):
                break
            key, _, value = line.partition("=")
            values[key.strip()] = value.strip()
        try:
            return int(values[f"x_{name}"]), int(values[f"y_{name}"])
        except (KeyError, ValueError):
            return None

    def restart_service(self, ic):
        """Ends the panel service; the next key (or the add-on's next call,
        when one is under way) brings it back."""
        def owner():
            try:
                return bus_call("GetConnectionUnixProcessID", GLib.Variant("(s)", (PANEL,)),
                                "(u)")[0]
            except GLib.Error:  # no owner
                return None

        pid = owner()
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: owner() != pid, "the service to end")
        ic.type("{Escape}")
        wait_for(lambda: owner() is not None, "the service to start again")

    def restart_fcitx5(self, program):
        call(CTRL_PATH, CTRL_IFACE, "Exit")
        wait_for(lambda: not has_owner("org.fcitx.Fcitx5"), "Fcitx 5 to exit")
        self.start_fcitx5()
        ic = IC(program)
        ic.focus_in()
        select_vexa()
        ic.type("a{Escape}")
        return ic

    def assert_apart(self, what):
        """No two of our shown windows intersect."""
        rects = shown_windows()
        for i, a in enumerate(rects):
            for b in rects[i + 1:]:
                self.assertFalse(intersect(a, b), f"{what}: {a} and {b} intersect in {rects}")

    def start_fcitx5(self):
        log = open("fcitx5.log", "a")
        self.addCleanup(log.close)
        self.fcitx5 = subprocess.Popen(
            ["fcitx5", "--disable=all", "--enable=" + os.environ["FCITX5_ADDONS"]],
            stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_fcitx5)
        wait_for(lambda: has_owner("org.fcitx.Fcitx5"), "Fcitx 5 to start again")

    def stop_fcitx5(self):
        if self.fcitx5.poll() is None:
            self.fcitx5.send_signal(signal.SIGTERM)
            self.fcitx5.wait()

    def focused_on_vexa(self, program):
        """A focused input context of `program` on vexa, once the panel has
        seen its identity (kept as self.uid)."""
        self.assertEqual(os.environ.get("QT_QPA_PLATFORM"), "xcb")
        calls = PanelCalls()
        self.addCleanup(calls.close)
        self.calls = calls
        ic = IC(program)
        ic.focus_in()
        select_vexa()
        ic.type("a{Escape}")
        wait_for(lambda: len(calls.uids) == 1, "the identity in a call")
        self.uid = next(iter(calls.uids))
        return ic

    def use(self, program):
        """A focused input context on vexa, with the status bar shown (and the
        soft keyboard only where the test shows it)."""
        set_frontend(ShowSoftKeyboard="false")
        ic = self.focused_on_vexa(program)
        # At its default place: its bottom right 384 x 128 pixels inside the
        # screen's.
        w, h = screen_size()

        def corner():
            r = self.rect("status")
            return (r[0] + r[2], r[1] + r[3]) if r else None

        wait_for(lambda: near(corner(), (w - 384, h - 128)),
                 lambda: f"the bar at its default place: {self.rect('status')}")
        return ic

    def keyboard_session(self, program, shown=("softkeyboard", "status"), user=None,
                         fresh_service=False, **frontend):
        """A session of Fcitx 5 started afresh, with [module] `frontend` set
        (the soft keyboard shown unless it says otherwise) and the user's
        file replaced by `user` when given: its input context, once the
        windows `shown` show. With `fresh_service` the panel service ends
        first, so that its windows are new (the next one starts when asked)."""
        set_frontend(**{"ShowSoftKeyboard": "true", **frontend})
        if has_owner("org.fcitx.Fcitx5"):
            call(CTRL_PATH, CTRL_IFACE, "Exit")
            wait_for(lambda: not has_owner("org.fcitx.Fcitx5"), "Fcitx 5 to exit")
        if fresh_service and has_owner(PANEL):
            pid = bus_call("GetConnectionUnixProcessID", GLib.Variant("(s)", (PANEL,)), "(u)")[0]
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: not has_owner(PANEL), "the panel service to end")
        if user is not None:
            folder = os.path.join(os.environ["HOME"], ".config/vexa/module/im/fcitx5/vexa-pinyin")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "frontend.ini"), "w") as f:
                f.write(user)
        self.start_fcitx5()
        ic = self.focused_on_vexa(program)
        wait_for(lambda: all(self.shown(n) for n in shown), f"{shown} shown")
        return ic

    def shown(self, name):
        """Whether the window is on the screen where the panel says it is."""
        r = self.rect(name)
        return r is not None and any(near(v, r) for v in shown_windows())

    def wait_apart(self, what):
        """Waits for our shown windows to settle apart; a screenshot of
        them."""
        def apart():
            rects = shown_windows()
            return len(rects) >= 2 and not any(
                intersect(a, b) for i, a in enumerate(rects) for b in rects[i + 1:])
        wait_for(apart, lambda: f"{what}: our windows apart, not {shown_windows()}")
        self.assert_apart(what)
        shot(what.replace(" ", "_") + ".png")


class DragTest(Windows):
    def test_candidates_stay_off_the_bar(self):
        ic = self.use("vexa-apart")
        # Typing near the bottom right, on a line that reaches down to the
        # screen's bottom: no room below it, and above it lies the bar.
        bar = self.rect("status")
        top = bar[1] + bar[3] // 2
        cursor = (bar[0] + 10, top, 2, screen_size()[1] - top - 2)
        call(ic.path, IC_IFACE, "SetCursorRect", GLib.Variant("(iiii)", cursor))
        ic.type("nihao")

        def placed_apart():
            c, s = self.rect("composition"), self.rect("status")
            if c is None or s is None:
                return False
            # At the cursor: above it (there is no room below), not left of it
            # by more than its width; and off the bar.
            at_cursor = c[0] >= cursor[0] - c[2] and c[1] + c[3] <= cursor[1]
            return at_cursor and (c[0] + c[2] <= s[0] or s[0] + s[2] <= c[0] or
                                  c[1] + c[3] <= s[1] or s[1] + s[3] <= c[1])

        wait_for(placed_apart, lambda: f"candidates {self.rect('composition')} at the cursor "
                                       f"{cursor}, apart from the bar {self.rect('status')}")
        shot("apart.png")
        ic.type("{Escape}")

    def test_dragged_windows_stay_where_dropped(self):
        ic = self.use("vexa-drag")

        # The soft keyboard, shown where the test puts it.
        panel_call("Move", GLib.Variant("(ssii)", (self.uid, "softkeyboard", 100, 120)))
        panel_call("Show", GLib.Variant("(ss)", (self.uid, "softkeyboard")))
        wait_for(lambda: self.rect("softkeyboard") is not None, "the keyboard shown")
        # As wide as the screen at scale 2: kept inside it.
        width = self.rect("softkeyboard")[2]
        self.wait_place("softkeyboard", (min(100, screen_size()[0] - width), 120), "shown")

        # The bar at its default place, the bottom right; dragged up left.
        bar = self.drag_window("status", (-640, -320))
        keyboard = self.drag_window("softkeyboard", (300, 100))
        shot("dragged.png")
        # Typing moves neither.
        ic.type("nihao{space}")
        wait_for(lambda: ic.commits() == "你好", lambda: f"你好, not {ic.commits()!r}")
        self.assertTrue(near(self.place("status"), bar), self.rect("status"))
        self.assertTrue(near(self.place("softkeyboard"), keyboard), self.rect("softkeyboard"))

        # The panel service restarts: the next key brings the windows back.
        self.restart_service(ic)
        self.wait_place("status", bar, "after the service's restart")
        self.wait_place("softkeyboard", keyboard, "after the service's restart")

        # Fcitx 5 restarts (the service stays): so do they.
        self.restart_fcitx5("vexa-drag-again")
        self.wait_place("status", bar, "after the restart of Fcitx 5")
        self.wait_place("softkeyboard", keyboard, "after the restart of Fcitx 5")
        shot("after_restarts.png")


class ApartTest(Windows):
    def test_windows_keep_off_each_other(self):
        # At their default places, the keyboard shown (as where no keyboard
        # is listed): the bar keeps off it.
        ic = self.keyboard_session("vexa-apart", user="")
        self.wait_apart("at the default places")
        # A keyboard restored to a place this screen pulls back inside.
        sw, sh = screen_size()
        ic = self.keyboard_session(
            "vexa-apart-restored", user="[LastPosition]\nx_softkeyboard=420\ny_softkeyboard=520\n")
        w, h = self.rect("softkeyboard")[2:]
        self.wait_place("softkeyboard", (min(420, sw - w), min(520, sh - h)), "restored")
        self.wait_apart("after a restore")
        # The bar dropped onto the keyboard, then the keyboard onto the bar:
        # the one dropped moves out of the other's way.
        for name, onto in (("status", "softkeyboard"), ("softkeyboard", "status")):
            x, y, w, h = self.rect(name)
            t = self.rect(onto)
            drag(x + 3, y + h // 2, t[0] + t[2] // 2 - x, t[1] + t[3] // 2 - y)
            self.wait_apart(f"{name} dropped onto {onto}")
        # Composing shows the keyboard's composition bar too.
        ic.type("nihao")
        self.wait_apart("while composing")
        ic.type("{space}")
        wait_for(lambda: ic.commits() == "你好", lambda: f"你好, not {ic.commits()!r}")


class T9ApartTest(Windows):
    def test_t9_keyboard_keeps_off_the_other_windows(self):
        # The T9 keyboard shown with the soft keyboard and the status bar,
        # every window at its default place (a fresh panel service). While
        # nothing is composed it shows no empty box; composing shows it.
        ic = self.keyboard_session("vexa-apart-t9", shown=("softkeyboard", "status"), user="",
                                   ShowT9Keyboard="true")
        self.assertFalse(self.shown("t9keyboard"), "an empty T9 keyboard shown")
        ic.type("ni")
        wait_for(lambda: self.shown("t9keyboard"), "the T9 keyboard shown while composing")
        self.wait_apart("with the T9 keyboard")
        ic.type("{Escape}")
        wait_for(lambda: not self.shown("t9keyboard"), "the T9 keyboard hidden, nothing composed")


class PlacesTest(Windows):
    """One screen (size and scale are the run's): our windows at their
    default places with the soft keyboard, a fixed one ([FixedSoftKeyboard]
    0.5 x 0.3) and the T9 keyboard; the mode pop-up opened from the bar and
    candidates while composing at the bottom right: no two of our windows
    intersect, and each lies within one monitor."""

    CONFIGS = (("soft keyboard", ("softkeyboard", "status"), {}, None),
               ("fixed keyboard", ("softkeyboard", "status"), {},
                "fixed=true\nwidth=0.5\nheight=0.3\nx=0\ny=0"),
               ("T9 keyboard", ("softkeyboard", "status"), {"ShowT9Keyboard": "true"}, None))

    def check(self, what, count=2, tight=None, shoot=True):
        """Waits for at least `count` of our windows to settle apart; each
        within one monitor. The window named `tight` may lie on others only
        where its monitor has no free place for it."""
        def overlaps(rects):
            return [(a, b) for i, a in enumerate(rects) for b in rects[i + 1:] if intersect(a, b)]

        def with_bar(name, r):
            # A keyboard with the room of its composition bar above it.
            bar = self.rect(name + "_comp")
            h = bar[3] if bar else 0
            return (r[0], r[1] - h, r[2], r[3] + h)

        def no_room_for_tight(rects):
            t, k = self.rect(tight), self.rect("softkeyboard")
            if t is None:
                return False
            others = [with_bar("softkeyboard", r) if k and near(r, k) else r
                      for r in rects if not near(r, t)]
            return self.no_room(with_bar(tight, t), others)

        def settled():
            rects = shown_windows()
            if len(rects) < count:
                return False
            return not overlaps(rects) or (tight is not None and no_room_for_tight(rects))
        wait_for(settled, lambda: f"{what}: {count} windows apart, not {shown_windows()}")
        rects = shown_windows()
        if shoot:
            shot(what.replace(" ", "_").replace(",", "") + ".png")
        if tight is not None and overlaps(rects):
            t = self.rect(tight)
            own = [t] + [r for r in [self.rect(tight + "_comp")] if r and r in rects]
            for a, b in overlaps(rects):
                self.assertTrue(any(near(a, o) or near(b, o) for o in own),
                                f"{what}: {a} and {b} intersect")
            print(f"{what}: no free place for {tight} {t} on its monitor: {rects}")
        else:
            self.assert_apart(what)
        for r in rects:
            self.assertTrue(within_one_monitor(r), f"{what}: {r} not within one of {monitors()}")
        return rects

    def no_room(self, window, others):
        """No place on the window's monitor where it covers none of
        `others`."""
        mon = next(m for m in monitors() if intersect(m, window))
        return not any(not any(intersect((x, y, window[2], window[3]), r) for r in others)
                       for y in range(mon[1], mon[1] + mon[3] - window[3] + 1, 8)
                       for x in range(mon[0], mon[0] + mon[2] - window[2] + 1, 8))

    def check_pop_up(self, what, pop):
        """The mode pop-up covers none of our windows; only where no free
        place for it exists on its monitor may it lie on the keyboard, and
        then never on its bottom row (the space bar and Enter)."""
        others = [r for r in shown_windows() if r != pop]
        covered = [r for r in others if intersect(pop, r)]
        self.assertTrue(within_one_monitor(pop), f"{what}: {pop} within one of {monitors()}")
        if not covered:
            return
        keyboard = self.rect("softkeyboard")
        self.assertEqual(covered, [keyboard], f"{what}: {pop} covers {covered}")
        self.assertLessEqual(pop[1] + pop[3], keyboard[1] + keyboard[3] * 3 // 4,
                             f"{what}: {pop} covers the bottom row of {keyboard}")
        self.assertTrue(self.no_room(pop, others),
                        f"{what}: {pop} on the keyboard, though free places exist")

    def mode_button(self):
        """The centre of the bar's mode button (the second button of the
        default skin's bar: 6 + 30 + 2 + 15 of its 40 high units across)."""
        x, y, w, h = self.rect("status")
        k = h / 40
        return int(x + 53 * k), int(y + 20 * k)

    def test_windows_apart_on_one_monitor(self):
        sw, sh = screen_size()
        for name, shown, frontend, fixed in self.CONFIGS:
            with self.subTest(config=name):
                set_section("FixedSoftKeyboard", fixed)
                set_frontend(ShowT9Keyboard=frontend.get("ShowT9Keyboard", "false"))
                ic = self.keyboard_session(f"vexa-places-{len(name)}", shown=shown, user="",
                                           fresh_service=True)
                t9 = "ShowT9Keyboard" in frontend
                tight = "t9keyboard" if t9 else None
                before = self.check(f"{name} at the default places", len(shown), tight,
                                    shoot=False)
                # Nothing composed: no empty T9 keyboard.
                self.assertFalse(t9 and self.shown("t9keyboard"), f"{name}: an empty T9 keyboard")
                if fixed is None and name == "soft keyboard":
                    # Centred by the size it shows, 128 pixels above the
                    # bottom (inside the screen where it is higher).
                    x, y, w, h = self.rect("softkeyboard")
                    self.assertLessEqual(abs(x - (sw - w) // 2), SLACK, self.rect("softkeyboard"))
                    self.assertLessEqual(abs(y - max(0, sh - 128 - h)), SLACK,
                                         self.rect("softkeyboard"))
                # The mode pop-up, opened from the bar (the pointer then
                # leaves the bar: no tooltip).
                def click_mode():
                    subprocess.run(["xdotool", "mousemove", *map(str, self.mode_button()),
                                    "click", "1", "mousemove", "0", "0"], check=True)

                def pop_ups():
                    return [r for r in shown_windows() if r not in before and r[2] >= 100]
                click_mode()
                what = f"{name}, the mode pop-up open"
                failure = []

                def placed():
                    # It shows, then moves to its place: a place that
                    # holds.
                    pops = pop_ups()
                    try:
                        self.assertEqual(len(pops), 1, f"the pop-up: {shown_windows()}")
                        self.check_pop_up(what, pops[0])
                    except AssertionError as e:
                        failure[:] = [str(e)]
                        return False
                    return True
                wait_for(placed, lambda: failure[0] if failure else what, limit=10.0)
                shot(what.replace(" ", "_").replace(",", "") + ".png")
                click_mode()
                wait_for(lambda: not pop_ups(), lambda: f"the pop-up closed: {shown_windows()}")
                # Candidates while composing at the bottom right.
                call(ic.path, IC_IFACE, "SetCursorRect",
                     GLib.Variant("(iiii)", (sw - 60, sh - 40, 2, 20)))
                ic.type("nihao")
                if t9:  # shown with something to show
                    wait_for(lambda: self.shown("t9keyboard"), "the T9 keyboard shown")
                self.check(f"{name}, composing at the bottom right", len(before) + 1 + t9, tight)
                ic.type("{Escape}")
                if name == "soft keyboard":
                    self.escape_during_a_drag(ic)
                    self.caret_uncovered(ic)
        set_section("FixedSoftKeyboard", None)

    def test_t9_keyboard_and_pop_up_off_the_caret(self):
        """The T9 keyboard and the mode pop-up, which the panel places itself,
        keep off the line being typed (the front-end tells the panel the
        caret) wherever their monitor has a free place for them."""
        sw, sh = screen_size()
        set_section("FixedSoftKeyboard", None)
        ic = self.keyboard_session("vexa-places-caret", user="", fresh_service=True,
                                   ShowT9Keyboard="true")

        def block(name):
            # The window with its composition bar while that shows.
            r, bar = self.rect(name), self.rect(name + "_comp")
            if bar is None or not self.shown(name + "_comp"):
                return r
            x0, y0 = min(r[0], bar[0]), min(r[1], bar[1])
            x1, y1 = max(r[0] + r[2], bar[0] + bar[2]), max(r[1] + r[3], bar[1] + bar[3])
            return (x0, y0, x1 - x0, y1 - y0)

        def clear_of(window, line):
            if window is None or not intersect(window, line):
                return True
            # The other windows: those that are not a part of it.
            def part(r):
                return (window[0] <= r[0] and window[1] <= r[1] and
                        r[0] + r[2] <= window[0] + window[2] and
                        r[1] + r[3] <= window[1] + window[3])
            return self.no_room(window, [line] + [r for r in shown_windows() if not part(r)])

        # An entry across the middle of the screen, typed into.
        caret = (sw // 2, sh // 2, 2, 20)
        line = (0, caret[1], sw, caret[3])
        call(ic.path, IC_IFACE, "SetCursorRect", GLib.Variant("(iiii)", caret))
        ic.type("ni")
        wait_for(lambda: self.shown("t9keyboard") and clear_of(block("t9keyboard"), line),
                 lambda: f"the T9 keyboard {block('t9keyboard')} off the line {line}: "
                         f"{shown_windows()}")
        shot("t9_off_the_caret.png")
        ic.type("{Escape}")
        wait_for(lambda: not self.shown("t9keyboard"), "the T9 keyboard hidden")
        # An entry where the pop-up opens above the bar: told while typing.
        s = self.rect("status")
        caret = (sw // 4, max(0, s[1] - 40), 2, 20)
        line = (0, caret[1], sw, caret[3])
        call(ic.path, IC_IFACE, "SetCursorRect", GLib.Variant("(iiii)", caret))
        ic.type("ni")
        wait_for(lambda: self.shown("t9keyboard"), "the T9 keyboard shown")
        ic.type("{Escape}")
        wait_for(lambda: not self.shown("t9keyboard"), "the T9 keyboard hidden")
        before = shown_windows()
        subprocess.run(["xdotool", "mousemove", *map(str, self.mode_button()), "click", "1",
                        "mousemove", "0", "0"], check=True)

        def pop_up():
            pops = [r for r in shown_windows() if r not in before and r[2] >= 100]
            return pops[0] if len(pops) == 1 else None
        wait_for(lambda: pop_up() is not None and clear_of(pop_up(), line),
                 lambda: f"the pop-up {pop_up()} off the line {line}: {shown_windows()}",
                 limit=10.0)
        shot("pop_up_off_the_caret.png")

    def escape_during_a_drag(self, ic):
        """Escape typed while the keyboard is held in a drag (the bar shown
        too) puts it back where the drag began, shown; nothing is stored."""
        x, y, w, h = self.rect("softkeyboard")
        held = (x // 2 + 40, y // 2 + 40)
        drag(x + 3, y + h // 2, held[0] - x, held[1] - y, release=False)
        self.wait_place("softkeyboard", held, "held")
        ic.type("{Escape}")
        self.wait_place("softkeyboard", (x, y), "after Escape")
        subprocess.run(["xdotool", "mouseup", "1"], check=True)
        ic.type("a{Escape}")
        self.assertTrue(near(self.place("softkeyboard"), (x, y)), self.rect("softkeyboard"))
        self.assertTrue(self.shown("softkeyboard"), "the keyboard shown after Escape")
        stored = self.stored("softkeyboard")
        self.assertTrue(stored is None or near(stored, (x, y)), f"stored {stored}")
        # The focus leaves while the keyboard is held: it hides, and when it
        # shows again it is where the drag began; nothing is stored.
        drag(x + 3, y + h // 2, held[0] - x, held[1] - y, release=False)
        self.wait_place("softkeyboard", held, "held again")
        ic.focus_out()
        wait_for(lambda: not self.shown("softkeyboard"), "the keyboard hidden, the focus gone")
        subprocess.run(["xdotool", "mouseup", "1"], check=True)
        ic.focus_in()
        ic.type("a{Escape}")
        wait_for(lambda: self.shown("softkeyboard"), "the keyboard shown again")
        self.wait_place("softkeyboard", (x, y), "shown again after a drag the focus left")
        stored = self.stored("softkeyboard")
        self.assertTrue(stored is None or near(stored, (x, y)), f"stored {stored}")

    def caret_uncovered(self, ic):
        """An entry at the bottom of the screen: the keyboard (and its
        composition bar) move off its caret."""
        sw, sh = screen_size()
        caret = (sw // 2, sh - 60, 2, 20)
        call(ic.path, IC_IFACE, "SetCursorRect", GLib.Variant("(iiii)", caret))
        ic.type("ni")

        def uncovered():
            return self.shown("softkeyboard") and not any(
                intersect(r, caret) for r in shown_windows())
        wait_for(uncovered, lambda: f"the caret {caret} uncovered: {shown_windows()}")
        shot("caret_uncovered.png")
        ic.type("{Escape}")


class MonitorGoneTest(Windows):
    def test_keyboard_on_a_monitor_that_goes(self):
        # Two monitors of 1920x1080 side by side, the left one primary: the
        # default keyboard lies within one of them.
        self.assertEqual(screen_size(), (3840, 1080))
        ic = self.keyboard_session("vexa-monitor-gone", user="")
        wait_for(lambda: within_one_monitor(self.rect("softkeyboard")),
                 lambda: f"the keyboard within one of {monitors()}: {self.rect('softkeyboard')}")
        # Dropped on the right monitor (and stored), which then goes: the
        # keyboard comes onto the left one, also after a restart of Fcitx 5.
        x, y, w, h = self.rect("softkeyboard")
        to = (min(2020, 3840 - w), min(300, 1080 - h))
        drag(x + 3, y + h // 2, to[0] - x, to[1] - y)
        self.wait_place("softkeyboard", to, "dropped on the right")
        self.wait_stored("softkeyboard", to)
        subprocess.run(["xrandr", "--delmonitor", "vexa-right"], check=True)
        self.addCleanup(subprocess.run, ["xrandr", "--setmonitor", "vexa-right",
                                         "1920/254x1080/286+1920+0", "none"], check=True)
        self.assertEqual(len(monitors()), 1)

        def on_the_left():
            r = self.rect("softkeyboard")
            return r is not None and r[0] + r[2] <= 1920 and self.shown("softkeyboard")
        # At once, before any key: a user of the soft keyboard alone can go
        # on typing.
        wait_for(on_the_left, lambda: f"the keyboard on the left before a key: "
                                      f"{self.rect('softkeyboard')}")
        shot("the_right_monitor_gone_before_a_key.png")
        ic.type("a{Escape}")
        wait_for(on_the_left, lambda: f"the keyboard on the left: {self.rect('softkeyboard')}")
        self.check_apart_on_monitors("the right monitor gone")
        ic = self.restart_fcitx5("vexa-monitor-gone-again")
        wait_for(on_the_left, lambda: f"the keyboard on the left after a restart: "
                                      f"{self.rect('softkeyboard')}")
        self.check_apart_on_monitors("the right monitor gone, Fcitx 5 restarted")

    def test_status_bar_default_on_the_primary_monitor(self):
        # The right monitor primary, the left one not: the bar's default place
        # is the bottom right of the primary one.
        self.assertEqual(screen_size(), (3840, 1080))
        for name in ("vexa-left", "vexa-right"):
            subprocess.run(["xrandr", "--delmonitor", name], check=True)
        self.addCleanup(subprocess.run, ["xrandr", "--setmonitor", "vexa-right",
                                         "1920/254x1080/286+1920+0", "none"], check=True)
        self.addCleanup(subprocess.run, ["xrandr", "--setmonitor", "*vexa-left",
                                         "1920/254x1080/286+0+0", "screen"], check=True)
        self.addCleanup(subprocess.run, ["xrandr", "--delmonitor", "vexa-right"], check=True)
        self.addCleanup(subprocess.run, ["xrandr", "--delmonitor", "vexa-left"], check=True)
        subprocess.run(["xrandr", "--setmonitor", "vexa-left", "1920/254x1080/286+0+0", "none"],
                       check=True)
        subprocess.run(["xrandr", "--setmonitor", "*vexa-right", "1920/254x1080/286+1920+0",
                        "screen"], check=True)
        self.keyboard_session("vexa-primary-right", shown=("status",), user="",
                              fresh_service=True, ShowSoftKeyboard="false")

        def corner():
            r = self.rect("status")
            return (r[0] + r[2], r[1] + r[3]) if r else None
        wait_for(lambda: near(corner(), (3840 - 384, 1080 - 128)),
                 lambda: f"the bar at the primary's bottom right: {self.rect('status')}")
        shot("status_on_the_primary.png")

    def test_keyboard_dropped_on_a_narrower_monitor_fits_it(self):
        # The right monitor narrower (1280x1024) than the keyboard: a
        # keyboard dropped there is limited to it, all of it on that monitor.
        self.assertEqual(screen_size(), (3840, 1080))
        subprocess.run(["xrandr", "--delmonitor", "vexa-right"], check=True)
        self.addCleanup(subprocess.run, ["xrandr", "--setmonitor", "vexa-right",
                                         "1920/254x1080/286+1920+0", "none"], check=True)
        self.addCleanup(subprocess.run, ["xrandr", "--delmonitor", "vexa-narrow"], check=True)
        subprocess.run(["xrandr", "--setmonitor", "vexa-narrow", "1280/254x1024/286+1920+0",
                        "none"], check=True)
        ic = self.keyboard_session("vexa-narrow-monitor", user="", fresh_service=True)
        x, y, w, h = self.rect("softkeyboard")
        self.assertGreater(w, 1280, "the keyboard is wider than the narrow monitor")
        drag(x + 3, y + h // 2, 2000 - x, 200 - y)

        def on_the_narrow_one():
            r = self.rect("softkeyboard")
            return r is not None and 1920 <= r[0] and r[0] + r[2] <= 3200 and r[1] + r[3] <= 1024
        wait_for(on_the_narrow_one, lambda: f"the keyboard within the narrow monitor: "
                                            f"{self.rect('softkeyboard')}")
        self.check_apart_on_monitors("dropped on a narrower monitor")
        # Its place is stored: after a restart of the panel service it comes
        # back there, not to its default place.
        at = self.place("softkeyboard")
        self.wait_stored("softkeyboard", at)
        self.restart_service(ic)
        wait_for(lambda: self.shown("softkeyboard") and on_the_narrow_one(),
                 lambda: f"the keyboard back on the narrow monitor after a restart: "
                         f"{self.rect('softkeyboard')}")
        self.assertTrue(near(self.place("softkeyboard"), at), self.rect("softkeyboard"))

    def check_apart_on_monitors(self, what):
        rects = shown_windows()
        self.assert_apart(what)
        for r in rects:
            self.assertTrue(within_one_monitor(r), f"{what}: {r} not within {monitors()}")
        shot(what.replace(" ", "_") + ".png")


class LayoutTest(Windows):
    """One placement for all of our windows (at the run's screen and scale):
    the keyboard dropped at the top keeps its candidate row visible while the
    user types; Escape during a keyboard drag with the shipped settings puts
    it back, shown, and stores nothing; the symbol picker lies inside the
    screen, off the other windows where it can."""

    def shipped_session(self, program):
        """Fcitx 5 started afresh with the shipped [module] settings (the soft
        keyboard shown for want of a listed keyboard) and no user file; its
        input context on vexa, no key typed (a hardware key would take the
        soft keyboard away)."""
        unset_frontend("ShowSoftKeyboard", "ShowStatus", "ShowT9Keyboard")
        if has_owner("org.fcitx.Fcitx5"):
            call(CTRL_PATH, CTRL_IFACE, "Exit")
            wait_for(lambda: not has_owner("org.fcitx.Fcitx5"), "Fcitx 5 to exit")
        folder = os.path.join(os.environ["HOME"], ".config/vexa/module/im/fcitx5/vexa-pinyin")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "frontend.ini"), "w") as f:
            f.write("")
        self.start_fcitx5()
        calls = PanelCalls()
        self.addCleanup(calls.close)
        ic = IC(program)
        ic.focus_in()
        select_vexa()
        wait_for(lambda: len(calls.uids) == 1, "the identity in a call")
        self.uid = next(iter(calls.uids))
        wait_for(lambda: self.shown("softkeyboard"), "the soft keyboard shown")
        return ic

    def test_escape_during_a_drag_with_the_shipped_settings(self):
        ic = self.shipped_session("vexa-layout-shipped")
        x, y, w, h = self.rect("softkeyboard")
        held = (x // 2 + 40, y // 2 + 40)
        drag(x + 3, y + h // 2, held[0] - x, held[1] - y, release=False)
        self.wait_place("softkeyboard", held, "held")
        ic.type("{Escape}")
        self.wait_place("softkeyboard", (x, y), "after Escape")
        subprocess.run(["xdotool", "mouseup", "1"], check=True)
        self.assertTrue(self.shown("softkeyboard"), "the keyboard shown after Escape")
        # The focus leaving and coming back: still shown, still there.
        ic.focus_out()
        wait_for(lambda: not self.shown("softkeyboard"), "the keyboard hidden, the focus gone")
        ic.focus_in()
        wait_for(lambda: self.shown("softkeyboard"),
                 lambda: f"the keyboard {self.rect('softkeyboard')} shown again: {shown_windows()}")
        self.wait_place("softkeyboard", (x, y), "shown again")
        stored = self.stored("softkeyboard")
        self.assertTrue(stored is None or near(stored, (x, y)), f"stored {stored}")
        shot("escape_shipped.png")

    def test_keyboard_at_the_top_keeps_its_candidates_visible(self):
        ic = self.keyboard_session("vexa-layout-top", user="", fresh_service=True)
        x, y, w, h = self.rect("softkeyboard")
        # Against the top edge: the pointer stops there.
        drag(x + 3, y + h // 2, 0, -y - h)
        self.wait_place("softkeyboard", (x, 0), "dropped at the top")
        ic.type("nihao")

        def bar_off_the_keyboard():
            b, k = self.rect("softkeyboard_comp"), self.rect("softkeyboard")
            return self.shown("softkeyboard_comp") and k is not None and not intersect(b, k)
        wait_for(bar_off_the_keyboard, lambda: f"the composition bar {self.rect('softkeyboard_comp')}"
                                               f" off the keyboard {self.rect('softkeyboard')}")
        self.assert_apart("typing on the keyboard at the top")
        for r in shown_windows():
            self.assertTrue(within_one_monitor(r), f"{r} not within one of {monitors()}")
        shot("keyboard_at_the_top.png")
        ic.type("{Escape}")

    def test_keyboard_and_its_bar_off_the_line_being_typed(self):
        # An entry just below the top of the default keyboard: the keyboard
        # moves off its line, and so does its composition bar once it shows.
        ic = self.keyboard_session("vexa-layout-line", user="")
        sw, sh = screen_size()
        k = self.rect("softkeyboard")
        caret = (sw // 2, k[1] + 18, 2, 20)
        line = (0, caret[1], sw, caret[3])
        call(ic.path, IC_IFACE, "SetCursorRect", GLib.Variant("(iiii)", caret))
        ic.type("ni")

        def line_clear():
            return self.shown("softkeyboard_comp") and not any(
                intersect(r, line) for r in shown_windows())
        def moves():
            return [c for c in self.calls.calls if c[0] not in ("AcquireWindowRect",)][-30:]
        wait_for(line_clear, lambda: f"the line {line} uncovered: {shown_windows()} {moves()}")
        self.assert_apart("typing on the line")
        shot("line_uncovered.png")
        ic.type("{Escape}")

    def test_status_dropped_on_the_keyboards_bar_keeps_off_it(self):
        # The status bar dropped just above the keyboard, where its composition
        # bar shows while the user types: it moves off the composition bar.
        ic = self.keyboard_session("vexa-layout-status", user="", fresh_service=True)
        k = self.rect("softkeyboard")
        x, y, w, h = self.rect("status")
        to = (k[0] + 40, max(0, k[1] - h - 4))
        drag(x + 3, y + h // 2, to[0] - x, to[1] - y)
        self.wait_place("status", to, "dropped above the keyboard")
        # The drop is settled once stored: the composition bar not shown,
        # the status bar stays where it was dropped.
        self.wait_stored("status", to)
        self.assertFalse(self.shown("softkeyboard_comp"))
        self.assertTrue(near(self.place("status"), to), f"{self.rect('status')}, not at {to}")
        ic.type("ni")

        def apart():
            b, s = self.rect("softkeyboard_comp"), self.rect("status")
            return self.shown("softkeyboard_comp") and s is not None and not intersect(b, s)
        wait_for(apart, lambda: f"the status bar {self.rect('status')} off the composition bar "
                                f"{self.rect('softkeyboard_comp')}")
        self.assert_apart("typing, the bar dropped above the keyboard")
        shot("status_above_the_keyboard.png")
        ic.type("{Escape}")

    def test_symbol_picker_inside_the_screen(self):
        self.keyboard_session("vexa-layout-symbols", user="")
        before = shown_windows()
        panel_call("Show", GLib.Variant("(ss)", (self.uid, "status_symbol")))

        def picker():
            new = [r for r in shown_windows() if r not in before and r[2] >= 200]
            return new[0] if len(new) == 1 else None
        wait_for(lambda: picker() is not None, lambda: f"the picker shown: {shown_windows()}")
        sw, sh = screen_size()
        wait_for(lambda: within_one_monitor(picker()),
                 lambda: f"the picker {picker()} within one of {monitors()}")
        p = picker()
        self.assertLessEqual(p[2], sw, p)
        self.assertLessEqual(p[3], sh, p)
        # The status bar stays in reach (its button closes the picker).
        self.assertFalse(intersect(p, self.rect("status")), f"{p} on the bar {self.rect('status')}")
        shot("symbol_picker.png")
        panel_call("Show", GLib.Variant("(ss)", (self.uid, "status_symbol")))


class EdgesTest(Windows):
    # Where the drop's top left corner goes: -1 beyond the left (top) edge,
    # 2 beyond the right (bottom) one, 0.5 half way.
    SPOTS = (("left edge", -1, 0.5), ("right edge", 2, 0.5), ("top edge", 0.5, -1),
             ("bottom edge", 0.5, 2), ("top left corner", -1, -1),
             ("top right corner", 2, -1), ("bottom left corner", -1, 2),
             ("bottom right corner", 2, 2))

    # The spot after whose drop the panel service and then Fcitx 5 restart:
    # the window comes back there.
    RESTART_AFTER = {"status": "bottom left corner", "softkeyboard": "left edge"}

    def test_drops_at_the_edges_and_corners_lie_flush_and_stay(self):
        sw, sh = screen_size()

        def aim(ic):
            # The candidates, when they show, away from every spot.
            call(ic.path, IC_IFACE, "SetCursorRect",
                 GLib.Variant("(iiii)", (sw // 2 + 200, sh // 2 - 150, 2, 20)))

        # One window at a time (the other not shown), in one session each.
        for name, frontend in (("status", {"ShowSoftKeyboard": "false"}),
                               ("softkeyboard", {"ShowStatus": "false"})):
            ic = self.keyboard_session(f"vexa-edges-{name}", shown=(name,), user="", **frontend)
            aim(ic)
            for spot, fx, fy in self.SPOTS:
                with self.subTest(window=name, spot=spot):
                    x, y, w, h = self.rect(name)

                    def target(f, size, screen):
                        return {-1: -300, 2: screen + 300, 0.5: (screen - size) // 2}[f]

                    tx, ty = target(fx, w, sw), target(fy, h, sh)
                    drag(x + 3, y + h // 2, tx - x, ty - y)
                    # The pointer stops at the screen's edge: the window
                    # lies flush with it.
                    to = (max(0, min(tx, sw - w)), max(0, min(ty, sh - h)))
                    self.wait_place(name, to, f"{name} dropped at the {spot}")
                    if spot != self.RESTART_AFTER[name]:
                        continue
                    self.wait_stored(name, to)
                    self.restart_service(ic)
                    self.wait_place(name, to, f"{name} at the {spot}, the service restarted")
                    ic = self.restart_fcitx5(f"vexa-edges-{name}-again")
                    aim(ic)
                    wait_for(lambda: self.shown(name), f"{name} shown again")
                    self.wait_place(name, to, f"{name} at the {spot}, Fcitx 5 restarted")
            shot(f"{name}_corner.png")
            # Escape typed during a drag puts the window back where the drag
            # began; the release then moves it no more.
            x, y, w, h = self.rect(name)
            held = (x // 2 + 40, y // 2 + 40)
            drag(x + 3, y + h // 2, held[0] - x, held[1] - y, release=False)
            self.wait_place(name, held, f"{name} held")
            ic.type("{Escape}")
            self.wait_place(name, (x, y), f"{name} after Escape")
            subprocess.run(["xdotool", "mouseup", "1"], check=True)
            ic.type("a{Escape}")
            self.assertTrue(near(self.place(name), (x, y)), f"{name}: {self.rect(name)}")


class TwoMonitorsTest(Windows):
    def test_windows_dropped_on_the_second_monitor_stay_there(self):
        # Two monitors of 1920x1080 side by side, the left one primary.
        self.assertEqual(screen_size(), (3840, 1080))
        ic = self.keyboard_session("vexa-two-monitors", user="")
        places = {}
        for name, to in (("softkeyboard", (2097, 560)), ("status", (3000, 200))):
            x, y, w, h = self.rect(name)
            drag(x + 3, y + h // 2, to[0] - x, to[1] - y)
            places[name] = (to[0], min(to[1], 1080 - h))
            self.wait_place(name, places[name], f"{name} dropped on the right monitor")
        shot("second_monitor.png")
        # Typing (at a cursor on the first monitor) leaves them there.
        call(ic.path, IC_IFACE, "SetCursorRect", GLib.Variant("(iiii)", (300, 300, 2, 20)))
        ic.type("nihao{space}")
        wait_for(lambda: ic.commits() == "你好", lambda: f"你好, not {ic.commits()!r}")
        for name, place in places.items():
            self.assertTrue(near(self.place(name), place), f"{name}: {self.rect(name)}")
        # So does a restart of Fcitx 5: their places were stored.
        self.restart_fcitx5("vexa-two-monitors-again")
        for name, place in places.items():
            self.wait_place(name, place, "after the restart of Fcitx 5")


if __name__ == "__main__":
    unittest.main(verbosity=2)
