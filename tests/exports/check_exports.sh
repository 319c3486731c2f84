#!/usr/bin/env bash
# Checks what a shared library or plug-in exports (nm -D --defined-only).
#   check_exports.sh <file> exact <symbol>...   its own exports are exactly these
#   check_exports.sh <file> library             it exports something, never _trace
#   check_exports.sh <file> allow <table>       every export is allowed by a row of the
#                                               table and every row allows some export
# "Its own" leaves aside what the C++ runtime and outside libraries' templates
# put there (std::, __gnu_cxx::, spdlog, fmt, linker and sanitizer symbols).
set -euo pipefail
file=$1 mode=$2
shift 2
if [ "$mode" = allow ]; then
  # The table: one glob per line over the export's name without its parameter list
  # and ABI tags; blank lines and lines starting with # are ignored. A row starting
  # with "? " may match nothing (what only some builds export, as the type
  # information UBSan's checks keep). Nothing is left aside but the linker's own
  # symbols.
  mapfile -t rows < <(grep -v -E '^[[:space:]]*(#|$)' "$1")
  declare -A optional=()
  for i in "${!rows[@]}"; do
    if [[ ${rows[$i]} == '? '* ]]; then
      rows[$i]=${rows[$i]#? }
      optional["${rows[$i]}"]=1
    fi
  done
  mapfile -t names < <(nm -D --defined-only "$file" | c++filt | cut -d' ' -f3- |
    grep -v -E '^(_edata|_end|__bss_start|_init|_fini)$' | sed -e 's/\[abi:[a-z0-9]*\]//g' -e 's/(.*//' |
    sort -u)
  declare -A used=()
  status=0
  for name in "${names[@]}"; do
    allowed=0
    for row in "${rows[@]}"; do
      # shellcheck disable=SC2053  # the row is a glob
      if [[ $name == $row ]]; then
        allowed=1
        used["$row"]=1
      fi
    done
    if [ $allowed = 0 ]; then echo "not in the table: $name"; status=1; fi
  done
  for row in "${rows[@]}"; do
    if [ -z "${used[$row]:-}" ] && [ -z "${optional[$row]:-}" ]; then echo "exported by nothing: $row"; status=1; fi
  done
  echo "$file: ${#names[@]} exports"
  exit $status
fi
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
