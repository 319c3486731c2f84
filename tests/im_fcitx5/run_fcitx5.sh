#!/bin/sh
# Runs an end-to-end test of the Fcitx 5 add-on against a private fcitx5 on a
# private session bus (no display). Usage:
#   run_fcitx5.sh <scratch> <addon dir> <conf dir> <client library> <test script>
# The input method's isp.ini names <client library> as its panel client;
# frontend.ini comes from the environment variable VEXA_TEST_FRONTEND_INI.
set -eu
scratch=$1 addons=$2 confs=$3 client=$4 script=$5
rm -rf "$scratch"
mkdir -p "$scratch/home/.config/fcitx5" "$scratch/home/.local/share" "$scratch/run" \
  "$scratch/panel" "$scratch/data/fcitx5/addon" "$scratch/data/fcitx5/inputmethod"
chmod 700 "$scratch/run" "$scratch/home/.config"
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_DATA_HOME="$scratch/home/.local/share" XDG_RUNTIME_DIR="$scratch/run"
export XDG_CACHE_HOME="$scratch/home/.cache" VEXA_APP_DIR="$scratch/app"
export VEXA_SCRIPTED_PANEL_DIR="$scratch/panel"
export XDG_DATA_DIRS="$scratch/data:/usr/share"
export FCITX_ADDON_DIRS="$addons:/usr/lib/x86_64-linux-gnu/fcitx5"
unset DISPLAY WAYLAND_DISPLAY
cp "$confs/addon/vexa.conf" "$scratch/data/fcitx5/addon/"
cp "$confs/inputmethod/vexa-pinyin.conf" "$scratch/data/fcitx5/inputmethod/"
etc="$scratch/app/etc/modules/im/fcitx5/vexa-pinyin"
mkdir -p "$etc"
printf '[runtime]\ntype=scripted\n[client]\nscripted=%s\n' "$client" > "$etc/isp.ini"
printf '%b' "${VEXA_TEST_FRONTEND_INI:-}" | sed "s|@CLIENT@|$client|" > "$etc/frontend.ini"
cat > "$XDG_CONFIG_HOME/fcitx5/profile" <<P
[Groups/0]
Name=Default
Default Layout=us
DefaultIM=vexa-pinyin

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[Groups/0/Items/1]
Name=vexa-pinyin
Layout=

[GroupOrder]
0=Default
P
cd "$scratch"
exec dbus-run-session -- sh -c '
  fcitx5 --disable=all --enable=dbus,dbusfrontend,keyboard,vexa > fcitx5.log 2>&1 &
  pid=$!
  gdbus wait --session --timeout 30 org.fcitx.Fcitx5
  rc=0; /usr/bin/python3 "$0" || rc=$?
  kill $pid; wait $pid 2>/dev/null || true
  [ $rc = 0 ] || tail -n 40 fcitx5.log >&2
  exit $rc' "$script"
