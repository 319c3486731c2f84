#!/bin/sh
# A machine set up by plain scripts/setup.sh (no GoogleTest, no Fcitx 4):
# `cmake -S . -B build` configures without asking for either, saying once
# that the tests and the Fcitx 4 module are left out and how to get them, and
# warns of nothing; the build it plans has no test in it. With the tests asked
# for (-DVEXA_BUILD_TESTS=ON, as scripts/test.sh does), a missing GoogleTest
# stops the configure step, naming the package.
# Usage: configure_test.sh <scratch> <source dir>
set -eu
scratch=$1 source=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$scratch" && mkdir -p "$scratch"
# GoogleTest and a Fcitx 4 root as if not installed.
missing="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DVEXA_FCITX4_ROOT=$scratch/no-fcitx4"
rc=0
# shellcheck disable=SC2086
env -u VEXA_FCITX4_ROOT cmake -S "$source" -B "$scratch/plain" -G Ninja $missing \
  > "$scratch/plain.log" 2>&1 || rc=$?
[ $rc = 0 ] || { cat "$scratch/plain.log"; fail "the configure step without GoogleTest failed ($rc)"; }
! grep -q "CMake Warning" "$scratch/plain.log" || { cat "$scratch/plain.log"; fail "it warns"; }
[ "$(grep -c 'GoogleTest not found: the tests are not built' "$scratch/plain.log")" = 1 ] ||
  fail "no one line about the tests: $(cat "$scratch/plain.log")"
[ "$(grep -c 'The Fcitx 4 module is not built.*scripts/setup.sh' "$scratch/plain.log")" = 1 ] ||
  fail "no one line about the Fcitx 4 module: $(cat "$scratch/plain.log")"
ninja -C "$scratch/plain" -n > "$scratch/plan.txt" 2>&1 || fail "no build planned: $(tail "$scratch/plan.txt")"
grep -q 'libvexa-fcitx5.so' "$scratch/plan.txt" || fail "the plan builds no add-on"
! grep -qi 'gtest' "$scratch/plan.txt" || fail "the plan builds tests: $(grep -i gtest "$scratch/plan.txt" | head -3)"
rc=0
# shellcheck disable=SC2086
env -u VEXA_FCITX4_ROOT cmake -S "$source" -B "$scratch/tests" -G Ninja $missing -DVEXA_BUILD_TESTS=ON \
  > "$scratch/tests.log" 2>&1 || rc=$?
[ $rc != 0 ] && grep -q 'libgtest-dev' "$scratch/tests.log" ||
  fail "tests asked for without GoogleTest ($rc): $(cat "$scratch/tests.log")"
rm -rf "$scratch"
echo "PASS"
