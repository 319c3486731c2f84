#!/usr/bin/env bash
# sway_type.sh: the same as weston_type.sh, on sway headless (WLR_BACKENDS=headless, pixman; sway
# refuses to run as root, so it runs as nobody through setpriv): keys by wtype, screenshots by
# grim, {tree} prints sway's window tree (which window holds the focus), {refocus} moves the focus
# to an empty workspace and back (the application's text input is left and entered again).
# Environment:
# GTKIM=wayland puts GTK on the compositor's text-input route instead of Fcitx's D-Bus one;
# SWAY_EXTRA adds lines to sway's configuration; WTYPE_WARM is wtype's sleep before the first
# key (ms). VK_KEYS names the virtual-keyboard driver (vk_keys.c) that then types instead of
# wtype: one keyboard for the whole run, as a physical one (each wtype run brings a keyboard of
# its own, which sway answers by giving the focus anew: an input method grabs the keyboard again
# and keys typed meanwhile are lost, and a keyboard that went away leaves the seat without one).
# WTYPE_KEYS=1 with VK_KEYS: that keyboard stays, and each batch of keys still comes by a wtype
# run of its own, as from a tool or on-screen keyboard that adds a keyboard per run.
# Usage: sway_type.sh --im NAME --script FILE [--addons LIST] [--addon-dir DIR] [--data-dir DIR]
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
#                     default: a new /tmp/sway_type.XXXXXX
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
#   and preedit), {reactivate} (switch the input method away and back).
# Each case starts from an empty entry: the harness sends SIGUSR1 to entry.py, which resets the
# input context (drops any composition) and clears the entry; EXPECTED is the whole entry text
# after that case's keys. A case passes when the entry text equals EXPECTED, the preedit is empty
# and both stay so for SETTLE (0.15 s); its time is first key sent -> expected text seen (it
# includes xdotool's --key-delay between keys). A case expecting an empty entry (e.g. nihao{Escape})
# matches at once and is judged by the SETTLE re-check only.
# Prints "ok"/"FAIL" per case, then "N passed, M failed"; exit 0 only if everything passed, else 1
# with the fcitx5 log tail on stderr (also on any startup failure or a component that dies).
set -uo pipefail

SELF=$(readlink -f "$0"); HERE=$(dirname "$SELF"); NAME=sway_type.sh; WAYLAND_OPTIONS=1
# shellcheck source=type_common.sh
. "$HERE/type_common.sh"

if [ "${1:-}" != __inner ]; then APP=gtk; tc_outer "$@"; fi

# ---------------------------------------------------------------- inner: under the private bus
tc_inner_start
SWAY_PID=""
stop_compositor() { cp "$W/sway.log" "$OUT/" 2>/dev/null; stop_pid "$SWAY_PID" sway; }
take_shot() { grim "$1"; }
fail_shot() { [ -n "${WAYLAND_DISPLAY:-}" ] && take_shot "$OUT/fail.png" >/dev/null 2>&1; }
tc_home
tc_immodules wayland
tc_xvfb
SWRUN=$W/swrun; mkdir -m700 "$SWRUN"; chown 65534:65534 "$SWRUN"; chmod 711 "$W"
printf 'output HEADLESS-1 resolution 1280x800\ndefault_border none\nfocus_follows_mouse no\n%s\n' "${SWAY_EXTRA:-}" >"$W/sway.cfg"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$SWRUN" XDG_RUNTIME_DIR="$SWRUN" WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=1 \
  setpriv --reuid=65534 --regid=65534 --clear-groups sway -c "$W/sway.cfg" >"$W/sway.log" 2>&1 &
