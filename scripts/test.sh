#!/usr/bin/env bash
# Configures, builds and runs the whole test suite:
#   0. every C++ file formatted as .clang-format says;
#   1. the normal build (GCC) with benchmarks compiled; the naming rule
#      (scripts/check_naming.sh, clang-tidy) on that tree; every test;
#   2. the same tests under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the cross-thread tests (ctest label "tsan") under ThreadSanitizer;
#   4. the libFuzzer targets (clang), each run for a few seconds.
# Every build treats warnings in the project's own code as errors (VEXA_WERROR)
# and keeps assertions on (Debug; the fuzz tree RelWithDebInfo): an install
# without a build type gets Release.
# The gcc tree's ctest also builds the Debian packages and runs README.md's
# quick start and the "Try" block of docs/development.md (tests/install).
# After each test run, scripts/after_tests.py prints the number and names of
# the skipped tests and fails the run when a process the tests started (a
# dbus-daemon, Xvfb, fcitx5, a service) is still running.
# A suite that passed leaves no test scratch behind; with --prune its whole
# build tree goes (CI, where the disk is small).
# Usage: scripts/test.sh [--quick] [--prune] [-j N]
#   --quick  runs step 1 only
#   --prune  removes each build tree once its tests passed
#   -j N     parallel jobs for builds and ctest (default: $VEXA_JOBS, else the
#            number of cores)
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
jobs=${VEXA_JOBS:-$(nproc)}
quick=0
prune=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --prune) prune=1 ;;
    -j) jobs=${2:?"-j needs a number"}; shift ;;
    -j*) jobs=${1#-j} ;;
    *) echo "usage: scripts/test.sh [--quick] [--prune] [-j N]" >&2; exit 2 ;;
  esac
  shift
done
case $jobs in
  '' | *[!0-9]* | 0) echo "scripts/test.sh: not a job count: $jobs" >&2; exit 2 ;;
esac

export CTEST_OUTPUT_ON_FAILURE=1
export VEXA_FCITX4_ROOT="${VEXA_FCITX4_ROOT:-$top/.deps/fcitx4}"

# The sanitizers' suppression files are read by every instrumented process,
# among them probes that the tests run as another user; the tree may sit in a
# folder only its owner can enter (a home folder), so the files are read from a
# copy that everyone can reach.
supp=$(mktemp -d /tmp/vexa-supp-XXXXXX)
trap 'rm -rf "$supp"' EXIT
cp scripts/lsan.supp scripts/tsan.supp "$supp/"
chmod 0755 "$supp" && chmod 0644 "$supp"/*.supp

# done_with <tree>: what a passed suite leaves behind.
# A tree at a long path keeps its scratch in /tmp, behind the link
# test-scratch (cmake/VexaTesting.cmake).
done_with() {
  if [ -L "$1/test-scratch" ]; then
    rm -rf "$(readlink "$1/test-scratch")"
    if [ "$prune" = 1 ]; then rm -rf "$1"; fi
  elif [ "$prune" = 1 ]; then
    rm -rf "$1"
  else
    rm -rf "$1/test-scratch"
  fi
}

# run_tests <tree> [ctest arguments]: the tests, then what they skipped and
# left running; fails when either step failed.
run_tests() {
  local dir=$1; shift
  local rc=0
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --output-junit "$top/$dir/ctest-junit.xml" \
    "$@" || rc=$?
  scripts/after_tests.py "$dir" "$top/$dir/ctest-junit.xml" || rc=1
  return "$rc"
}

# run_suite <tree> [--naming] [cmake arguments]: configure, build, test;
# --naming checks the naming rule on the built tree before the tests.
run_suite() {
  local dir=$1; shift
  local naming=0
  if [ "${1:-}" = --naming ]; then naming=1; shift; fi
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  if [ "$naming" = 1 ]; then
    echo "== naming (clang-tidy)"
    scripts/check_naming.sh -j "$jobs" "$dir"
  fi
  run_tests "$dir" --no-tests=error
  done_with "$dir"
}

echo "== format (clang-format)"
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

echo "== build and test (gcc)"
# Every tree asks for its tests (VEXA_BUILD_TESTS=ON): without GoogleTest the
# configure step fails instead of leaving them out.
run_suite build --naming -DVEXA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug -DVEXA_BUILD_BENCH=ON \
  -DVEXA_WERROR=ON

if [ "$quick" = 1 ]; then exit 0; fi

echo "== build and test (gcc, ASan + UBSan)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
run_suite build-asan -DVEXA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=ON -DVEXA_WERROR=ON

echo "== cross-thread tests (gcc, TSan)"
cmake -S . -B build-tsan -G Ninja -DVEXA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DVEXA_SANITIZE_THREAD=ON -DVEXA_WERROR=ON
cmake --build build-tsan -j "$jobs" --target vexa_tsan_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$supp/tsan.supp" run_tests build-tsan -L tsan --no-tests=ignore
done_with build-tsan

echo "== fuzz smoke (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVEXA_BUILD_TESTS=ON -DVEXA_BUILD_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_WERROR=ON
cmake --build build-fuzz -j "$jobs" --target vexa_fuzzers
run_tests build-fuzz -L fuzz --no-tests=ignore
done_with build-fuzz
