#!/usr/bin/python3
"""Start-up of the panel service as a desktop runs it: a private fcitx5 with
the add-on, the panel service started by D-Bus activation on the first switch
to vexa, and the real pinyin engine (set up by
tests/im_fcitx5/run_fcitx5_service.sh). Reported:

- fcitx5_blocked_ms: the longest answer of Fcitx 5 to a cheap call made
  about every millisecond by a child process (pinger.cc) while the switch
  and the service start go on; bus_ping_ms: the longest answer of the bus
  daemon itself to the same process in the same moments, which every call
  to Fcitx 5 pays too (two trips through the daemon and the wake-ups they
  need); idle_fcitx5_ping_ms and idle_bus_ping_ms: the same over 2 s while
  nothing else runs: what the measure can tell apart on this machine;
- switch_to_ready_ms: switch to the panel service answering the add-on (the
  add-on's log line);
- switch_to_key_ms: switch to the first key press answered (a key typed right
  after the switch waits for the service);
- switch_to_candidate_ms: switch to the panel service's first ShowWindow (the
  composition window of that key);
- these four for a start of the day: the service, ended, comes up again for
  the user folder an earlier start set up; as first_start_* for the user's
  very first start (a new user folder: the start seeds it);
- rss_mb, private_dirty_mb, threads of the service after 200 keys;
- idle_wakeups: context switches of all the service's threads in 2 s idle;
- service_libraries_at_ready, service_libraries: shared libraries mapped by
  the service once it answered the add-on, and after 200 keys;
  fcitx5_added_libraries: libraries the switch added to fcitx5 (Fcitx 5
  loads the add-on itself ahead, at its start);
- floor_start_ms: three starts of bench/panel_startup/floor_service.cc by
  D-Bus activation (Qt loaded, an application, one window with text
  painted, no code of ours), activating call to answer, in ascending order:
  what no panel service on Qt can start faster than on this machine;
  floor_fcitx5_ping_ms and floor_bus_ping_ms: the pinger's longest answers
  during these starts, where Fcitx 5 runs none of our code;
- with VEXA_BENCH_SMAPS=N, the N largest private dirty mappings of the
  service after 200 keys, with VEXA_BENCH_LIBS=1 its libraries (on
  standard error).

The staged install is written back to disk first: pages written moments
before would count as private dirty in the service, which an installed
system never sees.

Goals: fcitx5 never blocked more than 5 ms; switch to first candidate
<= 80 ms; service resident <= 50 MB and private dirty <= 12 MB after 200
keys; <= 6 threads; 0 idle wake-ups.
"""
import os
import signal
import subprocess
import sys
import time

from gi.repository import Gio, GLib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "common"))
from key_script import key_symbols  # noqa: E402

SVC, IM_PATH = "org.fcitx.Fcitx5", "/org/freedesktop/portal/inputmethod"
IM_IFACE, IC_IFACE = "org.fcitx.Fcitx.InputMethod1", "org.fcitx.Fcitx.InputContext1"
CTRL_PATH, CTRL_IFACE = "/controller", "org.fcitx.Fcitx.Controller1"
PANEL = "com.vexa.panel"
READY = "vexa: the panel service is ready"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
ctx = GLib.MainContext.default()


def call(path, iface, method, args=None, rtype=None, connection=bus, dest=SVC):
    r = connection.call_sync(dest, path, iface, method, args,
                             GLib.VariantType(rtype) if rtype else None,
                             Gio.DBusCallFlags.NONE, 20000, None)
    return r.unpack() if r is not None else None


