# shellcheck shell=bash
# type_common.sh: what the typing drivers (x11_type.sh, weston_type.sh, sway_type.sh) share,
# sourced by each with SELF (the driver), HERE (its folder) and NAME (its file name, for messages
# and folder names) set. WAYLAND_OPTIONS=1 takes --xwayland, --weston-args and --panel-env too.
#
# Outer part: tc_outer "$@", that is tc_options "$@", tc_prepare (checks, output and work folders,
# the private bus's configuration, the settings the inner part gets as GT_*), tc_run_inner (the
# driver run again under the private bus; sets rc) and tc_exit.
# Inner part: tc_inner_start, the set-up steps (tc_home, tc_immodules, tc_xvfb,
# tc_activation_env, tc_fcitx5_up, tc_windows_ready, tc_switch_im), then tc_cases.
# A driver redefines, after sourcing, what it does its own way: send_keys NAMES... (default
# xdotool), take_shot FILE (default entry.py --shot), fail_shot (a screenshot when it fails),
# stop_compositor, focus_ok, driver_special TOKEN (its own tokens, listed in DRIVER_TOKENS;
# 1 for a token that is not its own). READS_TEXT=0 judges the cases by screenshots alone;
# LEAVE_CASES=1 honours "#@ leave APP: REASON" lines.

# shellcheck source=../common/stage_install.sh
. "$HERE/../common/stage_install.sh"  # bus_conf

# ---------------------------------------------------------------- outer part
tc_unknown() { echo "$NAME: unknown argument $1 (see --help)" >&2; exit 2; }
tc_wayland_only() { [ "${WAYLAND_OPTIONS:-0}" = 1 ] || tc_unknown "$1"; }
tc_options() {  # the driver sets APP's default first
  IM=""; ADDONS=""; ADDON_DIR=""; DATA_DIR=""; SCRIPT=""; OUT=""
  KEY_DELAY=12; CASE_TIMEOUT=5; KEEP=0; SERVICE_DIR=""; CAND_SEARCH="--name '^Fcitx5 Input Window$'"; TWO=0; ACT_ENV=""; FRONTEND_INI=""
  XW=0; WESTON_ARGS=""; PANEL_ENV=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --im) IM=$2; shift 2;; --addons) ADDONS=$2; shift 2;;
      --addon-dir) ADDON_DIR=$(readlink -f "$2"); shift 2;; --data-dir) DATA_DIR=$(readlink -f "$2"); shift 2;;
      --script) SCRIPT=$(readlink -f "$2"); shift 2;;
      --out) OUT=$2; shift 2;; --key-delay) KEY_DELAY=$2; shift 2;;
      --case-timeout) CASE_TIMEOUT=$2; shift 2;; --keep) KEEP=1; shift;;
      --service-dir) SERVICE_DIR=$(readlink -f "$2"); shift 2;; --cand-search) CAND_SEARCH=$2; shift 2;;
      --two) TWO=1; shift;; --app) APP=$2; shift 2;; --frontend-ini) FRONTEND_INI=$(readlink -f "$2"); shift 2;; --act-env) ACT_ENV=$2; shift 2;;
      --xwayland) tc_wayland_only "$1"; XW=1; shift;;
      --weston-args) tc_wayland_only "$1"; WESTON_ARGS=$2; shift 2;;
      --panel-env) tc_wayland_only "$1"; PANEL_ENV=$2; shift 2;;
      -h|--help) sed -n '2,/^set -uo/p' "$SELF" | sed '$d; s/^# \{0,1\}//'; exit 0;;
      *) tc_unknown "$1";;
    esac
  done
}
tc_prepare() {
  [ -n "$IM" ] || { echo "$NAME: --im is required" >&2; exit 2; }
  [ -n "$SCRIPT" ] && [ -r "$SCRIPT" ] || { echo "$NAME: --script FILE is required and readable" >&2; exit 2; }
  local t
  for t in Xvfb xdotool fcitx5 dbus-run-session gdbus /usr/bin/python3; do
    command -v "$t" >/dev/null || { echo "$NAME: missing $t" >&2; exit 2; }
  done
  if [ -z "$OUT" ]; then OUT=$(mktemp -d "/tmp/${NAME%.sh}.XXXXXX"); else mkdir -p "$OUT"; OUT=$(readlink -f "$OUT"); fi
  W=$(tc_work_folder)
  if [ "$KEEP" = 1 ]; then echo "work folder: $W"; else trap 'rm -rf "$W"' EXIT; fi
  # Private session bus without the system's service directories: nothing is auto-activated
  # (not the stock fcitx5, not at-spi), so every process in the run is one this script started
  # (or --service-dir's).
  bus_conf "$W" "$SERVICE_DIR" >"$W/bus.conf"
  export GT_IM=$IM GT_ADDONS=$ADDONS GT_ADDON_DIR=$ADDON_DIR GT_DATA_DIR=$DATA_DIR GT_APP=$APP
  export GT_FRONTEND_INI=$FRONTEND_INI GT_SERVICE_DIR=$SERVICE_DIR GT_CAND_SEARCH=$CAND_SEARCH GT_TWO=$TWO GT_ACT_ENV=$ACT_ENV
  export GT_SCRIPT=$SCRIPT GT_OUT=$OUT GT_W=$W GT_KEY_DELAY=$KEY_DELAY GT_CASE_TIMEOUT=$CASE_TIMEOUT
  [ "${WAYLAND_OPTIONS:-0}" != 1 ] || export GT_XW=$XW GT_WESTON_ARGS=$WESTON_ARGS GT_PANEL_ENV=$PANEL_ENV
}
tc_work_folder() { mktemp -d "/tmp/${NAME%.sh}_w.XXXXXX"; }
tc_run_inner() {
  # dbus-daemon's own chatter goes to dbus.log; the inner part writes to our stdout/stderr (fd 3/4).
  dbus-run-session --config-file="$W/bus.conf" -- bash "$SELF" __inner 3>&1 4>&2 >"$W/dbus.log" 2>&1 &
  local drs=$!
  # a TERM/INT to this script is passed to the inner part, whose EXIT trap stops what it started
  trap 'kill -TERM "$(cat "$W/inner.pid" 2>/dev/null)" 2>/dev/null' INT TERM
  while :; do wait "$drs"; rc=$?; kill -0 "$drs" 2>/dev/null || break; done
  trap - INT TERM
  cp "$W/dbus.log" "$OUT/dbus.log" 2>/dev/null
}
tc_exit() {
  if [ "$rc" = 127 ] || [ "$rc" = 126 ]; then echo "$NAME: dbus-run-session failed:" >&2; cat "$W/dbus.log" >&2; fi
  exit "$rc"
}
tc_outer() { tc_options "$@"; tc_prepare; tc_run_inner; tc_exit; }  # the outer part, run once

