#!/bin/bash
# Typing "Vexa Pinyin" on KDE's compositor: a headless kwin_wayland (one
# virtual output, 1280x800) with Xwayland, as Plasma sessions run, through
# real fcitx5 with the add-on and the panel service that the private session
# bus activates from the staged install. The application is a GTK 3 entry or
# a Qt 5 line edit on Wayland (Fcitx 5's D-Bus route), or a GTK 3 entry on X11
# in KWin's Xwayland. Keys come through KWin's fake input (the key driver
# built from tests/typing/kwin_keys.c, as KDE Connect's remote keyboard sends
# them), 12 ms a key (type_cases.py). Checks: the sentence cases commit and
# the entry keeps the focus; for a Wayland application, no window of the
# panel service is mapped on the Xwayland screen (Fcitx 5's input panel shows
# the candidates); for the X11 application, the panel service's own windows
# show there. Usage:
#   run_kwin_typing.sh <stage scratch> <scratch> <kwin_keys program> gtk|qt5|x11-gtk
# Fails, with the reason, where KWin, a toolkit or the key driver is missing
# or KWin cannot start.
set -u
self=$(readlink -f "$0")
here=$(dirname "$self")
. "$here/runner_common.sh"

if [ "${2:-}" != __inner ]; then
  staged=$(readlink -f "$1") scratch=$(readlink -m "$2") keys=$3 toolkit=$4
  case $toolkit in gtk | qt5 | x11-gtk) ;; *) echo "unknown toolkit $toolkit" >&2; exit 2 ;; esac
  for t in kwin_wayland Xwayland xev xprop fcitx5 dbus-run-session gdbus; do
    command -v "$t" >/dev/null || missing "$t is not installed"
  done
  [ -n "$keys" ] && [ -x "$keys" ] ||
    missing "the key driver was not built: plasma-wayland-protocols (KWin's fake-input protocol) is not installed"
  need_gtk_module
  [ "$toolkit" != qt5 ] || need_qt5
  need_stage
  # Xwayland's sockets go there; KWin does not make the folder (an X server
  # would).
  [ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix ||
    { echo "FAIL: /tmp/.X11-unix is missing and cannot be made"; exit 1; }
  rm -rf "$scratch"
  # shellcheck source=../im_fcitx5/fcitx5_env.sh
  . "$here/../im_fcitx5/fcitx5_env.sh"
  fcitx5_home "$scratch"  # the private home and its fcitx5 profile
  "$query" "$immod" > "$scratch/immodules.cache" || { echo "FAIL: gtk-query-immodules-3.0"; exit 1; }
  # A copy of kwin_wayland without its file capability (raised resource
  # limits), which a container may refuse to grant at exec; KWin finds its
  # platform plug-in by the program's name, so the copy keeps it.
  mkdir -p "$scratch/bin"
  cp "$(command -v kwin_wayland)" "$scratch/bin/kwin_wayland" || exit 1
  runner_session wl-vexa-kwin
  export QT_ACCESSIBILITY=0
  runner_run_inner KWin "$staged" __inner "$scratch" "$keys" "$toolkit"
fi

# ---- inner: under the private bus
scratch=$3 keys=$4 toolkit=$5
runner_logs=(kwin.log fcitx5.log entry.log)

# KWin runs this once its Xwayland is up: it tells the X display.
cat > "$scratch/report_display.sh" <<EOF
#!/bin/sh
printf '%s\n' "\$DISPLAY" > "$scratch/xdisplay.tmp" && mv "$scratch/xdisplay.tmp" "$scratch/xdisplay"
EOF
chmod +x "$scratch/report_display.sh"
# The fake-input protocol is one KWin grants only to the programs a desktop
# file names: in a test session every client may use it.
env -u WAYLAND_DISPLAY PATH="$scratch/bin:$PATH" QT_QPA_PLATFORM= KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 \
  kwin_wayland --virtual --xwayland --socket "$WAYLAND_DISPLAY" --width 1280 --height 800 \
  "$scratch/report_display.sh" > "$scratch/kwin.log" 2>&1 &
pids+=($!)
kwin_up() { [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && [ -s "$scratch/xdisplay" ]; }
runner_started $! kwin_wayland "no Wayland socket or no Xwayland" kwin_up
DISPLAY=$(cat "$scratch/xdisplay")
export DISPLAY
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.UpdateActivationEnvironment "{'DISPLAY': '$DISPLAY'}" > /dev/null ||
  fail "the panel service's DISPLAY"
echo "kwin_wayland up: Wayland $WAYLAND_DISPLAY, Xwayland $DISPLAY"
runner_map_logger
runner_fcitx5 dbus,dbusfrontend,wayland,classicui,keyboard,xcb,vexa

entry_args=(--title vexa-kwin-entry --text "$scratch/entry.text" --preedit "$scratch/entry.preedit"
            --cleared "$scratch/entry.cleared")
case $toolkit in
  gtk)
    GDK_BACKEND=wayland GTK_IM_MODULE=fcitx GTK_IM_MODULE_FILE="$scratch/immodules.cache" \
      /usr/bin/python3 "$here/../typing/entry.py" "${entry_args[@]}" > "$scratch/entry.log" 2>&1 &
    ;;
  qt5)
    QT_QPA_PLATFORM=wayland QT_IM_MODULE=fcitx \
      /usr/bin/python3 "$here/../typing/qentry.py" "${entry_args[@]}" > "$scratch/entry.log" 2>&1 &
    ;;
  x11-gtk)
    env -u WAYLAND_DISPLAY GDK_BACKEND=x11 GTK_IM_MODULE=fcitx \
      GTK_IM_MODULE_FILE="$scratch/immodules.cache" \
      /usr/bin/python3 "$here/../typing/entry.py" "${entry_args[@]}" > "$scratch/entry.log" 2>&1 &
    ;;
esac
pids+=($!)
entry_pid=$!
wait_for 30 "the entry" test -f "$scratch/entry.text"

/usr/bin/python3 "$here/type_cases.py" --via kwin --kwin-keys "$keys" --cases "$here/cases.tsv" \
  --entry-pid "$entry_pid" --text "$scratch/entry.text" --preedit "$scratch/entry.preedit" \
  --cleared "$scratch/entry.cleared" --im vexa-pinyin || fail "typing on KWin ($toolkit)"
if [ "$toolkit" = x11-gtk ]; then
  # An X11 application gets the panel service's own windows, on the screen
  # it runs on.
  "$here/x_maps.sh" --check-shown "$maps"
else
  "$here/x_maps.sh" --check "$maps"
fi
