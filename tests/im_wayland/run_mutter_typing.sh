#!/bin/bash
# Typing "Vexa Pinyin" into a real GTK 3 application on GNOME's compositor,
# mutter --headless (one virtual monitor), through real fcitx5
# with the add-on and the panel service that the private session bus
# activates from the staged install. mutter offers no input-method protocol
# (GNOME's own input methods run inside it) and no virtual keyboard: the
# application takes Fcitx 5's D-Bus route, and keys come through mutter's
# remote-desktop interface (type_cases.py). Checks: the sentence cases
# commit, and the entry keeps the focus (a focus change would end the
# composition). With "xwayland" mutter runs Xwayland too, as GNOME sessions
# do (Fcitx 5 and the panel service see its DISPLAY): the run also checks that
# no window of the panel service was mapped on the Xwayland screen (the
# candidates are Fcitx 5's input panel there). Usage:
#   run_mutter_typing.sh <stage scratch> <scratch> [xwayland]
# The entry is tests/typing's GTK 3 entry. Fails, with the reason, where mutter
# or GTK's Fcitx 5 module is not installed or mutter cannot start.
set -u
self=$(readlink -f "$0")
here=$(dirname "$self")
staged=$(readlink -f "$1") scratch=$(readlink -m "$2") xwayland=${3:-}
entry=$(cd "$here/../typing" && pwd)/entry.py
. "$here/runner_common.sh"
needs="mutter fcitx5 dbus-run-session gdbus"
[ -n "$xwayland" ] && needs="$needs Xwayland xev xprop"
for t in $needs; do
  command -v "$t" >/dev/null || missing "$t is not installed"
done
need_gtk_module
need_stage

if [ "${2:-}" != __inner ]; then
  rm -rf "$scratch"
  # shellcheck source=../im_fcitx5/fcitx5_env.sh
  . "$here/../im_fcitx5/fcitx5_env.sh"
  fcitx5_home "$scratch"  # the private home and its fcitx5 profile
  "$query" "$immod" > "$scratch/immodules.cache" || { echo "FAIL: gtk-query-immodules-3.0"; exit 1; }
  runner_session wl-vexa
  runner_run_inner mutter "$staged" __inner "$scratch" $xwayland
fi

# ---- inner: under the private bus
scratch=$3 xwayland=${4:-}
runner_logs=(mutter.log fcitx5.log entry.log)

x11=--no-x11
[ -n "$xwayland" ] && x11=
mutter --headless --wayland $x11 --virtual-monitor 1280x800 \
  --wayland-display="$WAYLAND_DISPLAY" > "$scratch/mutter.log" 2>&1 &
pids+=($!)
runner_started $! mutter "no Wayland socket" test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
wait_for 30 "mutter's remote desktop" gdbus introspect --session --dest org.gnome.Mutter.RemoteDesktop \
  --object-path /org/gnome/Mutter/RemoteDesktop

addons=dbus,dbusfrontend,wayland,classicui,keyboard,vexa
if [ -n "$xwayland" ]; then
  wait_for 30 "mutter's X display" grep -q "Using public X11 display :" "$scratch/mutter.log"
  DISPLAY=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$scratch/mutter.log" | head -n1)
  # Its clients need the cookie mutter keeps beside its sockets.
  XAUTHORITY=$(ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -n1)
  [ -n "$XAUTHORITY" ] || fail "no Xwayland cookie of mutter's in $XDG_RUNTIME_DIR"
  export DISPLAY XAUTHORITY
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.UpdateActivationEnvironment \
    "{'DISPLAY': '$DISPLAY', 'XAUTHORITY': '$XAUTHORITY'}" > /dev/null ||
    fail "the panel service's DISPLAY"
  runner_map_logger
  addons=$addons,xcb
fi
runner_fcitx5 "$addons"

GDK_BACKEND=wayland GTK_IM_MODULE=fcitx GTK_IM_MODULE_FILE="$scratch/immodules.cache" \
  /usr/bin/python3 "$entry" --title vexa-mutter-entry --text "$scratch/entry.text" \
  --preedit "$scratch/entry.preedit" --cleared "$scratch/entry.cleared" > "$scratch/entry.log" 2>&1 &
pids+=($!)
entry_pid=$!
wait_for 30 "the entry" test -f "$scratch/entry.text"

/usr/bin/python3 "$here/type_cases.py" --via mutter --cases "$here/cases.tsv" --entry-pid "$entry_pid" \
  --text "$scratch/entry.text" --preedit "$scratch/entry.preedit" \
  --cleared "$scratch/entry.cleared" --im vexa-pinyin || fail "typing on mutter"
[ -z "$xwayland" ] || "$here/x_maps.sh" --check "$maps"