# ---------------------------------------------------------------- inner part: under the private bus
tc_inner_start() {
  exec 1>&3 2>&4 3>&- 4>&-
  echo $$ >"$GT_W/inner.pid"
  W=$GT_W; OUT=$GT_OUT; IM=$GT_IM
  SETTLE=0.15; POLL=0.03
  # The set-up waits below only guard against a hang: a busy machine may need
  # several times what a quiet one does (VEXA_TYPING_WAIT_SCALE).
  WAIT_SCALE=${VEXA_TYPING_WAIT_SCALE:-4}
  FCITX_LOG=$W/fcitx5.log; ENTRY_LOG=$W/entry.log; XVFB_LOG=$W/xvfb.log
  TEXT=$W/entry.text; PREEDIT=$W/entry.preedit; CLEARED=$W/entry.cleared
  TITLE="gtk_type_entry_$$"
  XVFB_PID=""; FCITX_PID=""; ENTRY_PID=""; ENTRY2_PID=""; WID=""; WID2=""
  TEXT2=$W/entry2.text; PREEDIT2=$W/entry2.preedit; CLEARED2=$W/entry2.cleared; TITLE2="gtk_type_entry2_$$"
  T_START=$(now_us)
  trap cleanup EXIT
  trap 'exit 130' INT; trap 'exit 143' TERM
}

