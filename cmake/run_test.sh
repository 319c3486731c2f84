#!/bin/sh
# Runs one test binary in a fresh private scratch folder (HOME, XDG folders,
# runtime folder, application folder), so no test sees another's files or the
# user's. Usage: run_test.sh <scratch> <binary> [args...]
set -e
scratch=$1; shift
# The scratch root is ours and only we write or list it (it may lie in /tmp:
# cmake/VexaTesting.cmake); other users may pass through it.
mkdir -p -m 711 "$(dirname "$scratch")"
if [ ! -O "$(dirname "$scratch")" ] || [ -L "$(dirname "$scratch")" ]; then
  echo "run_test.sh: $(dirname "$scratch") is not ours" >&2
  exit 1
fi
chmod 711 "$(dirname "$scratch")"
rm -rf "$scratch"
mkdir -p "$scratch/home/.config" "$scratch/home/.local/share" "$scratch/run" "$scratch/app"
chmod 700 "$scratch/run" "$scratch/home/.config"
cd "$scratch"
# GoogleTest binaries report into the scratch folder (scripts/after_tests.py
# lists the cases they skipped).
export GTEST_OUTPUT="xml:$scratch/gtest-report/"
exec "$@"
