#!/usr/bin/python3
"""Typing through Fcitx 5 end to end: a private fcitx5 with the add-on, the
panel service started by D-Bus activation and the real pinyin engine (set up
by tests/im_fcitx5/run_fcitx5_service.sh), side by side with Fcitx 5's own
pinyin in the same fcitx5. The script and what is reported:
bench/common/e2e_typing.py.

Goals: at most 3 panel calls per keystroke in steady state; to_commit
p50 <= 1 ms, p99 <= 3 ms; process_key p99 at most that of Fcitx 5's own
pinyin in the same run; keys per second sustained with the order kept at
least those of Fcitx 5's own pinyin; switching (Shift taps, Ctrl+Space)
with the order kept at every pace and press-to-answer p99 within 2x that of
Fcitx 5's own pinyin.
"""
import os
import sys

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import e2e_typing  # noqa: E402
import ordered_rate  # noqa: E402
import switching  # noqa: E402

SVC, IM_PATH = "org.fcitx.Fcitx5", "/org/freedesktop/portal/inputmethod"
IM_IFACE, IC_IFACE = "org.fcitx.Fcitx.InputMethod1", "org.fcitx.Fcitx.InputContext1"
CTRL_PATH, CTRL_IFACE = "/controller", "org.fcitx.Fcitx.Controller1"
CAPABILITY = (1 << 1) | (1 << 4)  # preedit, formatted preedit
UI_SIGNAL = "UpdateFormattedPreedit"  # what a client repaints its composition on

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, iface, method, args=None, rtype=None):
    r = bus.call_sync(SVC, path, iface, method, args, GLib.VariantType(rtype) if rtype else None,
                      Gio.DBusCallFlags.NONE, 20000, None)
    return r.unpack() if r is not None else None


def key_args(sym, state, release):
    return GLib.Variant("(uuubu)", (sym, 0, state, release, 0))


def taken(answer):
    return answer[0]


def key_of(args):
    return (args[0], not args[2])


def typist(label, im, ui=None):
    path, begin, _ = context(im)
    ic = e2e_typing.Context(bus, path, IC_IFACE, UI_SIGNAL)

    def send_key(sym, release):
        call(path, IC_IFACE, "ProcessKeyEvent", key_args(sym, 0, release), "(b)")

    t = e2e_typing.Typist(label, begin, send_key, ic, ui)
    t.ordered = ordered_rate.method(label, bus, SVC, path, IC_IFACE, begin, key_args, "(b)", taken,
                                    key_of)
    t.switching = switching.method(label, bus, SVC, path, IC_IFACE, begin, key_args, taken, key_of,
                                   lambda: context(im))
    return t


def context(im):
    """A new input context of the client: its path, what focuses it and
    selects `im`, and what destroys it."""
    path, _ = call(IM_PATH, IM_IFACE, "CreateInputContext",
                   GLib.Variant("(a(ss))", ([("program", "vexa-bench")],)), "(oay)")
    call(path, IC_IFACE, "SetCapability", GLib.Variant("(t)", (CAPABILITY,)))

    def begin():
        call(path, IC_IFACE, "FocusIn")
        # Each input method has a group of its own beside the layout (see
        # tests/im_fcitx5/fcitx5_env.sh).
        call(CTRL_PATH, CTRL_IFACE, "SwitchInputMethodGroup",
             GLib.Variant("(s)", ("Own" if im == "pinyin" else "Default",)))
        call(CTRL_PATH, CTRL_IFACE, "SetCurrentIM", GLib.Variant("(s)", (im,)))
        current = call(CTRL_PATH, CTRL_IFACE, "CurrentInputMethod", None, "(s)")[0]
        e2e_typing.check_selected(im, current)

    return path, begin, lambda: call(path, IC_IFACE, "DestroyIC")


def main():
    return e2e_typing.main(typist, ("vexa-pinyin (Fcitx 5)", "vexa-pinyin"),
                           ("Fcitx 5's own pinyin", "pinyin"))


if __name__ == "__main__":
    sys.exit(main())