now_us() { local t=${EPOCHREALTIME/[.,]/}; echo "$t"; }
secs() { local d=$(( $(now_us) - $1 )); printf '%d.%03d' $((d / 1000000)) $((d % 1000000 / 1000)); }
log() { echo "[$(secs "$T_START")s] $*"; }

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
stop_pid() {  # stop_pid PID NAME: TERM, wait up to 3 s, then KILL
  local pid=$1 i
  [ -n "$pid" ] || return 0
  alive "$pid" || { wait "$pid" 2>/dev/null; return 0; }
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 100); do alive "$pid" || break; sleep 0.03; done
  alive "$pid" && { echo "$NAME: $2 ($pid) ignored TERM, killing" >&2; kill -KILL "$pid" 2>/dev/null; }
  wait "$pid" 2>/dev/null
  return 0
}
stop_compositor() { :; }
cleanup() {
  local i f
  [ -z "$FCITX_PID" ] || kill -CONT "$FCITX_PID" 2>/dev/null  # after {pausefcitx}
  stop_pid "$ENTRY_PID" entry.py
  stop_pid "$ENTRY2_PID" entry2.py
  if alive "$FCITX_PID"; then  # Controller1.Exit quits cleanly (SIGTERM makes fcitx5 log a backtrace)
    timeout 3 gdbus call --session --dest org.fcitx.Fcitx5 --object-path /controller \
      --method org.fcitx.Fcitx.Controller1.Exit >/dev/null 2>&1
    for i in $(seq 100); do alive "$FCITX_PID" || break; sleep 0.03; done
  fi
  stop_pid "$FCITX_PID" fcitx5
  stop_compositor
  stop_pid "$XVFB_PID" Xvfb
  for f in "$FCITX_LOG" "$ENTRY_LOG" "$XVFB_LOG" "$W/entry2.log"; do [ -f "$f" ] && cp "$f" "$OUT/"; done
  return 0
}

fail_shot() { :; }
die() {  # DIE_RC: the exit status (default 1)
  echo "$NAME: FAIL: $*" >&2
  fail_shot
  if [ -s "$FCITX_LOG" ]; then echo "--- fcitx5 log (tail)" >&2; tail -n 30 "$FCITX_LOG" >&2; fi
  if [ -s "$ENTRY_LOG" ]; then echo "--- entry.py log (tail)" >&2; tail -n 10 "$ENTRY_LOG" >&2; fi
  if [ -s "$XVFB_LOG" ] && ! alive "$XVFB_PID"; then echo "--- Xvfb log (tail)" >&2; tail -n 10 "$XVFB_LOG" >&2; fi
  exit "${DIE_RC:-1}"
}
check_alive() {
  alive "$XVFB_PID" || die "Xvfb exited"
  # The compositor first: its clients end with it.
  [ -z "${COMPOSITOR_PID:-}" ] || alive "$COMPOSITOR_PID" || die "the compositor exited"
  [ -z "$FCITX_PID" ] || alive "$FCITX_PID" || die "fcitx5 exited"
  [ -z "$ENTRY_PID" ] || alive "$ENTRY_PID" || die "entry.py exited"
  [ -z "$ENTRY2_PID" ] || alive "$ENTRY2_PID" || die "entry2.py exited"
}
# poll_until TIMEOUT_S CMD...: run CMD (quietly) until it succeeds; 1 after TIMEOUT_S seconds
poll_until() {
  local limit=$(( $(now_us) + ${1%.*} * 1000000 )); shift
  until "$@" >/dev/null 2>&1; do
    check_alive
    [ "$(now_us)" -lt "$limit" ] || return 1
    sleep "$POLL"
  done
}
wait_for() {  # wait_for TIMEOUT_S DESC CMD...: poll_until or die
  local t=$(( $1 * WAIT_SCALE )) d=$2; shift 2
  poll_until "$t" "$@" || die "timeout ${t}s waiting for $d"
}
ctl() { timeout 3 gdbus call --session --dest org.fcitx.Fcitx5 --object-path /controller --method "org.fcitx.Fcitx.Controller1.$1" "${@:2}"; }
ic_focused() { [[ $(ctl DebugInfo) == *focus:1* ]]; }  # Fcitx 5 has a focused input context

