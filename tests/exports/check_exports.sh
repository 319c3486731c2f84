#!/usr/bin/env bash
# Checks what a shared library or plug-in exports (nm -D --defined-only).
#   check_exports.sh <file> exact <symbol>...   its own exports are exactly these
#   check_exports.sh <file> library             it exports something, never _trace
# "Its own" leaves aside what the C++ runtime and outside libraries' templates
# put there (std::, __gnu_cxx::, spdlog, fmt, linker and sanitizer symbols).
set -euo pipefail
file=$1 mode=$2
shift 2
own=$(nm -D --defined-only "$file" | c++filt | cut -d' ' -f3- |
  grep -v -E '(std::|__gnu_cxx::|spdlog::|fmt::|^__|^_edata$|^_end$|^_init$|^_fini$)' |
  sort -u || true)
if [ "$mode" = library ]; then
  if [ -z "$own" ]; then echo "$file exports nothing of its own"; exit 1; fi
  if grep -qx '_trace' <<<"$own"; then echo "$file exports _trace"; exit 1; fi
  exit 0
fi
expected=$(printf '%s\n' "$@" | sort -u)
if [ "$own" != "$expected" ]; then
  echo "$file exports:"; echo "$own"; echo "expected:"; echo "$expected"; exit 1
fi
