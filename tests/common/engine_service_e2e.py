"""Shared by the end-to-end tests that reach the engine service through a
real front-end: the input method's engine setting, the owner of a bus name
and the processes it started.
"""
import hashlib
import os
import re
import shlex
import signal
import socket
import subprocess
import time

from gi.repository import Gio, GLib


def check_engine_service(front_end, im, engine_type="gdbus"):
    """Fails unless the staged input method's engine comes from the engine
    service of `engine_type` (ise.ini [runtime] type). The runner sets it
    before any front-end starts (VEXA_TEST_ENGINE_IMS in stage_install.sh):
    a front-end may start the panel service, which reads it, at once."""
    ise = os.path.join(os.environ["VEXA_APP_DIR"], "etc/modules/im", front_end, im, "ise.ini")
    with open(ise, encoding="utf-8") as f:
        text = f.read()
    if not re.search(r"(?m)^type = %s$" % re.escape(engine_type), text):
        raise AssertionError("%s names no engine of type %s: run with VEXA_TEST_ENGINE_IMS=%s/%s"
                             % (ise, engine_type, front_end, im))


def owner_pid(name):
    """The process that owns the bus name `name` on the session bus."""
    r = Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)),
        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    return r.unpack()[0]


def children(pid):
    """The living child processes of pid (of any of its threads)."""
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            found += [int(c) for c in f.read().split()]
    return found


def stop_process(pid, limit=30.0):
    """Stops `pid` with SIGSTOP and returns once every thread of it is
    stopped: kill() returns before the signal has reached them all, and a
    thread still running may answer a call meanwhile."""
    os.kill(pid, signal.SIGSTOP)
    end = time.monotonic() + limit
    task = "/proc/%d/task" % pid
    while True:
        states = []
        for tid in os.listdir(task):
            try:
                with open(os.path.join(task, tid, "stat")) as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                continue  # a thread that just ended
        if all(state in ("T", "t") for state in states):
            return
        if time.monotonic() > end:
            raise AssertionError("process %d did not stop: %s" % (pid, states))
        time.sleep(0.001)


ENGINE = "com.vexa.engine"


def engine_service_socket(path):
    """The socket of this session's engine Thrift service: the configured
    path and 8 hex digits of the digest of the session bus (its guid when
    the address names one), unless that is too long for a socket address."""
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")
    if not address:
        return path
    guid = re.search(r"(?:^|[,:;])guid=([^,;]*)", address)
    session = guid.group(1) if guid else address
    named = path + "." + hashlib.sha256(session.encode()).hexdigest()[:8]
    return named if len(named.encode()) < 108 else path


class ThriftService:
    """The engine Thrift service, started as the activation file of the
    staged install says (its type is thrift here), as a session would."""

    def __init__(self):
        folder = os.path.dirname(os.environ["VEXA_TEST_SERVICE_FILE"])
        with open(os.path.join(folder, ENGINE + ".service"), encoding="utf-8") as f:
            line = next(line for line in f if line.startswith("Exec="))
        self.command = shlex.split(line[len("Exec="):])
        self.socket = engine_service_socket(
            os.path.join(os.environ["XDG_RUNTIME_DIR"], "vexa", "engine.thrift"))
        self.process = None

    def start(self, limit=30.0):
        self.process = subprocess.Popen(self.command)
        end = time.monotonic() + limit
        while not self.listening():
            if time.monotonic() > end:
                raise AssertionError("gave up waiting for the engine Thrift service's socket")
            time.sleep(0.01)

    def listening(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(self.socket)
                return True
            except OSError:
                return False

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
