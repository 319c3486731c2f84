#!/bin/sh
# Runs the README's "Try it without root" block as it stands (the first sh
# block of that section), with the test's build folder as its B and its
# scratch folder as TMPDIR, and checks that it typed Chinese.
# Usage: readme_try_it_test.sh <scratch> <source dir> <build dir>
set -eu
scratch=$1 source=$2 build=$3
rm -rf "$scratch" && mkdir -p "$scratch"
awk '/^## Try it without root/ {on = 1; next}
     on && /^## / {exit}
     on && /^```sh$/ {code = 1; next}
     code && /^```$/ {exit}
     code {print}' "$source/README.md" > "$scratch/try-it.sh"
[ -s "$scratch/try-it.sh" ] || { echo "FAIL: no Try-it block in README.md" >&2; exit 1; }
cd "$source"
rc=0
B=$build TMPDIR=$scratch sh -e "$scratch/try-it.sh" > "$scratch/out.txt" 2>&1 || rc=$?
cat "$scratch/out.txt"
[ $rc = 0 ] || { echo "FAIL: the block ended with $rc" >&2; exit 1; }
grep -q "$(printf 'nihao{space}\t你好')" "$scratch/out.txt" || { echo "FAIL: no 你好" >&2; exit 1; }
echo "PASS"