SWAY_PID=$!
COMPOSITOR_PID=$SWAY_PID  # a compositor that crashes fails the run
wait_for 15 "sway socket" sh -c "ls '$SWRUN' | grep -q '^wayland-[0-9]\$'"
WL=$SWRUN/$(ls "$SWRUN" | grep -m1 '^wayland-[0-9]$')
export WAYLAND_DISPLAY=$WL
swaymsg_() { swaymsg -s "$(ls "$SWRUN"/sway-ipc.*.sock | head -n1)" "$@"; }
XWDISP=""; XWAUTH=""
if [ "$GT_XW" = 1 ]; then  # sway's Xwayland display: ask sway to run a child that reports its DISPLAY
  wait_for 10 "sway ipc" sh -c "ls '$SWRUN'/sway-ipc.*.sock"
  swaymsg_ exec "echo \$XAUTHORITY >$SWRUN/xwauth" >/dev/null; sleep 0.3; swaymsg_ exec "echo \$DISPLAY >$SWRUN/xwdisp" >/dev/null
  wait_for 10 "sway xwayland DISPLAY" test -s "$SWRUN/xwdisp"; XWDISP=$(cat "$SWRUN/xwdisp"); XWAUTH=$(cat "$SWRUN/xwauth" 2>/dev/null)
  log "sway xwayland $XWDISP auth [$XWAUTH]"
  swaymsg_ exec "xhost +si:localuser:root >$SWRUN/xhost.log 2>&1" >/dev/null
  wait_for 10 "xhost +si:localuser:root" test -s "$SWRUN/xhost.log"; log "xhost: $(cat "$SWRUN/xhost.log")"
fi
vk_type() {  # vk_type KEY...: one batch through the run's virtual keyboard, back once typed
  local answer=""
  printf '%s\n' "$*" >&"${VK[1]}" && read -r -t 60 -u "${VK[0]}" answer && [ "$answer" = done ]
}
if [ -n "${VK_KEYS:-}" ]; then  # the run's one virtual keyboard, which also lets the entry take the focus
  coproc VK { exec "$VK_KEYS" -d "$GT_KEY_DELAY" 2>>"$W/vk_keys.log"; }
  vk_type Shift_L || die "no virtual keyboard from $VK_KEYS: $(cat "$W/vk_keys.log")"
fi
log "sway up (pid $SWAY_PID, socket $WL, xwayland ${XWDISP:-none})"
tc_activation_env "'WAYLAND_DISPLAY': '$WL', 'XDG_SESSION_TYPE': 'wayland'${XWDISP:+, 'DISPLAY': '$XWDISP'}" \
  ${GT_ACT_ENV//,/ } ${GT_PANEL_ENV//,/ } ${XWAUTH:+XAUTHORITY=$XWAUTH}
tc_wayland_fcitx5

# ---- the application
tc_wayland_app wayland "${GTKIM:-fcitx}"
wait_for 15 "app text file" test -f "$TEXT"
sleep 1.5
WID=0
focus_ok() { true; }
tc_windows_ready
tc_wayland_focused "${GTKIM:-fcitx}"
tc_switch_im

# ---- cases
send_keys() {  # through the virtual keyboard (VK_KEYS, unless WTYPE_KEYS), else by wtype
  if [ -n "${VK_KEYS:-}" ] && [ -z "${WTYPE_KEYS:-}" ]; then vk_type "$@"; return; fi
  local wa=() kk  # (wtype takes no sleep of 0)
  [ "${WTYPE_WARM:-0}" -gt 0 ] && wa=(-s "$WTYPE_WARM")
  for kk in "$@"; do wa+=(-k "$kk" -s "$GT_KEY_DELAY"); done
  wtype "${wa[@]}"; return 0
}
DRIVER_TOKENS=("{tree}" "{refocus}")
driver_special() {  # {tree} {refocus}
  case "$1" in
    refocus)  # the focus leaves the application (for an empty workspace) and comes back
      swaymsg_ workspace vexa-away >/dev/null && sleep 0.3 && swaymsg_ workspace back_and_forth >/dev/null
      sleep 0.3;;
    tree) swaymsg_ -t get_tree 2>&1 | /usr/bin/python3 -c '
import json,sys
def walk(n,d=0):
    if n.get("type") in ("con","floating_con") and (n.get("app_id") or n.get("name")) and not n.get("nodes"):
        print("   tree: %s app_id=%s name=%r rect=%s focused=%s floating=%s visible=%s"%(n["type"],n.get("app_id"),n.get("name"),[n["rect"][k] for k in ("x","y","width","height")],n.get("focused"),n["type"]=="floating_con",n.get("visible")))
    for c in n.get("nodes",[])+n.get("floating_nodes",[]): walk(c,d+1)
walk(json.load(sys.stdin))';;
    *) return 1;;
  esac
  return 0
}
tc_cases
