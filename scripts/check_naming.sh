#!/usr/bin/env bash
# Checks the naming rule of our own code (docs/development.md, "Names"; the
# rule itself is .clang-tidy) with clang-tidy's readability-identifier-naming,
# on the .cc files and headers directly inside the folders below (not their
# subfolders: a subfolder is listed on its own). Fails on any finding.
#
# The folders listed declare only names of our own, so the whole rule applies.
# Public headers (<library>/include/) are not checked: their names are what
# other code and plug-ins use, and several are given by published interfaces.
# A folder joins the list once it passes.
#
# Needs a configured and built tree (compile_commands.json, and the headers
# generated at build time).
# Usage: scripts/check_naming.sh [-j N] [build dir]   (default: build)
set -euo pipefail

folders=(
  platform/hosts/vexa-engine-service
  platform/hosts/vexa-hotkey-service
  platform/hosts/vexa-panel-service
  platform/plugins/engine_fake
  platform/plugins/kbstatus
  platform/plugins/keystroke_simulator
  platform/plugins/multi_monitor
  platform/plugins/prediction
  platform/trace
  platform/utility/src
  platform/utility/src/thrift
  src/engine/src/event_log
  src/engine/src/service_core
  src/fldb/src
  src/fldb/tools
  src/panel/src/client_dbus
  src/panel/src/client_gdbus
  src/panel/src/client_qdbus
  src/panel/src/client_sdbus
  src/remote/src
  src/uinput
  src/window_layout/src
  tests/window_layout
)

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
jobs=${VEXA_JOBS:-$(nproc)}
build=build
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=${2:?"-j needs a number"}; shift ;;
    -j*) jobs=${1#-j} ;;
    -*) echo "usage: scripts/check_naming.sh [-j N] [build dir]" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
case $jobs in
  '' | *[!0-9]* | 0) echo "check_naming: not a job count: $jobs" >&2; exit 2 ;;
esac

tidy=${CLANG_TIDY:-clang-tidy}
if ! command -v "$tidy" > /dev/null; then
  echo "check_naming: $tidy not found: install the Debian package clang-tidy (scripts/setup.sh --tests does)" >&2
  exit 2
fi
db=$build/compile_commands.json
if [ ! -f "$db" ]; then
  echo "check_naming: $db missing: configure and build $build first" >&2
  exit 2
fi

specs=()
for d in "${folders[@]}"; do specs+=(":(glob)$d/*.cc"); done
mapfile -t files < <(git ls-files -- "${specs[@]}")
if [ "${#files[@]}" -eq 0 ]; then
  echo "check_naming: no .cc file in the listed folders" >&2
  exit 2
fi
# A file the build does not compile would be checked with guessed flags.
for f in "${files[@]}"; do
  if ! grep -qF "\"file\": \"$top/$f\"" "$db"; then
    echo "check_naming: $f is not in $db" >&2
    exit 2
  fi
done

header_filter="^$top/($(IFS='|'; echo "${folders[*]}"))/[^/]*\$"

echo "check_naming: ${#files[@]} files in ${#folders[@]} folders"
rc=0
printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -n 4 "$tidy" -p "$build" --quiet --header-filter="$header_filter" \
    --extra-arg=-Wno-unknown-warning-option 2> >(grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2) ||
  rc=$?
if [ "$rc" -ne 0 ]; then
  echo "check_naming: names above break the rule in docs/development.md (\"Names\")" >&2
  exit 1
fi
echo "check_naming: clean"
