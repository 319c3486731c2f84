#!/usr/bin/env python3
"""What a test run leaves to look at: why its failed tests failed, the tests
it skipped, and processes it left running.

Usage: scripts/after_tests.py <build dir> [<ctest JUnit file>]

Prints the number of skipped tests and their names: GoogleTest cases that
skipped (the XML reports that cmake/run_test.sh asks every test binary to
write into its scratch folder) and whole ctest tests that ctest reports as
skipped or not run (the JUnit file of `ctest --output-junit`; with it, only
the reports of the tests that run named count).

Each failed ctest test is listed last but one with its failed GoogleTest
cases and their first failure lines, or, without a failed case (a crash, a
time-out, a sanitizer report), with the end of its output: so that the
reason stands near the end of a long log.

Then fails (exit 1) when a process the suite started is still running: one
whose command line names the build tree or its scratch root, whose
environment is a test's (VEXA_BINARY_DIR of this tree), or whose working
folder lies in either.
That covers the private dbus-daemons, Xvfb displays, fcitx5 and Fcitx 4
sessions and the services the tests start, also those a bus activated. A
process that is on its way out gets a few seconds to go.
"""
import os
import sys
import time
import xml.etree.ElementTree as ET


def skipped_cases(build, ran):
    """(test, case, reason) of every skipped GoogleTest case of the tests in
    `ran` (None: of every test that left a report)."""
    out = []
    scratch = os.path.join(build, "test-scratch")
    if not os.path.isdir(scratch):
        return out
    for test in sorted(os.listdir(scratch)):
        if ran is not None and test not in ran:
            continue  # a report of an earlier run
        reports = os.path.join(scratch, test, "gtest-report")
        if not os.path.isdir(reports):
            continue
        for name in sorted(os.listdir(reports)):
            if not name.endswith(".xml"):
                continue
            try:
                root = ET.parse(os.path.join(reports, name)).getroot()
            except ET.ParseError as e:
                out.append((test, name, "unreadable report: %s" % e))
                continue
            for case in root.iter("testcase"):
                skip = case.find("skipped")
                if case.get("result") == "skipped" or skip is not None:
                    reason = (skip.get("message") or "").strip() if skip is not None else ""
                    out.append((test, "%s.%s" % (case.get("classname"), case.get("name")),
                                reason.splitlines()[-1] if reason else ""))
    return out


def ctest_cases(junit):
    """The test cases of the JUnit file, or None without one."""
    if not junit or not os.path.isfile(junit):
        return None
    return list(ET.parse(junit).getroot().iter("testcase"))


def skipped_tests(cases):
    """(test, status) of every ctest test that did not run to its end."""
    out = []
    for case in cases or []:
        status = case.get("status", "")
        if status in ("skipped", "disabled", "notrun") or case.find("skipped") is not None:
            out.append((case.get("name"), status or "skipped"))
    return out


def failed_cases(build, test):
    """(case, first failure lines) of every failed GoogleTest case of `test`."""
    out = []
    reports = os.path.join(build, "test-scratch", test, "gtest-report")
    if not os.path.isdir(reports):
        return out
    for name in sorted(os.listdir(reports)):
        if not name.endswith(".xml"):
            continue
        try:
            root = ET.parse(os.path.join(reports, name)).getroot()
        except ET.ParseError:
            continue
        for case in root.iter("testcase"):
            failures = case.findall("failure")
            if failures:
                text = "\n".join((f.get("message") or f.text or "").strip() for f in failures)
                out.append(("%s.%s" % (case.get("classname"), case.get("name")),
                            text.splitlines()[:6]))
    return out


def failed_tests(build, cases):
    """Lines that say why each failed ctest test failed."""
    lines = []
    for case in cases or []:
        if case.get("status") != "fail":
            continue
        test = case.get("name")
        lines.append("failed: %s" % test)
        found = failed_cases(build, test)
        for name, text in found[:5]:
            lines.append("  %s" % name)
            lines.extend("    " + line for line in text)
        if not found:
            output = case.findtext("system-out") or ""
            lines.extend("  | " + line for line in output.rstrip().splitlines()[-15:])
    return lines


def ancestors():
    pids, pid = set(), os.getpid()
    while pid > 1:
        pids.add(pid)
        try:
            with open("/proc/%d/stat" % pid) as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            break
    return pids


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def leftovers(build):
    """(pid, name, command line) of every live process of the suite."""
    tree = os.path.realpath(build).encode()
    marker = b"VEXA_BINARY_DIR=" + tree + b"\0"
    # A tree at a long path keeps its scratch elsewhere, behind a link.
    roots = {tree, os.path.realpath(os.path.join(build, "test-scratch")).encode()}
    mine = ancestors()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in mine:
            continue
        pid = int(entry)
        stat = read("/proc/%d/stat" % pid)
        if not stat or stat.rsplit(b")", 1)[1].split()[0] == b"Z":
            continue  # gone, or a zombie its parent reaps
        cmdline = read("/proc/%d/cmdline" % pid)
        environ = read("/proc/%d/environ" % pid) + b"\0"
        try:
            cwd = os.readlink("/proc/%d/cwd" % pid).encode()
        except OSError:
            cwd = b""
        if marker in environ or any((root + b"/") in cmdline or cwd == root or
                                    cwd.startswith(root + b"/") for root in roots):
            name = read("/proc/%d/comm" % pid).decode(errors="replace").strip()
            command = cmdline.replace(b"\0", b" ").decode(errors="replace").strip()
            out.append((pid, name, command))
    return out


def main():
    if len(sys.argv) not in (2, 3):
        print("usage: scripts/after_tests.py <build dir> [<ctest JUnit file>]", file=sys.stderr)
        return 2
    build = sys.argv[1]
    junit = sys.argv[2] if len(sys.argv) == 3 else ""

    ran = ctest_cases(junit)
    for line in failed_tests(build, ran):
        print(line)
    cases = skipped_cases(build, None if ran is None else {c.get("name") for c in ran})
    tests = skipped_tests(ran)
    print("skipped: %d" % (len(cases) + len(tests)))
    for test, status in tests:
        print("  %s (%s)" % (test, status))
    for test, case, reason in cases:
        print("  %s: %s%s" % (test, case, ": " + reason if reason else ""))

    left = leftovers(build)
    for _ in range(20):
        if not left:
            break
        time.sleep(0.25)
        left = leftovers(build)
    if left:
        print("still running after the tests: %d" % len(left))
        for pid, name, command in left:
            print("  %d %s: %s" % (pid, name, command))
        return 1
    print("no process of the tests is left running")
    return 0


if __name__ == "__main__":
    sys.exit(main())
