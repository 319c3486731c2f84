#!/bin/sh
# Runs a test of the Fcitx 4 module inside a real Fcitx 4 from the private
# root, on a private session bus, with the scripted panel client in place of
# the panel service (no staged install). Usage:
#   run_fcitx4.sh <scratch> <Fcitx 4 root> <module dir> <conf dir> <client library> <script> [preload]
# frontend.ini comes from VEXA_TEST_FRONTEND_INI (@CLIENT@ names the client
# library); [preload] is the sanitizer runtime of a sanitizer build, which
# Fcitx 4 (not instrumented) must load first to host the module.
set -eu
scratch=$1 root=$2 modules=$3 confs=$4 client=$5 script=$6 preload=${7:-}
rm -rf "$scratch"
mkdir -p "$scratch/home/.local/share" "$scratch/run" "$scratch/panel"
chmod 700 "$scratch/run"
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_DATA_HOME="$scratch/home/.local/share" XDG_RUNTIME_DIR="$scratch/run"
export XDG_CACHE_HOME="$scratch/home/.cache" VEXA_APP_DIR="$scratch/app" XDG_DATA_DIRS=/usr/share
export VEXA_SCRIPTED_PANEL_DIR="$scratch/panel" FCITXDIR="$root/usr"
export LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export VEXA_TEST_SCRATCH="$scratch" FCITX4_SERVICE=org.fcitx.Fcitx-0
# Fcitx 4's own leaks are not ours to report.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0:abort_on_error=1"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
c="$XDG_CONFIG_HOME/fcitx"
mkdir -p "$c/lib" "$c/addon" "$c/inputmethod"
chmod 700 "$XDG_CONFIG_HOME"
ln -s "$modules/libvexa-fcitx4.so" "$c/lib/"
ln -s "$confs/addon/fcitx-vexa.conf" "$c/addon/"
ln -s "$confs/inputmethod/vexa.conf" "$c/inputmethod/"
printf '[Profile]\nEnabledIMList=fcitx-keyboard-us:True,vexa:True\nIMName=vexa\n' > "$c/profile"
etc="$VEXA_APP_DIR/etc/modules/im/fcitx4/vexa"
mkdir -p "$etc"
printf '[runtime]\ntype=scripted\n[client]\nscripted=%s\n' "$client" > "$etc/isp.ini"
printf '%b' "${VEXA_TEST_FRONTEND_INI:-}" | sed "s|@CLIENT@|$client|" > "$etc/frontend.ini"
export F4_PRELOAD="$preload"
cd "$scratch"
exec dbus-run-session -- sh -c '
  LD_PRELOAD="$F4_PRELOAD" "$FCITXDIR/bin/fcitx" -D -s 0 \
    --disable fcitx-x11,fcitx-xim,fcitx-xkb,fcitx-xkbdbus,fcitx-vk,fcitx-remote > fcitx4.log 2>&1 &
  export FCITX4_PID=$!
  gdbus wait --session --timeout 60 "$FCITX4_SERVICE"
  rc=0; /usr/bin/python3 "$0" || rc=$?
  if kill -0 $FCITX4_PID 2>/dev/null; then
    timeout 20 gdbus call --session -d "$FCITX4_SERVICE" -o /inputmethod \
      -m org.fcitx.Fcitx.InputMethod.Exit > /dev/null 2>&1 || kill $FCITX4_PID 2>/dev/null || true
  fi
  wait $FCITX4_PID 2>/dev/null || true
  [ $rc = 0 ] || tail -n 60 fcitx4.log >&2
  exit $rc' "$script"
