#!/usr/bin/python3
"""Types the sentence cases into the application's entry on a compositor
that offers no virtual keyboard, 12 ms a key, and checks each: the entry's
text is the expected one with no preedit left, and Fcitx 5 still has a
focused input context (the entry kept the focus). Keys come through mutter's
remote-desktop interface (--via mutter, as a remote user's keyboard sends
them) or KWin's fake input (--via kwin --kwin-keys PROGRAM, the key driver
built from tests/typing/kwin_keys.c). Cases: KEYS<TAB>EXPECTED, KEYS letters, spaces and {KeyName}.
The entry (tests/typing/entry.py or qentry.py) clears itself on SIGUSR1
before each case.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

from gi.repository import Gio, GLib

KEYSYMS = {"space": 0x20, "BackSpace": 0xff08, "Escape": 0xff1b, "Return": 0xff0d,
           "Shift_L": 0xffe1}
KEY_GAP = 0.012
WAIT = 10  # seconds: the net for what each step waits for
SETTLE = 0.15

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(dest, path, iface, method, args=None, rtype=None):
    r = bus.call_sync(dest, path, iface, method, args, GLib.VariantType(rtype) if rtype else None,
                      Gio.DBusCallFlags.NONE, 5000, None)
    return r.unpack() if r is not None else None


def fcitx(method, args=None, rtype=None):
    return call("org.fcitx.Fcitx5", "/controller", "org.fcitx.Fcitx.Controller1", method, args,
                rtype)


def poll(seconds, check):
    """True once check() is; False when it still is not after `seconds`."""
    end = time.monotonic() + seconds
    while not check():
        if time.monotonic() > end:
            return False
        time.sleep(0.03)
    return True


def wait(what, check, seconds=WAIT):
    if not poll(seconds, check):
        sys.exit(f"type_cases: timeout waiting for {what}")


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def key_names(keys):
    """KEYS as keysym names: letters as they are, a space as "space"."""
    out, i = [], 0
    while i < len(keys):
        if keys[i] == "{":
            j = keys.index("}", i)
            out.append(keys[i + 1:j])
            i = j + 1
        else:
            out.append("space" if keys[i] == " " else keys[i])
            i += 1
    return out


class MutterKeys:
    """Keys through a remote-desktop session of mutter's."""
    RD = "org.gnome.Mutter.RemoteDesktop"

    def __init__(self):
        self.session = call(self.RD, "/org/gnome/Mutter/RemoteDesktop", self.RD, "CreateSession",
                            None, "(o)")[0]
        call(self.RD, self.session, self.RD + ".Session", "Start")

    def key(self, sym, down):
        call(self.RD, self.session, self.RD + ".Session", "NotifyKeyboardKeysym",
             GLib.Variant("(ub)", (sym, down)))

    def type(self, names):
        for name in names:
            sym = KEYSYMS.get(name) or ord(name)
            self.key(sym, True)
            self.key(sym, False)
            time.sleep(KEY_GAP)

    def close(self):
        call(self.RD, self.session, self.RD + ".Session", "Stop")


class KwinKeys:
    """Keys through KWin's fake input: one key driver (tests/typing/kwin_keys)
    for the whole run, a batch of keys a line, so that the seat's keyboard
    (the driver's fake device) stays while the cases are typed."""

    def __init__(self, program):
        self.driver = subprocess.Popen([program, "-d", str(round(KEY_GAP * 1000))],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def type(self, names):
        self.driver.stdin.write(" ".join(names) + "\n")
        self.driver.stdin.flush()
        answer = self.driver.stdout.readline().strip()
        if answer != "done":
            sys.exit(f"type_cases: the key driver failed on {names} ({answer or 'it ended'})")

    def close(self):
        self.driver.stdin.close()
        self.driver.wait()


def main():
    ap = argparse.ArgumentParser()
    for name in ("cases", "text", "preedit", "cleared", "im"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--entry-pid", type=int, required=True)
    ap.add_argument("--via", choices=("mutter", "kwin"), default="mutter")
    ap.add_argument("--kwin-keys")
    a = ap.parse_args()
    keys_in = KwinKeys(a.kwin_keys) if a.via == "kwin" else MutterKeys()

    def focused():
        return "focus:1" in fcitx("DebugInfo", None, "(s)")[0]

    # The seat gets its keyboard with the session's first key: a Shift tap
    # lets the compositor hand the keyboard focus to the entry's window.
    keys_in.type(["Shift_L"])
    wait("a focused input context in fcitx5 (the entry)", focused)

    def select_im():
        # Fcitx 5 can take the focus of a new X11 input context away right
        # after giving it (its xcb add-on moves the context into the display's
        # focus group, which focuses it out, when the D-Bus FocusIn came
        # first): the entry then gives up its focus and takes it again, as a
        # click would.
        if not focused():
            os.kill(a.entry_pid, signal.SIGUSR2)
            if not poll(2, focused):
                return False
        fcitx("SetCurrentIM", GLib.Variant("(s)", (a.im,)))
        return poll(2, lambda: fcitx("CurrentInputMethod", None, "(s)")[0] == a.im)

    wait(f"input method {a.im}", select_im)

    failed, clears = 0, 0
    with open(a.cases, encoding="utf-8") as f:
        cases = [ln.rstrip("\n").split("\t", 1) for ln in f if ln.strip() and ln[0] != "#"]
    for keys, want in cases:
        clears += 1
        os.kill(a.entry_pid, signal.SIGUSR1)
        wait("the entry cleared", lambda: read(a.cleared).strip() == str(clears))
        keys_in.type(key_names(keys))

        def done():
            return read(a.text) == want and read(a.preedit) == ""
        end = time.monotonic() + WAIT
        while not done() and time.monotonic() < end:
            time.sleep(0.03)
        time.sleep(SETTLE)
        ok = done() and focused()
        failed += not ok
        print(f"{'ok  ' if ok else 'FAIL'}  {keys:<24} -> want [{want}] got [{read(a.text)}] "
              f"preedit [{read(a.preedit)}] focus {'kept' if focused() else 'LOST'}", flush=True)
    keys_in.close()
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