def service_pid():
    return call("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                GLib.Variant("(s)", (PANEL,)), "(u)", dest="org.freedesktop.DBus")[0]


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rollup(pid, field):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if "ctxt_switches" in line:
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def libraries(pid):
    names = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 6 and ".so" in os.path.basename(parts[5]):
                names.add(parts[5])
    return names


def fcitx5_pid():
    return call("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                GLib.Variant("(s)", (SVC,)), "(u)", dest="org.freedesktop.DBus")[0]


def largest_dirty(pid, count):
    sizes = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and not parts[0].endswith(":"):
                name = parts[5] if len(parts) >= 6 else "[anon]"
            elif parts[0] == "Private_Dirty:":
                sizes[name] = sizes.get(name, 0) + int(parts[1])
    for name, kb in sorted(sizes.items(), key=lambda e: -e[1])[:count]:
        print(f"  {kb / 1024.0:7.2f} MB  {name}", file=sys.stderr)


def floor_start_ms():
    """Activating call to answer of the floor service (floor_service.cc: Qt
    loaded, an application, one window painted, no code of ours), three
    starts, and the pinger's longest answers (Fcitx 5's, the bus daemon's)
    meanwhile; None without the service."""
    binary = os.environ.get("VEXA_BENCH_FLOOR_SERVICE")
    if not binary:
        return None
    name = "com.vexa.BenchFloor"
    with open(f"services/{name}.service", "w") as f:
        f.write(f"[D-BUS Service]\nName={name}\nExec={binary}\n")
    dbus = ("/org/freedesktop/DBus", "org.freedesktop.DBus")
    call(*dbus, "ReloadConfig", dest="org.freedesktop.DBus")
    times = []
    pinger = start_pinger()
    pinger.stdin.write(b"start\n")
    pinger.stdin.flush()
    for _ in range(3):
        t = time.perf_counter()
        call("/com/vexa/BenchFloor", name, "Ready", dest=name)
        times.append((time.perf_counter() - t) * 1000)
        call("/com/vexa/BenchFloor", name, "Quit", dest=name)
        end = time.monotonic() + 10  # safety net
        while call(*dbus, "NameHasOwner", GLib.Variant("(s)", (name,)), "(b)",
                   dest="org.freedesktop.DBus")[0]:
            if time.monotonic() > end:
                raise RuntimeError("the floor service did not end")
            time.sleep(0.01)
    return sorted(times), stop_pinger(pinger)


def settle_staged_files():
    for root, _, files in os.walk("stage"):
        for name in files:
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                fd = os.open(path, os.O_RDONLY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)


def log_count(text):
    with open("fcitx5.log", errors="replace") as f:
        return f.read().count(text)


def switch_and_type(path, preedits, starts):
    """Switches the context to vexa and types "n" right away, while a child
    process pings Fcitx 5 and the bus daemon (a thread of ours would wait
    for the interpreter while this one polls, and count that as Fcitx 5's).
    Returns the longest pings and the times from the switch to the key's
    answer, to the add-on's ready line (the starts-th) and to the first
    ShowWindow, in ms, and the number of libraries the service has mapped
    when it is ready."""
    pinger = start_pinger()
    time.sleep(0.2)
    while ctx.iteration(False):  # signals of earlier typing
        pass
    preedits.clear()
    pinger.stdin.write(b"start\n")
    pinger.stdin.flush()
    t0 = time.perf_counter()
    call(CTRL_PATH, CTRL_IFACE, "SetCurrentIM", GLib.Variant("(s)", ("vexa-pinyin",)))
    call(path, IC_IFACE, "ProcessKeyEvent", GLib.Variant("(uuubu)", (ord("n"), 0, 0, False, 0)),
         "(b)")
    key = time.perf_counter() - t0
    end = time.monotonic() + 30  # safety net
    while log_count(READY) < starts and time.monotonic() < end:
        ctx.iteration(False)
        time.sleep(0.001)
    ready = time.perf_counter() - t0
    libraries_at_ready = len(libraries(service_pid()))
    while not preedits and time.monotonic() < end:
        ctx.iteration(False)
        time.sleep(0.001)
    candidate = (preedits[0] - t0) if preedits else float("nan")
    time.sleep(0.3)
    blocked, bus_ping = stop_pinger(pinger)
    return (blocked, bus_ping, key * 1000, ready * 1000, candidate * 1000), libraries_at_ready


def start_pinger():
    pinger = subprocess.Popen([os.environ["VEXA_BENCH_PINGER"]], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    if pinger.stdout.readline() != b"ready\n":
        sys.exit("the pinger did not start")
    return pinger


def stop_pinger(pinger):
    """The longest answers of Fcitx 5 and of the bus daemon, in ms."""
    pinger.stdin.close()
    answer = pinger.stdout.readline().split()
    if pinger.wait() != 0 or len(answer) != 2:
        sys.exit("the pinger failed")
    return float(answer[0]), float(answer[1])


def idle_pings():
    """The pinger's longest answers over 2 s while nothing happens."""
    pinger = start_pinger()
    pinger.stdin.write(b"start\n")
    pinger.stdin.flush()
    time.sleep(2.0)
    return stop_pinger(pinger)


def stop_service():
    """Ends the panel service as a session's end does, and waits for its
    name to go."""
    os.kill(service_pid(), signal.SIGTERM)
    end = time.monotonic() + 10  # safety net
    while call("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
               GLib.Variant("(s)", (PANEL,)), "(b)", dest="org.freedesktop.DBus")[0]:
        if time.monotonic() > end:
            raise RuntimeError("the panel service did not end")
        time.sleep(0.01)


def show_window_monitor(times):
    """Notes the time of each ShowWindow of the panel service, on a monitor
    connection (filters run on GDBus's worker thread)."""
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def note(connection, message, incoming):
        if incoming and message.get_message_type() == Gio.DBusMessageType.SIGNAL:
            if message.get_member() == "ShowWindow":
                times.append(time.perf_counter())
            return None  # consumed: a monitor never answers
        return message
    conn.add_filter(note)
    conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                   GLib.Variant("(asu)", (["type='signal',interface='com.vexa.panel',"
                                           "member='ShowWindow'"], 0)),
                   None, Gio.DBusCallFlags.NONE, 5000, None)
    return conn


def main():
    settle_staged_files()
    path, _ = call(IM_PATH, IM_IFACE, "CreateInputContext",
                   GLib.Variant("(a(ss))", ([("program", "vexa-startup")],)), "(oay)")
    preedits = []
    # The panel service shows its composition window for the first key. Its
    # signals go only to the connections that called with their identity:
    # a monitor connection sees them.
    watch = show_window_monitor(preedits)  # noqa: F841 (kept open while typing)
    call(path, IC_IFACE, "SetCapability", GLib.Variant("(t)", ((1 << 1) | (1 << 4),)))
    call(path, IC_IFACE, "FocusIn")

    fcitx5_before = libraries(fcitx5_pid())
    first, libraries_at_ready = switch_and_type(path, preedits, 1)
    call(path, IC_IFACE, "ProcessKeyEvent", GLib.Variant("(uuubu)", (ord("n"), 0, 0, True, 0)),
         "(b)")
    call(path, IC_IFACE, "ProcessKeyEvent",
         GLib.Variant("(uuubu)", (0xff1b, 0, 0, False, 0)), "(b)")  # Escape

    # 200 keys of typing.
    keys = list(key_symbols("nihao{space}zhongguo{space}women{space}" * 8))[:200]
    for sym in keys:
        for release in (False, True):
            call(path, IC_IFACE, "ProcessKeyEvent",
                 GLib.Variant("(uuubu)", (sym, 0, 0, release, 0)), "(b)")
    pid = service_pid()
    rss, dirty = rollup(pid, "Rss"), rollup(pid, "Private_Dirty")
    threads = status(pid, "Threads")
    service_libraries = len(libraries(pid))
    fcitx5_added = len(libraries(fcitx5_pid()) - fcitx5_before)
    if os.environ.get("VEXA_BENCH_LIBS"):
        for name in sorted(libraries(pid)):
            print(f"  {name}", file=sys.stderr)
    if os.environ.get("VEXA_BENCH_SMAPS"):
        largest_dirty(pid, int(os.environ["VEXA_BENCH_SMAPS"]))
    time.sleep(0.5)
    before = switches(pid)
    time.sleep(2.0)
    wakeups = switches(pid) - before
    idle = idle_pings()

    # The start of a day: the service comes up again for a user folder that
    # an earlier start set up.
    stop_service()
    call(CTRL_PATH, CTRL_IFACE, "SetCurrentIM", GLib.Variant("(s)", ("keyboard-us",)))
    again, _ = switch_and_type(path, preedits, 2)
    floor = floor_start_ms()
    names = ("fcitx5_blocked_ms", "bus_ping_ms", "switch_to_key_ms", "switch_to_ready_ms",
             "switch_to_candidate_ms")
    for prefix, figures in (("", again), ("first_start_", first)):
        for name, value in zip(names, figures):
            print(f"{prefix}{name} {value:.1f}")
    print(f"idle_fcitx5_ping_ms {idle[0]:.1f}")
    print(f"idle_bus_ping_ms {idle[1]:.1f}")
    if floor is not None:
        times, pings = floor
        print(f"floor_start_ms {times[0]:.1f} {times[1]:.1f} {times[2]:.1f}")
        print(f"floor_fcitx5_ping_ms {pings[0]:.1f}")
        print(f"floor_bus_ping_ms {pings[1]:.1f}")
    print(f"rss_mb {rss:.1f}")
    print(f"private_dirty_mb {dirty:.1f}")
    print(f"threads {threads}")
    print(f"idle_wakeups {wakeups}")
    print(f"service_libraries_at_ready {libraries_at_ready}")
    print(f"service_libraries {service_libraries}")
    print(f"fcitx5_added_libraries {fcitx5_added}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
