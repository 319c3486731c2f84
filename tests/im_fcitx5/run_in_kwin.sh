#!/bin/sh
# Runs a test binary inside a headless kwin_wayland (one virtual output of
# the given scale) on a private session bus, where KWin also serves its own
# kglobalaccel. Fails, saying why, when KWin is not installed or does not
# start here. Usage:
#   run_in_kwin.sh <scratch> <test binary> [gtest filter [scale [key driver]]]
# The filter defaults to the focus-window helper's KWin tests, the scale to
# 2. With a fifth argument the test finds the key driver of KWin's fake
# input (tests/typing/kwin_keys.c) in VEXA_TEST_KWIN_KEYS; an empty one
# means it was not built.
set -u
scratch=$1 test=$2 filter=${3:-WaylandHelperKwin.*} scale=${4:-2}
command -v kwin_wayland >/dev/null ||
  { echo "FAIL: kwin_wayland is not installed (scripts/setup.sh --tests installs kwin-wayland)"; exit 1; }
if [ $# -ge 5 ]; then
  [ -n "$5" ] && [ -x "$5" ] || {
    echo "FAIL: the key driver was not built: plasma-wayland-protocols (KWin's fake-input protocol) or libxkbcommon-dev is not installed"
    exit 1
  }
  export VEXA_TEST_KWIN_KEYS="$5"
fi
rm -rf "$scratch"
mkdir -p "$scratch/run" "$scratch/home" "$scratch/bin"
chmod 700 "$scratch/run"
# A copy without the file capability (raised resource limits) that a
# container may refuse to grant at exec; KWin finds its platform plug-in by
# the program's name, so the copy keeps it.
cp "$(command -v kwin_wayland)" "$scratch/bin/kwin_wayland"
export PATH="$scratch/bin:$PATH"
export XDG_RUNTIME_DIR="$scratch/run" HOME="$scratch/home" QT_QPA_PLATFORM= KWIN_SCALE="$scale"
export GTEST_FILTER="$filter"
# The fake-input protocol is one KWin grants only to the programs a desktop
# file names: in a test session every client may use it.
export KWIN_WAYLAND_NO_PERMISSION_CHECKS=1
unset DISPLAY WAYLAND_DISPLAY
exec dbus-run-session -- sh -c '
  kwin_wayland --virtual --socket vexa-kwin \
    --width 1280 --height 800 --scale "$KWIN_SCALE" > "$XDG_RUNTIME_DIR/../kwin.log" 2>&1 &
  kwin=$!
  n=0
  while [ ! -S "$XDG_RUNTIME_DIR/vexa-kwin" ]; do
    if ! kill -0 $kwin 2>/dev/null || [ $n -ge 300 ]; then
      echo "FAIL: kwin_wayland did not start here:"; tail -n 5 "$XDG_RUNTIME_DIR/../kwin.log"
      kill $kwin 2>/dev/null; exit 1
    fi
    n=$((n + 1)); sleep 0.1
  done
  # KWin serves kglobalaccel once it has started: a test that presses
  # shortcuts waits for it.
  if [ -n "${VEXA_TEST_KWIN_KEYS:-}" ] &&
     ! gdbus wait --session --timeout 60 org.kde.kglobalaccel; then
    echo "FAIL: KWin never served org.kde.kglobalaccel:"; tail -n 5 "$XDG_RUNTIME_DIR/../kwin.log"
    kill $kwin; exit 1
  fi
  WAYLAND_DISPLAY=vexa-kwin VEXA_TEST_KWIN_SCALE=$KWIN_SCALE "$0"
  rc=$?
  kill $kwin; wait $kwin 2>/dev/null
  exit $rc' "$test"
