#!/usr/bin/env bash
# weston_type.sh: the same as x11_type.sh, in weston 10 nested in Xvfb (x11 backend, pixman,
# desktop shell): xdotool types into weston's window and screenshots show weston's screen. The
# application is a GTK 3 entry (entry.py) or a Qt 5 line edit (qentry.py, --app qt5) on Wayland,
# or a GTK 3 entry on X11 in weston's Xwayland (--app x11-gtk, with --xwayland), or weston's own
# text-input client weston-editor (--app weston-editor: with WESTON_IM=1; its text cannot be read,
# so its cases are judged by screenshots, see {shotuntil:NAME}). --xwayland
# starts Xwayland; --panel-env K=V,... adds to the panel service's activation environment.
# Environment: WESTON_IM=1 lets weston launch fcitx5 as its input method (weston.ini
# [input-method]), the only way weston lets Fcitx 5 bind the input-panel protocol;
# FWL_ADDONS names Fcitx 5's Wayland add-ons (default: wayland).#
# Usage: weston_type.sh --im NAME --script FILE [--addons LIST] [--addon-dir DIR] [--data-dir DIR]
#                    [--out DIR] [--key-delay MS] [--case-timeout S] [--keep]
#   --im NAME         input method to switch the entry's input context to (profile default + SetCurrentIM)
#   --addons LIST     extra fcitx5 addons, comma separated (always on: dbus,dbusfrontend,xcb,xim,
#                     classicui,keyboard). Fcitx 5 pinyin: --addons pinyin,punctuation
#   --addon-dir DIR   put DIR before the system addon .so dir (FCITX_ADDON_DIRS)
#   --data-dir DIR    put DIR before /usr/share (XDG_DATA_DIRS; DIR/fcitx5/{addon,inputmethod}/*.conf)
#   --script FILE     cases, one per line: KEYS<TAB>EXPECTED ('#' lines and blank lines skipped).
#                     KEYS: letters, digits, common punctuation, {name} for any X keysym or xdotool
#                     chord ({space} {Return} {Escape} {BackSpace} {Tab} {Page_Down} {ctrl+a} ...).
#   --out DIR         output folder (fcitx5.log, entry.log, xvfb.log, dbus.log, results.tsv);
#                     default: a new /tmp/weston_type.XXXXXX
#   --key-delay MS    xdotool delay between keys (default 12)
#   --case-timeout S  per-case wait for the expected text, whole seconds (default 5)
#   --keep            keep the private HOME/XDG work folder (printed)
#   --service-dir DIR D-Bus service folder of a staged install (e.g. STAGE/share/dbus-1/services): the
#                     private bus activates services from it, with DISPLAY, HOME and the XDG folders of
#                     the run in their environment (--act-env adds VAR=VALUE pairs, comma separated)
#   --cand-search ARGS xdotool search arguments that find the input method's own candidate window
#                     (default: fcitx5's classic UI window)
#   --two             a second GTK entry window; {focus:1} / {focus:2} move focus between them, and
#                     EXPECTED may be "TEXT1||TEXT2"
#   --frontend-ini F  copy F over the staged front-end settings (e.g. ShowSoftKeyboard=false)
#   Tokens inside KEYS, run between key batches: {shot:NAME} (screenshot OUT/NAME.png), {focus:N},
#   {sleep:S}, {killpanel} (SIGKILL the activated panel service), {panelpid}, {state} (print text
#   and preedit), {reactivate} (switch the input method away and back), {shotuntil:NAME} (screenshot
#   OUT/NAME.png again and again, 10 s at most, until the program that the environment variable
#   SHOT_UNTIL names, given NAME and OUT, succeeds).
# Each case starts from an empty entry: the harness sends SIGUSR1 to entry.py, which resets the
# input context (drops any composition) and clears the entry; EXPECTED is the whole entry text
# after that case's keys. A case passes when the entry text equals EXPECTED, the preedit is empty
# and both stay so for SETTLE (0.15 s); its time is first key sent -> expected text seen (it
# includes xdotool's --key-delay between keys). A case expecting an empty entry (e.g. nihao{Escape})
# matches at once and is judged by the SETTLE re-check only.
# Prints "ok"/"FAIL" per case, then "N passed, M failed"; exit 0 only if everything passed, else 1
# with the fcitx5 log tail on stderr (also on any startup failure or a component that dies).
set -uo pipefail

SELF=$(readlink -f "$0"); HERE=$(dirname "$SELF"); NAME=weston_type.sh; WAYLAND_OPTIONS=1
# shellcheck source=type_common.sh
. "$HERE/type_common.sh"

if [ "${1:-}" != __inner ]; then APP=gtk; tc_outer "$@"; fi

# ---------------------------------------------------------------- inner: under the private bus
tc_inner_start
WESTON_PID=""
stop_compositor() {
  cp "$W/weston.log" "$W/weston.out" "$OUT/" 2>/dev/null; stop_pid "$WESTON_PID" weston; cp "$W/weston.log" "$W/weston.out" "$OUT/" 2>/dev/null
}
fail_shot() { [ -n "${XDISP:-}" ] && DISPLAY=$XDISP take_shot "$OUT/fail.png" >/dev/null 2>&1; }
tc_home
tc_immodules
tc_xvfb
XDISP=$DISPLAY
WL=wl-vexa-$$
WARGS="--backend=x11-backend.so --use-pixman --width=1200 --height=760 --socket=$WL --shell=desktop-shell.so --log=$W/weston.log"
[ "$GT_XW" = 1 ] && WARGS="$WARGS --xwayland"
ENABLE=dbus,dbusfrontend,${FWL_ADDONS:-wayland},classicui,keyboard${GT_ADDONS:+,$GT_ADDONS}
if [ -n "${WESTON_IM:-}" ]; then  # weston launches fcitx5 as its input method (zwp_input_method_v1 + input panel)
  [ "$GT_XW" = 1 ] && ENABLE=$ENABLE,xcb
  cat >"$W/fcitx-wrap.sh" <<WR