tc_home() {  # private HOME/XDG folders and the fcitx5 profile/config
  export HOME=$W/home XDG_CONFIG_HOME=$W/config XDG_DATA_HOME=$W/data XDG_CACHE_HOME=$W/cache
  export XDG_RUNTIME_DIR=$W/run XDG_DATA_DIRS=${GT_DATA_DIR:+$GT_DATA_DIR:}/usr/share
  SYS_ADDON_DIR=$(dirname "$(ls /usr/lib/*/fcitx5/libxcb.so 2>/dev/null | head -n1)")
  export FCITX_ADDON_DIRS=${GT_ADDON_DIR:+$GT_ADDON_DIR:}$SYS_ADDON_DIR
  export LANG=C.UTF-8 LC_ALL=C.UTF-8
  # GTK on X11 only, no accessibility bus, no dconf (both would be D-Bus activations)
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
  unset WAYLAND_DISPLAY DISPLAY GTK_IM_MODULE QT_IM_MODULE XMODIFIERS
  mkdir -p "$HOME" "$XDG_CONFIG_HOME/fcitx5" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"; mkdir -m 0700 "$XDG_RUNTIME_DIR"
  cat >"$XDG_CONFIG_HOME/fcitx5/profile" <<P
[Groups/0]
Name=Default
Default Layout=us
DefaultIM=$IM

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[Groups/0/Items/1]
Name=$IM
Layout=

[GroupOrder]
0=Default
P
  if [ -n "$GT_FRONTEND_INI" ]; then  # the user's own frontend.ini of the vexa add-on
    mkdir -p "$HOME/.config/vexa/module/im/fcitx5/$IM"; cp "$GT_FRONTEND_INI" "$HOME/.config/vexa/module/im/fcitx5/$IM/frontend.ini"
  fi
  # No "input method information" popup (it uses the same X window as the candidate list).
  cat >"$XDG_CONFIG_HOME/fcitx5/config" <<C
[Behavior]
ShowInputMethodInformation=False
showInputMethodInformationWhenFocusIn=False
ShowFirstInputMethodInformation=False
C
}

# tc_immodules [wayland]: a GTK immodules cache that maps GTK_IM_MODULE=fcitx to Fcitx 5's module
# only (a machine that also has Fcitx 4's fcitx-frontend-gtk3 would otherwise load its
# im-fcitx.so for "fcitx"); with "wayland" GTK's own Wayland module too
tc_immodules() {
  local immod query
  immod=$(ls /usr/lib/*/gtk-3.0/3.0.0/immodules/im-fcitx5.so 2>/dev/null | head -n1)
  [ -n "$immod" ] || die "im-fcitx5.so not found (apt-get install fcitx5-frontend-gtk3)"
  query=$(ls /usr/lib/*/libgtk-3-0/gtk-query-immodules-3.0 2>/dev/null | head -n1)
  [ -n "$query" ] || die "gtk-query-immodules-3.0 not found"
  "$query" "$immod" ${1:+"$(dirname "$immod")/im-$1.so"} >"$W/immodules.cache" || die "gtk-query-immodules-3.0 failed"
}

tc_xvfb() {  # Xvfb on a free display (-displayfd: the server picks a free number and writes it when ready)
  : >"$W/displayno"
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset 5>"$W/displayno" >"$XVFB_LOG" 2>&1 &
  XVFB_PID=$!
  wait_for 10 "Xvfb display number" grep -q '[0-9]' "$W/displayno"
  export DISPLAY=:$(tr -dc 0-9 <"$W/displayno")
  wait_for 10 "X server $DISPLAY" xdotool getdisplaygeometry
  log "Xvfb up on $DISPLAY (pid $XVFB_PID)"
}

# tc_activation_env DISPLAYS [VAR=VALUE...]: the private bus activates services (--service-dir):
# give them the display entries DISPLAYS ("'DISPLAY': ':1', ..."), the private HOME/XDG folders
# and the VAR=VALUE pairs
tc_activation_env() {
  local env="$1, 'HOME': '$HOME', 'XDG_CONFIG_HOME': '$XDG_CONFIG_HOME', 'XDG_DATA_HOME': '$XDG_DATA_HOME', 'XDG_CACHE_HOME': '$XDG_CACHE_HOME', 'XDG_RUNTIME_DIR': '$XDG_RUNTIME_DIR', 'XDG_DATA_DIRS': '$XDG_DATA_DIRS', 'LANG': 'C.UTF-8', 'LC_ALL': 'C.UTF-8'" kv
  shift
  for kv in "$@"; do env="$env, '${kv%%=*}': '${kv#*=}'"; done
  [ -z "$GT_SERVICE_DIR" ] || timeout 3 gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.UpdateActivationEnvironment "{$env}" >/dev/null || die "UpdateActivationEnvironment failed"
}

tc_fcitx5_up() {  # fcitx5 (FCITX_PID, its addons ENABLE) on the bus and answering
  wait_for 20 "org.fcitx.Fcitx5 on the session bus" gdbus wait --session --timeout 1 org.fcitx.Fcitx5
  # the name is owned while addons still load; a controller call answers once the event loop runs
  wait_for 20 "fcitx5 controller" ctl CurrentInputMethod
  log "fcitx5 up (pid $FCITX_PID, addons ${ENABLE:-})"
}

