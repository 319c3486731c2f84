#!/bin/sh
# Runs the focus-window helper's KWin test inside a headless kwin_wayland
# (one virtual output at scale 2) on a private session bus. Exit 77 when
# KWin is not installed or does not start here. Usage:
#   run_in_kwin.sh <scratch> <im_wayland_helper_test binary>
set -u
scratch=$1 test=$2
command -v kwin_wayland >/dev/null || { echo "SKIP: kwin_wayland is not installed"; exit 77; }
rm -rf "$scratch"
mkdir -p "$scratch/run" "$scratch/home" "$scratch/bin"
chmod 700 "$scratch/run"
# A copy without the file capability (raised resource limits) that a
# container may refuse to grant at exec; KWin finds its platform plug-in by
# the program's name, so the copy keeps it.
cp "$(command -v kwin_wayland)" "$scratch/bin/kwin_wayland"
export PATH="$scratch/bin:$PATH"
export XDG_RUNTIME_DIR="$scratch/run" HOME="$scratch/home" QT_QPA_PLATFORM= KWIN_SCALE=2
unset DISPLAY WAYLAND_DISPLAY
exec dbus-run-session -- sh -c '
  kwin_wayland --virtual --socket vexa-kwin \
    --width 1280 --height 800 --scale "$KWIN_SCALE" > "$XDG_RUNTIME_DIR/../kwin.log" 2>&1 &
  kwin=$!
  n=0
  while [ ! -S "$XDG_RUNTIME_DIR/vexa-kwin" ]; do
    if ! kill -0 $kwin 2>/dev/null || [ $n -ge 300 ]; then
      echo "SKIP: kwin_wayland did not start here:"; tail -n 5 "$XDG_RUNTIME_DIR/../kwin.log"
      kill $kwin 2>/dev/null; exit 77
    fi
    n=$((n + 1)); sleep 0.1
  done
  WAYLAND_DISPLAY=vexa-kwin VEXA_TEST_KWIN_SCALE=$KWIN_SCALE "$0" \
    --gtest_filter="WaylandHelperKwin.*"
  rc=$?
  kill $kwin; wait $kwin 2>/dev/null
  exit $rc' "$test"
