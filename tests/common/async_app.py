"""An application as GTK and Qt clients of Fcitx are: it sends each key to
its input context without waiting for the answer to the one before, and
builds its text in the order the answers and the signals reach it. A key
the input method did not take is typed by the application when its answer
comes; a commit, and a key given back, when their signal comes. A key that
overtakes another therefore shows in the text.
"""
import time

from gi.repository import Gio, GLib

from key_script import KEY_NAMES, key_symbols, paced

BACKSPACE, SPACE, CONTROL_L = KEY_NAMES["BackSpace"], KEY_NAMES["space"], KEY_NAMES["Control_L"]
CONTROL = 1 << 2
MAX_WAITING = 32
ctx = GLib.MainContext.default()


class AsyncApp:
    """`press(sym, state, release, callback)` sends one key event without
    waiting and calls callback(taken) with the answer (None: an error); the input context's signals
    are handed to `signal(name, args)`; `given_back(args)` reads a key given
    back: (symbol, is_press) or None."""

    def __init__(self, press, given_back):
        self.press = press
        self.given_back = given_back
        self.text = ""
        self.waiting = 0
        self.errors = 0

    def type_key(self, sym):
        if sym == BACKSPACE:
            self.text = self.text[:-1]
        elif 0x20 <= sym <= 0x7e:
            self.text += chr(sym)

    def signal(self, name, args):
        if name == "CommitString":
            self.text += args[0]
        elif name == "ForwardKey":
            key = self.given_back(args)
            if key is not None and key[1]:
                self.type_key(key[0])

    def append(self, signal):
        """Takes the (name, args) a test's input context collects its signals
        with: set the application as that list."""
        self.signal(*signal)

    def _answer(self, sym, release):
        def done(taken):
            self.waiting -= 1
            if taken is None:
                self.errors += 1  # no answer: the key is lost, the test fails
            elif not taken and not release:
                self.type_key(sym)
        return done

    def _send(self, sym, state, release):
        # Fewer keys on their way than the bus allows a connection (128):
        # the typist waits for the input method as one on a slow machine does.
        while self.waiting >= MAX_WAITING:
            ctx.iteration(True)
        self.waiting += 1
        self.press(sym, state, release, self._answer(sym, release))

    def type(self, keys, gap=0.012):
        """Presses and releases each key of the script, one every gap seconds,
        running the bus between them. "{ctrl+space}" is Control held around
        a space (the trigger key of Fcitx 4 and Fcitx 5)."""
        for n, part in enumerate(keys.split("{ctrl+space}")):
            if n:
                for sym, state, release in ((CONTROL_L, 0, False), (SPACE, CONTROL, False),
                                            (SPACE, CONTROL, True), (CONTROL_L, CONTROL, True)):
                    self._send(sym, state, release)
                time.sleep(gap)
            for sym in paced(key_symbols(part, KEY_NAMES), gap):
                self._send(sym, 0, False)
                self._send(sym, 0, True)
                ctx.iteration(False)

    def settle(self, expected, limit=30.0):
        """Runs the bus until every answer came and the text is as long as
        expected (or the safety net); returns the text."""
        end = time.monotonic() + limit
        while (self.waiting or len(self.text) < len(expected)) and time.monotonic() < end:
            ctx.iteration(False)
            time.sleep(0.002)
        if self.errors:
            raise AssertionError(f"{self.errors} key events got no answer")
        return self.text


def call_async(bus, service, path, iface, method, args, rtype, on_reply):
    """Calls without waiting; on_reply(value or None) on the answer."""
    def finish(source, result, _data):
        try:
            on_reply(source.call_finish(result).unpack())
        except GLib.Error:
            on_reply(None)
    bus.call(service, path, iface, method, args, GLib.VariantType(rtype),
             Gio.DBusCallFlags.NO_AUTO_START, 20000, None, finish, None)


def check_cases(test, make_app, cases):
    """Types each (keys, expected) case into a new application from
    make_app() and checks the whole text it shows."""
    for keys, expected in cases:
        app = make_app()
        app.type(keys)
        test.assertEqual(app.settle(expected), expected, keys)
