"""A panel service that the bus cannot start, for the end-to-end tests of the
front-ends' back-off: its activation file runs a script that notes each start
and exits at once with a status, as a service without a display does."""
import math
import os
import time

# How long the panel clients leave a service that could not start alone.
BACKOFF_S = 3.0
KEYS = "nihaozhongguorenwosh"  # 20 keys


def install(service_file, scratch, reload_bus):
    """Replaces the activation file; returns the file that counts starts."""
    count = os.path.join(scratch, "activations")
    stand_in(service_file, os.path.join(scratch, "exits-at-once.sh"),
             f"echo started >> {count}\nexit 3\n")
    reload_bus()
    return count


def stand_in(service_file, script, body):
    """Makes the bus run `script`, a shell script of `body`, as the panel
    service."""
    with open(script, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(script, 0o755)
    with open(service_file, "w") as f:
        f.write(f"[D-BUS Service]\nName=com.vexa.panel\nExec={script}\n")


def type_and_check(test, press, count, passed_answer, given_back=None, attempts=1):
    """Types the 20 keys with press(symbol) -> answer; every key must pass to
    the application, and the service be started at least once and at most
    `attempts` times (a start that failed is asked again at once) per
    back-off period of the time the keys took. With given_back (a
    front-end whose keys wait while the service starts), a key answered
    otherwise must come back to the application: given_back(n) waits until
    the application got n keys back."""
    start = time.monotonic()
    answers = [press(ord(k)) for k in KEYS]
    took = time.monotonic() - start
    held = sum(1 for a in answers if a != passed_answer)
    if given_back is not None:
        given_back(held)
        held = 0
    test.assertEqual(held, 0, f"keys go to the application: {answers}")
    with open(count) as f:
        started = len(f.read().split())
    test.assertGreaterEqual(started, 1)
    test.assertLessEqual(started, attempts * (1 + math.ceil(took / BACKOFF_S)), f"{took:.1f} s")