focus_ok() { xdotool windowfocus "$WID" && [ "$(xdotool getwindowfocus)" = "$WID" ]; }
tc_windows_ready() {  # the second window with --two, the entry's text file, the keyboard focus on WID
  WID2=""
  if [ "$GT_TWO" = 1 ]; then
    GTK_IM_MODULE=fcitx GTK_IM_MODULE_FILE="$W/immodules.cache" /usr/bin/python3 "$HERE/entry.py" --y 400 \
      --title "$TITLE2" --text "$TEXT2" --preedit "$PREEDIT2" --cleared "$CLEARED2" >"$W/entry2.log" 2>&1 &
    ENTRY2_PID=$!
    wait_for 15 "window '$TITLE2' mapped" xdotool search --onlyvisible --name "^${TITLE2}\$"
    WID2=$(xdotool search --onlyvisible --name "^${TITLE2}\$" | head -n1)
    wait_for 5 "entry2 text file" test -f "$TEXT2"
  fi
  wait_for 5 "entry text file" test -f "$TEXT"
  wait_for 5 "keyboard focus on the window" focus_ok
}

set_im() { ctl SetCurrentIM "$IM" >/dev/null && [ "$(ctl CurrentInputMethod)" = "('$IM',)" ]; }
tc_switch_im() {  # switch the focused input context (of both windows with --two) to the IM
  grep -q "Group Item $IM in group .* is not valid" "$FCITX_LOG" &&
    die "fcitx5 has no input method '$IM' (its addon not in --addons, or its .conf not found)"
  wait_for 10 "current input method '$IM' (is the IM's addon in --addons and its .conf found?)" set_im
  if [ -n "$WID2" ]; then
    xdotool windowfocus "$WID2"; sleep 0.4; wait_for 10 "current input method '$IM' in window 2" set_im
    xdotool windowfocus "$WID"; sleep 0.4; wait_for 10 "current input method '$IM' back in window 1" set_im
  fi
  log "current input method: $IM"
}

