#!/bin/sh
# Runs an end-to-end test of the Fcitx 5 add-on against a private fcitx5 on a
# private session bus (no display). Usage:
#   run_fcitx5.sh <scratch> <addon dir> <conf dir> <client library> <test script>
# The input method's isp.ini names <client library> as its panel client;
# frontend.ini comes from the environment variable VEXA_TEST_FRONTEND_INI.
set -eu
scratch=$1 addons=$2 confs=$3 client=$4 script=$5
. "$(dirname "$0")/fcitx5_env.sh"
rm -rf "$scratch"
fcitx5_home "$scratch"
mkdir -p "$scratch/panel" "$scratch/data/fcitx5/addon" "$scratch/data/fcitx5/inputmethod"
export VEXA_APP_DIR="$scratch/app" VEXA_SCRIPTED_PANEL_DIR="$scratch/panel"
export XDG_DATA_DIRS="$scratch/data:/usr/share"
export FCITX_ADDON_DIRS="$addons:/usr/lib/x86_64-linux-gnu/fcitx5"
cp "$confs/addon/vexa.conf" "$scratch/data/fcitx5/addon/"
cp "$confs/inputmethod/vexa-pinyin.conf" "$scratch/data/fcitx5/inputmethod/"
etc="$scratch/app/etc/modules/im/fcitx5/vexa-pinyin"
mkdir -p "$etc"
printf '[runtime]\ntype=scripted\n[client]\nscripted=%s\n' "$client" > "$etc/isp.ini"
printf '%b' "${VEXA_TEST_FRONTEND_INI:-}" | sed "s|@CLIENT@|$client|" > "$etc/frontend.ini"
cd "$scratch"
fcitx5_run -- "$script"
