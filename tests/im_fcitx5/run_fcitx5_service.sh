#!/bin/sh
# Runs an end-to-end test of the whole Fcitx 5 path: a staged install of the
# build (DESTDIR), a private session bus whose service folder holds the staged
# activation file (the test never starts the panel service itself), a private
# fcitx5 with the add-on, and a driver script. The panel service's windows
# are offscreen, or on the X display VEXA_TEST_X_DISPLAY names, where the
# add-on's monitor module finds its monitors too. Usage:
#   run_fcitx5_service.sh <scratch> <build dir> <test script> [args...]
set -eu
scratch=$1 build=$2 script=$3; shift 3
. "$(dirname "$0")/fcitx5_env.sh"
rm -rf "$scratch"
fcitx5_home "$scratch"
. "$(dirname "$0")/../common/stage_install.sh"
stage_install "$scratch" "$build"
addons="$stage$(cache VEXA_FCITX5_ADDON_DIR)"
fdata="$stage$(cache VEXA_FCITX5_DATA_DIR)"
mkdir -p "$scratch/data/fcitx5"
ln -s "$fdata/addon" "$scratch/data/fcitx5/addon"
ln -s "$fdata/inputmethod" "$scratch/data/fcitx5/inputmethod"
export VEXA_APP_DIR="$app"
export XDG_DATA_DIRS="$scratch/data:/usr/share" QT_QPA_PLATFORM=offscreen
if [ -n "${VEXA_TEST_X_DISPLAY:-}" ]; then
  export DISPLAY="$VEXA_TEST_X_DISPLAY" QT_QPA_PLATFORM=xcb
fi
# VEXA_E2E_SESSION=wayland: a Wayland session whose D-Bus activation has no
# DISPLAY yet (the bus daemon, and so what it starts, has none) while Fcitx 5
# knows Xwayland's, here the X display VEXA_TEST_X_DISPLAY names.
if [ "${VEXA_E2E_SESSION:-}" = wayland ]; then
  export VEXA_E2E_FCITX5_DISPLAY="$VEXA_TEST_X_DISPLAY"
  unset QT_QPA_PLATFORM DISPLAY
  export XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=vexa-test-no-compositor
fi
export FCITX_ADDON_DIRS="$addons:/usr/lib/x86_64-linux-gnu/fcitx5"
# No LD_LIBRARY_PATH: the staged add-on and service find the staged libraries
# through their own relative RUNPATH.
unset LD_LIBRARY_PATH
export VEXA_TEST_SERVICE_FILE="$scratch/services/com.vexa.panel.service"
# A test that holds the identity key's sync (slow_disk.cc) has its gate before
# Fcitx 5 starts, whenever the add-on comes to make the key.
if [ -n "${VEXA_TEST_FSYNC_GATE:-}" ]; then mkfifo "$VEXA_TEST_FSYNC_GATE"; fi
cd "$scratch"
fcitx5_run --config-file="$scratch/bus.conf" -- "$script" "$@"
