#!/bin/sh
# Runs an end-to-end test of the whole Fcitx 4 path: a staged install of the
# build (DESTDIR), a private session bus whose service folder holds the staged
# activation file (the test never starts the panel service itself), a private
# Fcitx 4 from the root scripts/setup.sh unpacks, with our module, and a
# driver script. Usage:
#   run_fcitx4_service.sh <scratch> <build dir> <Fcitx 4 root> <test script> [args...]
# Inside the script: FCITX4_PID is Fcitx 4's process, FCITX4_SERVICE its bus
# name, VEXA_TEST_SCRATCH the scratch folder. VEXA_E2E_OWN_PINYIN=1 also
# enables Fcitx 4's own pinyin (the benchmark's side-by-side anchor);
# VEXA_E2E_HELD_SERVICE=1 holds the panel service's start until the script
# writes a line to <scratch>/start-gate; VEXA_E2E_FCITX5=1 also runs a private
# fcitx5 with the add-on on the same bus (FCITX5_PID), so that both front-ends
# reach one panel service.
set -eu
scratch=$1 build=$2 root=$3 script=$4; shift 4
. "$(dirname "$0")/../common/stage_install.sh"
rm -rf "$scratch"
mkdir -p "$scratch/home/.local/share"
stage_install "$scratch" "$build"
if [ "${VEXA_E2E_HELD_SERVICE:-0}" = 1 ]; then
  # The panel service starts only once the test writes a line to start-gate.
  svc="$scratch/services/com.vexa.panel.service"
  exec_line=$(sed -n 's/^Exec=//p' "$svc")
  mkfifo "$scratch/start-gate"
  printf '#!/bin/sh\nread go < %s\nexec %s\n' "$scratch/start-gate" "$exec_line" \
    > "$scratch/held-service.sh"
  chmod 755 "$scratch/held-service.sh"
  printf '[D-BUS Service]\nName=com.vexa.panel\nExec=%s\n' "$scratch/held-service.sh" > "$svc"
fi
f4lib="$stage$(cache VEXA_FCITX4_ADDON_DIR)"
f4data="$stage$(cache VEXA_FCITX4_DATA_DIR)"
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_DATA_HOME="$scratch/home/.local/share" XDG_RUNTIME_DIR="$scratch/run"
export XDG_CACHE_HOME="$scratch/home/.cache" VEXA_APP_DIR="$app" XDG_DATA_DIRS=/usr/share
export QT_QPA_PLATFORM=offscreen FCITXDIR="$root/usr"
export LD_LIBRARY_PATH="$app/lib/x86_64-linux-gnu:$root/usr/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export VEXA_TEST_SCRATCH="$scratch" FCITX4_SERVICE=org.fcitx.Fcitx-0
export VEXA_TEST_SERVICE_FILE="$scratch/services/com.vexa.panel.service"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# Fcitx 4 looks for modules and their descriptions in its own root and in
# $XDG_CONFIG_HOME/fcitx only.
c="$XDG_CONFIG_HOME/fcitx"
mkdir -p "$c/lib" "$c/addon" "$c/inputmethod"
mkdir -p "$XDG_CONFIG_HOME" && chmod 700 "$XDG_CONFIG_HOME"
ln -s "$f4lib/libvexa-fcitx4.so" "$c/lib/"
ln -s "$f4data/addon/fcitx-vexa.conf" "$c/addon/"
ln -s "$f4data/inputmethod/vexa.conf" "$c/inputmethod/"
own=""
[ "${VEXA_E2E_OWN_PINYIN:-0}" = 1 ] && own=,pinyin:True
printf '[Profile]\nEnabledIMList=fcitx-keyboard-us:True,vexa:True%s\nIMName=vexa\n' "$own" > "$c/profile"
fcitx5_start=:
if [ "${VEXA_E2E_FCITX5:-0}" = 1 ]; then
  . "$(dirname "$0")/../im_fcitx5/fcitx5_env.sh"
  fcitx5_home "$scratch"
  mkdir -p "$scratch/data/fcitx5"
  ln -s "$stage$(cache VEXA_FCITX5_DATA_DIR)/addon" "$scratch/data/fcitx5/addon"
  ln -s "$stage$(cache VEXA_FCITX5_DATA_DIR)/inputmethod" "$scratch/data/fcitx5/inputmethod"
  export FCITX5_DATA_DIRS="$scratch/data:/usr/share"
  export FCITX_ADDON_DIRS="$stage$(cache VEXA_FCITX5_ADDON_DIR):/usr/lib/x86_64-linux-gnu/fcitx5"
  # The staged add-on finds the staged libraries through its own RUNPATH.
  fcitx5_start='env -u LD_LIBRARY_PATH XDG_DATA_DIRS="$FCITX5_DATA_DIRS" fcitx5 \
    --disable=all --enable=dbus,dbusfrontend,keyboard,vexa > fcitx5.log 2>&1 &
    export FCITX5_PID=$!
    gdbus wait --session --timeout 30 org.fcitx.Fcitx5'
fi
export FCITX5_START="$fcitx5_start"
cd "$scratch"
exec dbus-run-session --config-file="$scratch/bus.conf" -- sh -c '
  "$FCITXDIR/bin/fcitx" -D -s 0 \
    --disable fcitx-x11,fcitx-xim,fcitx-xkb,fcitx-xkbdbus,fcitx-vk,fcitx-remote > fcitx4.log 2>&1 &
  export FCITX4_PID=$!
  gdbus wait --session --timeout 30 "$FCITX4_SERVICE"
  eval "$FCITX5_START"
  rc=0; /usr/bin/python3 "$@" || rc=$?
  if [ -n "${FCITX5_PID:-}" ]; then
    kill $FCITX5_PID; wait $FCITX5_PID 2>/dev/null || true
    [ $rc = 0 ] || tail -n 40 fcitx5.log >&2
  fi
  if kill -0 $FCITX4_PID 2>/dev/null; then
    timeout 20 gdbus call --session -d "$FCITX4_SERVICE" -o /inputmethod \
      -m org.fcitx.Fcitx.InputMethod.Exit > /dev/null 2>&1 || kill $FCITX4_PID 2>/dev/null || true
  fi
  wait $FCITX4_PID 2>/dev/null || true
  [ $rc = 0 ] || tail -n 60 fcitx4.log >&2
  exit $rc' sh "$script" "$@"
