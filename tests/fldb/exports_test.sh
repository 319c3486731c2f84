#!/usr/bin/env bash
# libvexa-fldb exports its interface only. Every dynamic symbol it defines
# must be a vexa::fldb name declared in its public headers, and every class
# and function those headers export must be among the symbols.
#   exports_test.sh <libvexa-fldb.so> <include dir>
set -euo pipefail
lib=$1
include=$2/vexa/fldb

symbols=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3-)
[ -n "$symbols" ] || { echo "no exported symbols in $lib"; exit 1; }

# Names the public headers declare: identifiers in their text.
declared=$(cat "$include"/*.h | grep -oE '\b[A-Za-z_][A-Za-z0-9_]*\b' | sort -u)

fail=0
while IFS= read -r sym; do
  case "$sym" in
    "vexa::fldb::"*|"typeinfo for vexa::fldb::"*|"typeinfo name for vexa::fldb::"*|"vtable for vexa::fldb::"*) ;;
    *) echo "exported outside the interface: $sym"; fail=1; continue ;;
  esac
  # The first name after the namespace: a class or function of the headers.
  name=${sym#*vexa::fldb::}
  name=${name%%[:(<]*}
  if ! grep -qx -- "$name" <<<"$declared"; then
    echo "exported but not in a public header: $sym"
    fail=1
  fi
done <<<"$symbols"

# The other direction: what the headers mark exported is exported.
# Classes whose members are all inline (the file-system seam) have no symbol.
exported=$(grep -hoE 'VEXA_FLDB_EXPORT [^(;{]*' $(ls "$include"/*.h | grep -v '/export.h$') |
  sed -E 's/VEXA_FLDB_EXPORT (class |struct )?//; s/ +$//; s/.*[ *&]//' | sort -u)
for name in $exported; do
  if ! grep -qE -- "(^|[ :])$name(::|\(| |$)" <<<"$symbols" &&
    ! grep -qE "class VEXA_FLDB_EXPORT $name \{" "$include"/file_system.h; then
    echo "marked VEXA_FLDB_EXPORT but not exported: $name"
    fail=1
  fi
done
exit $fail
