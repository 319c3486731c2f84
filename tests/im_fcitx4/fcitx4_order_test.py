#!/usr/bin/python3
"""Keys in the order typed through a real Fcitx 4, the module and the panel
service, into an application that sends its keys without waiting for their
answers (tests/common/async_app.py), at 12 ms a key.

Run by run_fcitx4_service.sh.
"""
import os
import re
import signal
import sys
import time
import unittest

from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import fcitx4_service_test as f4  # noqa: E402
from async_app import AsyncApp, call_async, check_cases, ctx  # noqa: E402
from engine_service_e2e import stop_process  # noqa: E402
from key_script import KEY_NAMES, ORDER_CASES  # noqa: E402

CONTROL, ALT = 1 << 2, 1 << 3
MODIFIERS = {"ctrl": (CONTROL, KEY_NAMES["Control_L"]), "alt": (ALT, 0xffe9)}  # Alt_L
NAMES = dict(KEY_NAMES, F5=0xffc2, Left=0xff51)
RETURN = NAMES["Return"]
# What the application shows for a key it gets that types no letter.
SHOWN = {sym: "<%s>" % name for name, sym in NAMES.items() if sym > 0xff00}
SHOWN[RETURN] = "\n"

# Keys the module does not send without waiting (with Ctrl or Alt, a
# function key, BackSpace and Return while composing), a reset and focus
# changes, all while answers of the keys before are still on their way: the
# text each input context shows, "|" between the contexts. {switch} moves the
# focus to a new context, as the typing driver does (the old one gets its
# focus out and is destroyed).
CONTEXT_CASES = [
    ("12{equal}{ctrl+c}3{minus}4", "12=<C-c>3-4"),
    ("12{equal}{ctrl+c}3{minus}{alt+x}4", "12=<C-c>3-<A-x>4"),
    ("{equal}{F5}{minus}{Left}5{equal}{alt+x}", "=<F5>-<Left>5=<A-x>"),
    ("nih{ctrl+a}ao{space}{equal}", "<C-a>你好="),
    ("nihaoo{BackSpace}{BackSpace}{Return}1{equal}", "niha1="),
    ("1{equal}nihao{Return}{minus}2", "1=nihao-2"),
    ("nihao{reset}1{equal}{reset}{minus}2", "1=-2"),
    ("nihao{focusout}{focusin}1{equal}{focusout}{focusin}{minus}2", "1=-2"),
    ("1{equal}nih{switch}zhongguo{space}{minus}", "1=|中国-"),
    ("nihao{space}{equal}{switch}{minus}3", "你好=|-3"),
]


def key_sender(path):
    """Sends one key event of the input context at `path` without waiting."""
    def press(sym, state, release, done):
        call_async(f4.bus, f4.SVC, path, f4.IC_IFACE, "ProcessKeyEvent",
                   GLib.Variant("(uuuiu)", (sym, 0, state, f4.RELEASE if release else f4.PRESS, 0)),
                   "(i)", lambda r: done(None if r is None else r[0] != 0))
    return press


class ContextsApp:
    """Applications of one or more input contexts, one after another, as
    {switch} creates them; each sends its keys without waiting."""

    def __init__(self):
        self.apps = []
        self.context = None
        self.new_context()

    def new_context(self):
        if self.context is not None:  # the driver's {switch}: without waiting
            self.ic_call("FocusOut")
            self.ic_call("DestroyIC")
        self.context = f4.IC()
        f4.call(f4.IM_PATH, f4.IM_IFACE, "SetCurrentIM", GLib.Variant("(s)", (f4.IM,)))
        app = ShownApp(key_sender(self.context.path))
        self.context.signals = app
        self.apps.append(app)

    def ic_call(self, method):
        call_async(f4.bus, f4.SVC, self.context.path, f4.IC_IFACE, method, None, "()",
                   lambda r: None)

    def type(self, script, gap=0.012):
        due = time.monotonic()
        for token in re.findall(r"\{[^}]+\}|.", script):
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            due = time.monotonic() + gap
            name = token[1:-1] if token.startswith("{") else None
            if name == "switch":
                self.new_context()
            elif name in ("reset", "focusout", "focusin"):
                self.ic_call({"reset": "Reset", "focusout": "FocusOut", "focusin": "FocusIn"}[name])
            else:
                self.apps[-1].key(name, token)
            ctx.iteration(False)

    def settle(self, expected):
        for app in self.apps:
            app.settle("")
        end = time.monotonic() + 30
        while len(self.text()) < len(expected) and time.monotonic() < end:
            ctx.iteration(False)
            time.sleep(0.002)
        return self.text()

    def text(self):
        return "|".join(app.text for app in self.apps)