# ---- the Wayland drivers
# what runs inside the compositor sees WAYLAND_DISPLAY and (with --xwayland) Xwayland's DISPLAY
# (XWDISP), never Xvfb
inwl() { if [ -n "$XWDISP" ]; then exec env DISPLAY="$XWDISP" XDG_SESSION_TYPE=wayland "$@"; else exec env -u DISPLAY XDG_SESSION_TYPE=wayland "$@"; fi; }  # only ever called with &
tc_wayland_fcitx5() {  # fcitx5 with the Wayland front-end (WESTON_IM: the one weston launched)
  if [ -n "${WESTON_IM:-}" ]; then
    wait_for 10 "weston-launched fcitx5 pid" test -s "$W/fcitx.pid"; FCITX_PID=$(cat "$W/fcitx.pid")
  else
    ENABLE=dbus,dbusfrontend,${FWL_ADDONS:-wayland},${NOCLASSIC:+x}classicui,keyboard${XWDISP:+,xcb}${GT_ADDONS:+,$GT_ADDONS}
    ENABLE=${ENABLE//,xclassicui/}
    inwl ${FCITX_WLDEBUG:+WAYLAND_DEBUG=1} fcitx5 --disable=all --enable="$ENABLE" >"$FCITX_LOG" 2>&1 &
    FCITX_PID=$!
  fi
  tc_fcitx5_up
}
# tc_wayland_app GDK_BACKEND GTK_IM_MODULE: the Qt 5 line edit (--app qt5) or the GTK 3 entry
# inside the compositor
tc_wayland_app() {
  if [ "$GT_APP" = qt5 ]; then
    inwl QT_IM_MODULE=fcitx QT_QPA_PLATFORM=wayland QT_ACCESSIBILITY=0 /usr/bin/python3 "$HERE/qentry.py" \
      --title "$TITLE" --text "$TEXT" --preedit "$PREEDIT" --cleared "$CLEARED" >"$ENTRY_LOG" 2>&1 &
  else
    inwl GDK_BACKEND="$1" GTK_IM_MODULE="$2" GTK_IM_MODULE_FILE="$W/immodules.cache" /usr/bin/python3 "$HERE/entry.py" \
      --title "$TITLE" --text "$TEXT" --preedit "$PREEDIT" --cleared "$CLEARED" >"$ENTRY_LOG" 2>&1 &
  fi
  ENTRY_PID=$!
}
# tc_wayland_focused GTK_IM_MODULE: Fcitx 5's module of the toolkit loaded in the application
# (none with GTK's own modules), then a focused input context in Fcitx 5
tc_wayland_focused() {
  if [ "$GT_APP" = qt5 ]; then
    wait_for 5 "Fcitx 5 Qt module loaded in qentry.py" grep -q libfcitx5platforminputcontextplugin.so "/proc/$ENTRY_PID/maps"
  elif [ "$1" = fcitx ]; then
    wait_for 15 "Fcitx 5 GTK module (im-fcitx5.so) loaded in entry.py" grep -q im-fcitx5.so "/proc/$ENTRY_PID/maps"
  fi
  wait_for 10 "a focused input context in fcitx5" ic_focused
  log "window $WID focused, entry.py pid $ENTRY_PID"
}

# ---- cases
to_xdotool_keys() {  # KEYS string -> one xdotool key name per line
  local s=$1 c name
  while [ -n "$s" ]; do
    c=${s:0:1}
    if [ "$c" = "{" ] && [[ $s == *"}"* ]]; then
      name=${s:1}; name=${name%%\}*}; s=${s:$((${#name}+2))}
      echo "$name"; continue
    fi
    s=${s:1}
    case "$c" in
      [a-zA-Z0-9]) echo "$c";; " ") echo space;; ",") echo comma;; ".") echo period;;
      ";") echo semicolon;; "'") echo apostrophe;; "/") echo slash;; "-") echo minus;;
      "=") echo equal;; "[") echo bracketleft;; "]") echo bracketright;; "\\") echo backslash;;
      "\`") echo grave;; "!") echo exclam;; "?") echo question;; ":") echo colon;;
      '"') echo quotedbl;; "(") echo parenleft;; ")") echo parenright;; "<") echo less;;
      ">") echo greater;; "_") echo underscore;; "~") echo asciitilde;;
      *) echo "$NAME: no key name for '$c' (use {keysym})" >&2; return 1;;
    esac
  done
}
# xdotool presses the modifier a key symbol needs before the key itself: its "Control_R" is
# Control_L held around Control_R, a chord rather than the tap a keyboard makes. A lone
# modifier key therefore goes by its keycode on the display (read once, xmodmap).
declare -A MODIFIER_CODES=()
modifier_code() {  # NAME -> REPLY: its keycode, or NAME itself when it is no modifier key
  REPLY=$1
  case "$1" in Shift_L|Shift_R|Control_L|Control_R|Alt_L|Alt_R|Super_L|Super_R) ;; *) return;; esac
  if [ ${#MODIFIER_CODES[@]} = 0 ]; then
    local code name
    while read -r code name; do MODIFIER_CODES[$name]=$code; done < <(xmodmap -pke | awk '$4 ~ /^(Shift|Control|Alt|Super)_[LR]$/ && !seen[$4]++ {print $2, $4}')
  fi
  REPLY=${MODIFIER_CODES[$1]:-$1}
}
send_keys() {  # send_keys NAME...: one batch
  local names=() k
  for k in "$@"; do modifier_code "$k"; names+=("$REPLY"); done
  xdotool key --delay "$GT_KEY_DELAY" "${names[@]}"; return 0
}
NCLEAR=0
clear_entry() {
  NCLEAR=$((NCLEAR + 1))
  kill -USR1 "$ENTRY_PID"
  wait_for 5 "entry cleared" grep -qx "$NCLEAR" "$CLEARED"
  if [ -n "$ENTRY2_PID" ]; then kill -USR1 "$ENTRY2_PID"; wait_for 5 "entry2 cleared" grep -qx "$NCLEAR" "$CLEARED2"; fi
  if [ -n "$WID2" ] && [ "$(xdotool getwindowfocus)" != "$WID" ]; then xdotool windowfocus "$WID"; sleep 0.2; fi
}
panel_pid() {  # the vexa-panel-service this run's bus activated: its environment names this run's private XDG_RUNTIME_DIR
  local d
  for d in /proc/[0-9]*; do
    case "$(readlink "$d/exe" 2>/dev/null)" in */vexa-panel-service) ;; *) continue;; esac
    tr '\0' '\n' <"$d/environ" 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" && echo "${d#/proc/}"
  done | head -n1
}
cand() { eval "xdotool search --onlyvisible $GT_CAND_SEARCH"; }
take_shot() { /usr/bin/python3 "$HERE/entry.py" --shot "$1"; }  # take_shot FILE: the screen as PNG
READS_TEXT=1
do_shot() {  # do_shot NAME: wait for a preedit and a candidate window, save OUT/NAME.png and the window geometry
  local name=$1 why=""
  if [ "$READS_TEXT" = 1 ]; then
    poll_until 3 sh -c "test -s '$PREEDIT' || test -s '$PREEDIT2'" || why="no preedit"
    poll_until 3 cand || why="${why:+$why, }no candidate window"
  fi
  sleep 0.4
  take_shot "$OUT/$name.png" >>"$ENTRY_LOG" 2>&1 || why="${why:+$why, }screenshot failed"
  local geo="" c; for c in $(cand); do geo="$geo [$(xdotool getwindowname "$c" 2>/dev/null)|$(xdotool getwindowgeometry "$c" | sed -n 's/.*Position: \([0-9,]*\).*/\1/p; s/.*Geometry: \([0-9x]*\).*/\1/p' | paste -sd' ')]"; done
  printf '   shot %s: preedit [%s]%s cand windows:%s %s\n' "$OUT/$name.png" "$(cat "$PREEDIT")" "$( [ -n "$WID2" ] && echo " preedit2 [$(cat "$PREEDIT2")]")" "${geo:- none}" "${why:+($why)}"
}
DRIVER_TOKENS=()
driver_special() { return 1; }
special() {  # special TOKEN
  driver_special "$1" && return 0
  case "$1" in
    shot:*) do_shot "${1#shot:}";;
    focus:1) xdotool windowfocus "$WID"; poll_until 3 sh -c "[ \"\$(xdotool getwindowfocus)\" = $WID ]"; sleep 0.2;;
    focus:2) xdotool windowfocus "$WID2"; poll_until 3 sh -c "[ \"\$(xdotool getwindowfocus)\" = $WID2 ]"; sleep 0.2;;
    sleep:*) sleep "${1#sleep:}";;
    killpanel) local pp; pp=$(panel_pid); if [ -n "$pp" ]; then echo "   killing panel service pid $pp (KILL)"; kill -KILL "$pp"; else echo "   no panel service on the bus"; fi; sleep 0.3;;
    panelpid) local pp; pp=$(panel_pid); echo "   panel service pid: $pp qpa: $(grep -o 'libq[a-z-]*\.so' "/proc/$pp/maps" 2>/dev/null | sort -u | grep -E 'wayland|xcb' | paste -sd,) env: $(tr '\0' '\n' <"/proc/$pp/environ" 2>/dev/null | grep -E '^(DISPLAY|WAYLAND_DISPLAY|QT_QPA_PLATFORM|XDG_SESSION_TYPE)=' | paste -sd' ')";;
    pausefcitx) kill -STOP "$FCITX_PID";;
    resumefcitx) kill -CONT "$FCITX_PID";;
    reactivate) ctl SetCurrentIM keyboard-us >/dev/null; sleep 0.3; ctl SetCurrentIM "$IM" >/dev/null; sleep 0.5; echo "   re-activated: $(ctl CurrentInputMethod)";;
    state) printf '   state: text [%s] preedit [%s]%s\n' "$(cat "$TEXT")" "$(cat "$PREEDIT")" "$( [ -n "$WID2" ] && echo " text2 [$(cat "$TEXT2")] preedit2 [$(cat "$PREEDIT2")]")";;
    *) return 1;;
  esac
}
type_keys() {  # type_keys KEYS  (tokens {shot:NAME} {focus:N} {sleep:S} {killpanel} {state} ... run between key batches)
  local s=$1 part tok names; local -a k
  while [ -n "$s" ]; do
    # find the first special token by hand (bash regex has no lazy match)
    part=$s; tok=""
    local best=${#s} t idx
    for t in "{shot:" "{focus:" "{sleep:" "{killpanel}" "{panelpid}" "{state}" "{reactivate}" "{pausefcitx}" "{resumefcitx}" "${DRIVER_TOKENS[@]}"; do
      idx=${s%%"$t"*}; if [ "$idx" != "$s" ] && [ ${#idx} -lt $best ]; then best=${#idx}; fi
    done
    part=${s:0:$best}; s=${s:$best}
    if [ -n "$part" ]; then
      names=$(to_xdotool_keys "$part") || return 1
      if [ -n "$names" ]; then mapfile -t k <<<"$names"; send_keys "${k[@]}" || return 1; fi
    fi
    if [ -n "$s" ]; then
      tok=${s:1}; tok=${tok%%\}*}; s=${s:$((${#tok}+2))}
      special "$tok"
    fi
  done
}
state_is() {  # EXPECTED, or EXPECTED1||EXPECTED2 with --two
  local w1=$1 w2=""
  if [[ $1 == *"||"* ]]; then w1=${1%%||*}; w2=${1#*||}; fi
  [ "$(cat "$TEXT")" = "$w1" ] && [ ! -s "$PREEDIT" ] || return 1
  [ -z "$WID2" ] || { [ "$(cat "$TEXT2")" = "$w2" ] && [ ! -s "$PREEDIT2" ]; }
}

LEAVE_CASES=0
tc_cases() {  # the cases of GT_SCRIPT, their summary; exits 0 only if every case passed
  local PASS=0 FAIL=0 LEFT=0 TIMES=() LEAVE="" N=0 REPEAT=1 run line keys want t0 res took why got pre left
  printf 'case\tresult\tseconds\tkeys\texpected\tgot\n' >"$OUT/results.tsv"
  while IFS= read -r -u 6 line || [ -n "$line" ]; do
    line=${line%$'\r'}
    if [ "$LEAVE_CASES" = 1 ] && [[ $line == "#@ leave $GT_APP: "* ]]; then LEAVE=${line#"#@ leave $GT_APP: "}; continue; fi
    if [[ $line == "#@ repeat "* ]]; then REPEAT=${line#"#@ repeat "}; continue; fi
    case "$line" in ''|'#'*) continue;; esac
    N=$((N+1))
    if [ -n "$LEAVE" ]; then  # not run with this application, and said so
      printf 'LEFT  case %d with %s, not run: %s\n' "$N" "$GT_APP" "$LEAVE"
      printf '%s\tleft\t\t%s\t\t%s\n' "$N" "${line%%$'\t'*}" "$LEAVE" >>"$OUT/results.tsv"
      LEFT=$((LEFT+1)); LEAVE=""; continue
    fi
    if [[ $line != *$'\t'* ]]; then
      echo "FAIL  script line $N has no TAB: $line"; FAIL=$((FAIL+1)); continue
    fi
    keys=${line%%$'\t'*}; want=${line#*$'\t'}
    for ((run = 1; run <= REPEAT; run++)); do
      check_alive
      [ "$READS_TEXT" = 0 ] || clear_entry
      t0=$(now_us); res=FAIL; took=""; why=""
      if ! type_keys "$keys"; then why=" (keys not typed)"; elif [ "$READS_TEXT" = 0 ]; then
        res=ok; took=$(secs "$t0"); want="(judged by the screenshots)"
      else
        if poll_until "$GT_CASE_TIMEOUT" state_is "$want"; then
          took=$(secs "$t0")
          sleep "$SETTLE"; state_is "$want" && res=ok  # still so a moment later: no late extra commit
        fi
      fi
      [ -n "$took" ] || took=$(secs "$t0")
      got=$(cat "$TEXT"); pre=$(cat "$PREEDIT")
      [ -z "$WID2" ] || { got="$got||$(cat "$TEXT2")"; pre="$pre||$(cat "$PREEDIT2")"; }
      if [ $res = ok ]; then
        PASS=$((PASS+1)); TIMES+=("$took")
        printf 'ok    %-22s -> %s  (%ss)\n' "$keys" "$want" "$took"
      else
        FAIL=$((FAIL+1))
        printf 'FAIL  %-22s -> want [%s] got [%s] preedit [%s]  (%ss)%s\n' "$keys" "$want" "$got" "$pre" "$took" "$why"
      fi
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$N" "$res" "$took" "$keys" "$want" "$got" >>"$OUT/results.tsv"
    done
  done 6<"$GT_SCRIPT"
  if [ ${#TIMES[@]} -gt 0 ]; then
    printf '%s\n' "${TIMES[@]}" | sort -n | awk '{a[NR]=$1; s+=$1} END{printf "case time (first key -> expected text), %d passed cases: min %.3fs median %.3fs max %.3fs mean %.3fs\n", NR, a[1], a[int((NR+1)/2)], a[NR], s/NR}'
  fi
  check_alive  # nothing died after the last case either
  log "cases done"
  log "done"
  left=""; [ "$LEFT" = 0 ] || left=", $LEFT left out with $GT_APP (see LEFT above)"
  echo "$PASS passed, $FAIL failed$left"
  if [ "$FAIL" -gt 0 ]; then
    echo "--- fcitx5 log (tail)" >&2; tail -n 30 "$FCITX_LOG" >&2
    exit 1
  fi
  exit 0
}
