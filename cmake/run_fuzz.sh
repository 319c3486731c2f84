#!/bin/sh
# Runs one libFuzzer target for a short, repeatable smoke run: a fresh work
# corpus every time (new inputs go there, never into the source tree), the seed
# corpus read-only after it. Usage: run_fuzz.sh <work> <fuzzer> [seed corpus...]
set -e
work=$1; fuzzer=$2; shift 2
rm -rf "$work"
mkdir -p "$work"
exec "$fuzzer" -seed=1 -max_total_time=5 -rss_limit_mb=2048 "$work" "$@"