#!/bin/sh
echo \$\$ >"$W/fcitx.pid"
unset DISPLAY
[ -f "$W/xwdisp" ] && export DISPLAY=\$(cat "$W/xwdisp")
export XDG_SESSION_TYPE=wayland
exec fcitx5 --disable=all --enable="$ENABLE" >>"$FCITX_LOG" 2>&1
WR
  chmod +x "$W/fcitx-wrap.sh"
  printf '[input-method]\npath=%s\n' "$W/fcitx-wrap.sh" >"$W/weston.ini"
  WARGS="$WARGS --config=$W/weston.ini"
fi
weston $WARGS $GT_WESTON_ARGS >"$W/weston.out" 2>&1 &
WESTON_PID=$!
wait_for 15 "weston socket $WL" test -S "$XDG_RUNTIME_DIR/$WL"
wait_for 10 "weston X window id in weston.log" grep -q 'x11 output .*window id' "$W/weston.log"
WWIN=$(sed -n 's/.*x11 output .*window id \([0-9]*\).*/\1/p' "$W/weston.log" | head -n1)
export WAYLAND_DISPLAY=$WL
XWDISP=""
if [ "$GT_XW" = 1 ]; then
  wait_for 10 "xwayland display in weston log" grep -q 'xserver listening on display' "$W/weston.log"
  XWDISP=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$W/weston.log" | head -n1)
fi
log "weston up (pid $WESTON_PID, socket $WL, X window $WWIN, xwayland ${XWDISP:-none})"
act_display="${XWDISP:+, 'DISPLAY': '$XWDISP'}"
# VEXA_TEST_LATE_DISPLAY=1: as a desktop that hands Xwayland's DISPLAY to D-Bus
# activation only after Fcitx 5 has loaded (and made its choice to start the
# panel service at load, which its first turn makes: a second's margin).
[ "${VEXA_TEST_LATE_DISPLAY:-0}" = 1 ] && act_display=""
tc_activation_env "'WAYLAND_DISPLAY': '$WL', 'XDG_SESSION_TYPE': 'wayland'$act_display" \
  ${GT_ACT_ENV//,/ } ${GT_PANEL_ENV//,/ }
tc_wayland_fcitx5
if [ "${VEXA_TEST_LATE_DISPLAY:-0}" = 1 ] && [ -n "$XWDISP" ]; then
  sleep 1
  timeout 3 gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.UpdateActivationEnvironment "{'DISPLAY': '$XWDISP'}" >/dev/null ||
    die "UpdateActivationEnvironment failed"
  log "DISPLAY $XWDISP handed to D-Bus activation after Fcitx 5 loaded"
fi

# ---- the application
if [ "$GT_APP" = weston-editor ]; then
  inwl weston-editor >"$ENTRY_LOG" 2>&1 &
  ENTRY_PID=$!
  # weston-editor enables its text input when its entry is clicked: the click
  # goes where a screenshot shows the editor's white page (its upper half
  # holds the entry). weston's X11 output learns where the pointer is only
  # when the pointer enters its window (motions move it by their difference):
  # its window was mapped under the pointer, which it may not have seen, and
  # then a click lands off by the pointer's start (at first on the panel's
  # terminal launcher, whose window then covers the editor). So the pointer
  # leaves weston's window (Xvfb's screen is larger) and comes back.
  editor_click() {
    local at
    take_shot "$W/editor.png" || return 1
    at=$(/usr/bin/python3 "$HERE/editor_spot.py" "$W/editor.png") || return 1
    xdotool mousemove $at click 1
    poll_until 2 ic_focused
  }
  xdotool windowfocus "$WWIN"
  xdotool mousemove 1250 790; sleep 0.1; xdotool mousemove 600 400
  wait_for 20 "weston-editor's entry focused by a click" editor_click
  : >"$TEXT"; : >"$PREEDIT"
  READS_TEXT=0  # (its text and preedit cannot be read)
elif [ "$GT_APP" = x11-gtk ]; then
  tc_wayland_app x11 fcitx
else
  tc_wayland_app wayland fcitx
fi
wait_for 15 "app text file" test -f "$TEXT"
sleep 1.5
WID=$WWIN
tc_windows_ready
if [ "$GT_APP" = weston-editor ]; then
  tc_wayland_focused none  # (it has no Fcitx 5 module)
else
  tc_wayland_focused fcitx
fi
tc_switch_im

# ---- cases
DRIVER_TOKENS=("{shotuntil:")
shot_until() {  # shot_until NAME: screenshots until $SHOT_UNTIL NAME OUT succeeds (10 s at most)
  local name=$1 limit=$(( $(now_us) + 10000000 ))
  while :; do
    take_shot "$OUT/$name.png" >>"$ENTRY_LOG" 2>&1
    if "$SHOT_UNTIL" "$name" "$OUT" >"$W/shot_until.out" 2>&1; then
      printf '   shot %s: %s\n' "$OUT/$name.png" "$(tail -n1 "$W/shot_until.out")"; return 0
    fi
    [ "$(now_us)" -lt "$limit" ] || break
    sleep 0.2
  done
  printf '   shot %s, never as wanted: %s\n' "$OUT/$name.png" "$(tail -n1 "$W/shot_until.out")"
}
driver_special() {  # {shotuntil:NAME}
  case "$1" in
    shotuntil:*) shot_until "${1#shotuntil:}";;
    *) return 1;;
  esac
  return 0
}
tc_cases