class ShownApp(AsyncApp):
    """An application that shows a key with Ctrl or Alt and a named key that
    types no letter, so that its place among the others shows."""

    def __init__(self, press):
        super().__init__(press, lambda a: (a[0], a[1], a[2] == f4.PRESS))
        self.states = {}

    def key(self, name, token):
        state, mods = 0, []
        if name is not None:
            while "+" in name:
                mod, name = name.split("+", 1)
                state |= MODIFIERS[mod][0]
                mods.append(MODIFIERS[mod][1])
        sym = NAMES[name] if name is not None and len(name) > 1 else ord(name or token)
        held = 0
        for mod in mods:
            self._send(mod, held, False)
            held = state
        self.states[sym] = state
        self._send(sym, state, False)
        self._send(sym, state, True)
        for mod in reversed(mods):
            self._send(mod, state, True)

    def _answer(self, sym, release):
        state = self.states.get(sym, 0)

        def done(taken):
            self.waiting -= 1
            if taken is None:
                self.errors += 1
            elif not taken and not release:
                self.show(sym, state)
        return done

    def show(self, sym, state):
        if sym in (MODIFIERS["ctrl"][1], MODIFIERS["alt"][1]):
            return
        if state & (CONTROL | ALT):
            self.text += "<%s%s>" % ("C-" if state & CONTROL else "A-", chr(sym))
        elif sym in SHOWN:
            self.text += SHOWN[sym]
        else:
            self.type_key(sym)

    def signal(self, name, args):
        if name == "CommitString":
            self.text += args[0]
        elif name == "ForwardKey":
            sym, state, press = self.given_back(args)
            if press:
                self.show(sym, state)


class OrderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ic = f4.IC()
        f4.select_vexa()

    def app(self):
        app = AsyncApp(key_sender(self.ic.path), lambda a: (a[0], a[2] == f4.PRESS))
        self.ic.signals = app  # the context's signals go to the application
        return app

    def test_1_keys_reach_the_application_in_the_order_typed(self):
        check_cases(self, self.app, ORDER_CASES)

    def test_2_waiting_keys_resets_and_focus_changes_keep_the_order(self):
        self.maxDiff = None
        failed = []
        for keys, expected in CONTEXT_CASES:
            app = ContextsApp()
            app.type(keys)
            got = app.settle(expected)
            if got != expected:
                failed.append(f"{keys!r}: {got!r}, not {expected!r}")
        self.assertEqual(failed, [])

    def test_3_a_key_whose_answer_is_held_is_applied_or_passed_on_never_both(self):
        # The panel service is stopped while the held key waits for its
        # answer, and goes on once the module gave up waiting and told it so
        # (a monitor sees that call): the module then takes what the service
        # did with the key. Whichever it was, the key shows once and in its
        # place. "=" after "1" waits for its answer; "-" after a "=" the
        # service took is sent without Fcitx 4 waiting.
        for before, shown, held, after, expected in [
                ("1", "1", "{equal}", "2", "1=2"),
                ("{equal}", "=", "{minus}", "3", "=-3"),
                ("nihao{space}", "你好", "{equal}", "4", "你好=4")]:
            app = ContextsApp()
            app.type(before)
            app.settle(shown)
            pid = f4.bus_call("GetConnectionUnixProcessID",
                              GLib.Variant("(s)", ("com.vexa.panel",)), "(u)")[0]
            drops = []
            monitor = drop_monitor(drops)
            stop_process(pid)
            try:
                app.type(held)
                f4.wait_for(lambda: drops, "the module to give up on the held key")
            finally:
                os.kill(pid, signal.SIGCONT)
                monitor.close_sync(None)
            app.type(after)
            self.assertEqual(app.settle(expected), expected, before + held + after)
            self.assertTrue(f4.alive(pid), "the panel service went on")


def drop_monitor(seen):
    """A monitor connection that notes each call telling the panel service
    that its caller gave up on a key."""
    def note(message):
        body = message.get_body()
        if message.get_member() == "RewriteEngineStat" and body is not None and \
                body.unpack()[1] == "__drop_key__":
            seen.append(body.unpack()[2])
    return f4.monitor(["type='method_call',destination='com.vexa.panel',"
                       "member='RewriteEngineStat'"], note)


if __name__ == "__main__":
    unittest.main(verbosity=2)
