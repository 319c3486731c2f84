#!/usr/bin/python3
"""Typing through Fcitx 4 end to end: a private Fcitx 4 with the module, the
panel service started by D-Bus activation and the real pinyin engine (set up
by tests/im_fcitx4/run_fcitx4_service.sh), side by side with Fcitx 4's own
pinyin in the same Fcitx 4. The script and what is reported:
bench/common/e2e_typing.py.

Goals: at most 3 panel round trips per keystroke in steady state;
process_key p99 at most that of Fcitx 4's own pinyin in the same run; keys
per second sustained with the order kept at least those of Fcitx 4's own
pinyin; switching (Shift taps, Ctrl+Space) with the order kept at every pace
and press-to-answer p99 within 2x that of Fcitx 4's own pinyin.
"""
import os
import sys

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import e2e_typing  # noqa: E402
import ordered_rate  # noqa: E402
import switching  # noqa: E402

SVC = os.environ.get("FCITX4_SERVICE", "org.fcitx.Fcitx-0")
IM_PATH, IM_IFACE, IC_IFACE = "/inputmethod", "org.fcitx.Fcitx.InputMethod", "org.fcitx.Fcitx.InputContext"
PRESS, RELEASE = 0, 1
# client-side UI, preedit, formatted preedit
CAPACITY = (1 << 0) | (1 << 1) | (1 << 4)
# With the client-side UI, Fcitx 4 sends the preedit and the candidates in one
# signal: what such a client repaints on.
UI_SIGNAL = "UpdateClientSideUI"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, iface, method, args=None, rtype=None):
    r = bus.call_sync(SVC, path, iface, method, args, GLib.VariantType(rtype) if rtype else None,
                      Gio.DBusCallFlags.NO_AUTO_START, 20000, None)
    return r.unpack() if r is not None else None


def key_args(sym, state, release):
    return GLib.Variant("(uuuiu)", (sym, 0, state, RELEASE if release else PRESS, 0))


def taken(answer):
    return answer[0] != 0


def key_of(args):
    return (args[0], args[2] == PRESS)


def typist(label, im, ui=None):
    path, begin, _ = context(im)
    ic = e2e_typing.Context(bus, path, IC_IFACE, UI_SIGNAL)

    def send_key(sym, release):
        call(path, IC_IFACE, "ProcessKeyEvent", key_args(sym, 0, release), "(i)")

    t = e2e_typing.Typist(label, begin, send_key, ic, ui)
    t.ordered = ordered_rate.method(label, bus, SVC, path, IC_IFACE, begin, key_args, "(i)", taken,
                                    key_of)
    # As Fcitx 4's GTK module: each press and release sent without waiting, a
    # key not taken typed when its answer arrives.
    t.switching = switching.method(label, bus, SVC, path, IC_IFACE, begin, key_args, taken, key_of,
                                   lambda: context(im))
    return t


def context(im):
    """A new input context of the client: its path, what focuses it and
    selects `im`, and what destroys it."""
    icid = call(IM_PATH, IM_IFACE, "CreateICv3", GLib.Variant("(si)", ("vexa-bench", os.getpid())),
                "(ibuuuu)")[0]
    path = f"/inputcontext_{icid}"
    call(path, IC_IFACE, "SetCapacity", GLib.Variant("(u)", (CAPACITY,)))

    def begin():
        call(path, IC_IFACE, "FocusIn")
        call(path, IC_IFACE, "EnableIC")
        call(IM_PATH, IM_IFACE, "SetCurrentIM", GLib.Variant("(s)", (im,)))
        current = call(IM_PATH, IM_IFACE, "GetCurrentIM", None, "(s)")[0]
        e2e_typing.check_selected(im, current)

    return path, begin, lambda: call(path, IC_IFACE, "DestroyIC")


def main():
    return e2e_typing.main(typist, ("vexa (Fcitx 4)", "vexa"), ("Fcitx 4's own pinyin", "pinyin"))


if __name__ == "__main__":
    sys.exit(main())
