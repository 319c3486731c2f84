#!/usr/bin/env bash
# x11_type.sh: type into a real GTK 3 entry through a real Fcitx 5 on Xvfb (keys by
# xdotool, that is XTEST), check what the entry gets, and screenshot the screen on request.#
# Usage: x11_type.sh --im NAME --script FILE [--addons LIST] [--addon-dir DIR] [--data-dir DIR]
#                    [--out DIR] [--key-delay MS] [--case-timeout S] [--keep]
#   --im NAME         input method to switch the entry's input context to (profile default + SetCurrentIM)
#   --addons LIST     extra fcitx5 addons, comma separated (always on: dbus,dbusfrontend,xcb,xim,
#                     classicui,keyboard). Fcitx 5 pinyin: --addons pinyin,punctuation
#   --addon-dir DIR   put DIR before the system addon .so dir (FCITX_ADDON_DIRS)
#   --data-dir DIR    put DIR before /usr/share (XDG_DATA_DIRS; DIR/fcitx5/{addon,inputmethod}/*.conf)
#   --script FILE     cases, one per line: KEYS<TAB>EXPECTED ('#' lines and blank lines skipped).
#                     A line "#@ leave APP: REASON" leaves the next case out with --app APP: it is
#                     not run, and a LEFT line prints the case and REASON.
#                     KEYS: letters, digits, common punctuation, {name} for any X keysym or xdotool
#                     chord ({space} {Return} {Escape} {BackSpace} {Tab} {Page_Down} {ctrl+a} ...).
#   --out DIR         output folder (fcitx5.log, entry.log, xvfb.log, dbus.log, results.tsv);
#                     default: a new /tmp/x11_type.XXXXXX
#   --key-delay MS    xdotool delay between keys (default 12)
#   --case-timeout S  per-case wait for the expected text, whole seconds (default 5)
#   --keep            keep the private HOME/XDG work folder (printed)
#   --service-dir DIR D-Bus service folder of a staged install (e.g. STAGE/share/dbus-1/services): the
#                     private bus activates services from it, with DISPLAY, HOME and the XDG folders of
#                     the run in their environment (--act-env adds VAR=VALUE pairs, separated by spaces)
#   --cand-search ARGS xdotool search arguments that find the input method's own candidate window
#                     (default: fcitx5's classic UI window)
#   --app APP         the application: gtk3 (entry.py, the default) or qt5 (qentry.py, a Qt 5 line edit)
#   --two             a second GTK entry window; {focus:1} / {focus:2} move focus between them, and
#                     EXPECTED may be "TEXT1||TEXT2"
#   --frontend-ini F  copy F over the staged front-end settings (e.g. ShowSoftKeyboard=false)
#   Tokens inside KEYS, run between key batches: {shot:NAME} (screenshot OUT/NAME.png), {focus:N},
#   {sleep:S}, {killpanel} (SIGKILL the activated panel service), {panelpid}, {state} (print text
#   and preedit), {reactivate} (switch the input method away and back), {preedit:TEXT} (wait until the
#   preedit, blanks and apostrophes left out, is TEXT), {clear} (the application resets its input
#   context and clears its text, behind the keys before it: a new WM_WINDOW_ROLE of its window
#   reaches it among their X events; not with --two).
# Each case starts from an empty entry: the harness sends SIGUSR1 to entry.py, which resets the
# input context (drops any composition) and clears the entry; EXPECTED is the whole entry text
# after that case's keys. A case passes when the entry text equals EXPECTED, the preedit is empty
# and both stay so for SETTLE (0.15 s); its time is first key sent -> expected text seen (it
# includes xdotool's --key-delay between keys). A case expecting an empty entry (e.g. nihao{Escape})
# matches at once and is judged by the SETTLE re-check only.
# Prints "ok"/"FAIL" per case, then "N passed, M failed"; exit 0 only if everything passed, else 1
# with the fcitx5 log tail on stderr (also on any startup failure or a component that dies).
set -uo pipefail

SELF=$(readlink -f "$0"); HERE=$(dirname "$SELF")

if [ "${1:-}" != __inner ]; then
  IM=""; ADDONS=""; ADDON_DIR=""; DATA_DIR=""; SCRIPT=""; OUT=""
  KEY_DELAY=12; CASE_TIMEOUT=5; KEEP=0; APP=gtk3; SERVICE_DIR=""; CAND_SEARCH="--name '^Fcitx5 Input Window$'"; TWO=0; ACT_ENV=""; FRONTEND_INI=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --im) IM=$2; shift 2;; --addons) ADDONS=$2; shift 2;;
      --addon-dir) ADDON_DIR=$(readlink -f "$2"); shift 2;; --data-dir) DATA_DIR=$(readlink -f "$2"); shift 2;;
      --script) SCRIPT=$(readlink -f "$2"); shift 2;;
      --out) OUT=$2; shift 2;; --key-delay) KEY_DELAY=$2; shift 2;;
      --case-timeout) CASE_TIMEOUT=$2; shift 2;; --keep) KEEP=1; shift;;
      --service-dir) SERVICE_DIR=$(readlink -f "$2"); shift 2;; --cand-search) CAND_SEARCH=$2; shift 2;;
      --two) TWO=1; shift;; --app) APP=$2; shift 2;; --frontend-ini) FRONTEND_INI=$(readlink -f "$2"); shift 2;; --act-env) ACT_ENV=$2; shift 2;;
      -h|--help) sed -n '2,/^set -uo/p' "$SELF" | sed '$d; s/^# \{0,1\}//'; exit 0;;
      *) echo "x11_type.sh: unknown argument $1 (see --help)" >&2; exit 2;;
    esac
  done
  [ -n "$IM" ] || { echo "x11_type.sh: --im is required" >&2; exit 2; }
  [ -n "$SCRIPT" ] && [ -r "$SCRIPT" ] || { echo "x11_type.sh: --script FILE is required and readable" >&2; exit 2; }
  for t in Xvfb xdotool fcitx5 dbus-run-session gdbus /usr/bin/python3; do
    command -v "$t" >/dev/null || { echo "x11_type.sh: missing $t" >&2; exit 2; }
  done
  if [ -z "$OUT" ]; then OUT=$(mktemp -d /tmp/x11_type.XXXXXX); else mkdir -p "$OUT"; OUT=$(readlink -f "$OUT"); fi
  W=$(mktemp -d /tmp/x11_type_w.XXXXXX)
  if [ "$KEEP" = 1 ]; then echo "work folder: $W"; else trap 'rm -rf "$W"' EXIT; fi
  # Private session bus without service directories: nothing is auto-activated (not the stock
  # fcitx5, not at-spi), so every process in the run is one this script started.
  cat >"$W/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$W</listen>
  <auth>EXTERNAL</auth>
  ${SERVICE_DIR:+<servicedir>$SERVICE_DIR</servicedir>}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  export GT_IM=$IM GT_ADDONS=$ADDONS GT_ADDON_DIR=$ADDON_DIR GT_DATA_DIR=$DATA_DIR
  case "$APP" in gtk3|qt5) ;; *) echo "x11_type.sh: --app is gtk3 or qt5" >&2; exit 2;; esac
  export GT_APP=$APP
  export GT_FRONTEND_INI=$FRONTEND_INI GT_SERVICE_DIR=$SERVICE_DIR GT_CAND_SEARCH=$CAND_SEARCH GT_TWO=$TWO GT_ACT_ENV=$ACT_ENV
  export GT_SCRIPT=$SCRIPT GT_OUT=$OUT GT_W=$W GT_KEY_DELAY=$KEY_DELAY GT_CASE_TIMEOUT=$CASE_TIMEOUT
  # dbus-daemon's own chatter goes to dbus.log; the inner part writes to our stdout/stderr (fd 3/4).
  # Fcitx 5 now and then leaves the application without a focused input context at its start
  # (the inner part exits 75 then, nothing typed yet): the run goes once more from the start, in a
  # work folder of its own, and says so. The cause is Fcitx 5's, whichever input method runs
  # (its own pinyin too): for a new input context its GTK module (5.0.21) names the context to
  # the xcb add-on by an X client message and sends FocusIn over D-Bus, and the xcb add-on then
  # puts the context into the display's focus group with InputContext::setFocusGroup, which
  # takes the focus away even when the group is the same. On a busy machine the D-Bus FocusIn
  # is now and then handled first, and the context is left without the focus it was given. The
  # inner part first has the application take its focus again (as a click would); the second
  # run is for a start that still has none.
  for try in 1 2; do
    if [ "$try" = 2 ]; then
      echo "x11_type.sh: Fcitx 5 gave the application no focused input context at its start, nothing typed yet: once more"
      cp "$W/fcitx5.log" "$OUT/fcitx5.first.log" 2>/dev/null
      first_w=$W
      W=$(mktemp -d /tmp/x11_type_w.XXXXXX)
      sed "s|<listen>unix:dir=[^<]*</listen>|<listen>unix:dir=$W</listen>|" "$first_w/bus.conf" >"$W/bus.conf"
      rm -rf "$first_w"
      export GT_W=$W
    fi
    dbus-run-session --config-file="$W/bus.conf" -- bash "$SELF" __inner 3>&1 4>&2 >"$W/dbus.log" 2>&1 &
    DRS=$!
    # a TERM/INT to this script is passed to the inner part, whose EXIT trap stops what it started
    trap 'kill -TERM "$(cat "$W/inner.pid" 2>/dev/null)" 2>/dev/null' INT TERM
    while :; do wait "$DRS"; rc=$?; kill -0 "$DRS" 2>/dev/null || break; done
    trap - INT TERM
    cp "$W/dbus.log" "$OUT/dbus.log" 2>/dev/null
    [ $rc = 75 ] || break
  done
  if [ $rc = 127 ] || [ $rc = 126 ]; then echo "x11_type.sh: dbus-run-session failed:" >&2; cat "$W/dbus.log" >&2; fi
  [ $rc != 75 ] || rc=1
  exit $rc
fi

# ---------------------------------------------------------------- inner: under the private bus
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
XVFB_PID=""; FCITX_PID=""; ENTRY_PID=""; ENTRY2_PID=""
TEXT2=$W/entry2.text; PREEDIT2=$W/entry2.preedit; CLEARED2=$W/entry2.cleared; TITLE2="gtk_type_entry2_$$"

now_us() { local t=${EPOCHREALTIME/[.,]/}; echo "$t"; }
T_START=$(now_us)
secs() { local d=$(( $(now_us) - $1 )); printf '%d.%03d' $((d / 1000000)) $((d % 1000000 / 1000)); }
log() { echo "[$(secs "$T_START")s] $*"; }

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
stop_pid() {  # stop_pid PID NAME: TERM, wait up to 3 s, then KILL
  local pid=$1 i
  [ -n "$pid" ] || return 0
  alive "$pid" || { wait "$pid" 2>/dev/null; return 0; }
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 100); do alive "$pid" || break; sleep 0.03; done
  alive "$pid" && { echo "x11_type.sh: $2 ($pid) ignored TERM, killing" >&2; kill -KILL "$pid" 2>/dev/null; }
  wait "$pid" 2>/dev/null
  return 0
}
cleanup() {
  local i f
  stop_pid "$ENTRY_PID" entry.py
  stop_pid "$ENTRY2_PID" entry2.py
  if alive "$FCITX_PID"; then  # Controller1.Exit quits cleanly (SIGTERM makes fcitx5 log a backtrace)
    timeout 3 gdbus call --session --dest org.fcitx.Fcitx5 --object-path /controller \
      --method org.fcitx.Fcitx.Controller1.Exit >/dev/null 2>&1
    for i in $(seq 100); do alive "$FCITX_PID" || break; sleep 0.03; done
  fi
  stop_pid "$FCITX_PID" fcitx5
  stop_pid "$XVFB_PID" Xvfb
  for f in "$FCITX_LOG" "$ENTRY_LOG" "$XVFB_LOG" "$W/entry2.log"; do [ -f "$f" ] && cp "$f" "$OUT/"; done
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT; trap 'exit 143' TERM

die() {
  echo "x11_type.sh: FAIL: $*" >&2
  if [ -s "$FCITX_LOG" ]; then echo "--- fcitx5 log (tail)" >&2; tail -n 30 "$FCITX_LOG" >&2; fi
  if [ -s "$ENTRY_LOG" ]; then echo "--- entry.py log (tail)" >&2; tail -n 10 "$ENTRY_LOG" >&2; fi
  if [ -s "$XVFB_LOG" ] && ! alive "$XVFB_PID"; then echo "--- Xvfb log (tail)" >&2; tail -n 10 "$XVFB_LOG" >&2; fi
  exit "${DIE_RC:-1}"
}
check_alive() {
  alive "$XVFB_PID" || die "Xvfb exited"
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

# ---- private HOME/XDG folders and the fcitx5 profile/config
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

# ---- a GTK immodules cache that maps GTK_IM_MODULE=fcitx to Fcitx 5's module only (a machine
# that also has Fcitx 4's fcitx-frontend-gtk3 would otherwise load its im-fcitx.so for "fcitx")
IMMOD=$(ls /usr/lib/*/gtk-3.0/3.0.0/immodules/im-fcitx5.so 2>/dev/null | head -n1)
[ -n "$IMMOD" ] || die "im-fcitx5.so not found (apt-get install fcitx5-frontend-gtk3)"
QUERY=$(ls /usr/lib/*/libgtk-3-0/gtk-query-immodules-3.0 2>/dev/null | head -n1)
[ -n "$QUERY" ] || die "gtk-query-immodules-3.0 not found"
"$QUERY" "$IMMOD" >"$W/immodules.cache" || die "gtk-query-immodules-3.0 failed"

# ---- Xvfb on a free display (-displayfd: the server picks a free number and writes it when ready)
: >"$W/displayno"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset 5>"$W/displayno" >"$XVFB_LOG" 2>&1 &
XVFB_PID=$!
wait_for 10 "Xvfb display number" grep -q '[0-9]' "$W/displayno"
export DISPLAY=:$(tr -dc 0-9 <"$W/displayno")
wait_for 10 "X server $DISPLAY" xdotool getdisplaygeometry
log "Xvfb up on $DISPLAY (pid $XVFB_PID)"
# the private bus activates services (--service-dir): give them this display and the private HOME/XDG folders
ACTENV="'DISPLAY': '$DISPLAY', 'HOME': '$HOME', 'XDG_CONFIG_HOME': '$XDG_CONFIG_HOME', 'XDG_DATA_HOME': '$XDG_DATA_HOME', 'XDG_CACHE_HOME': '$XDG_CACHE_HOME', 'XDG_RUNTIME_DIR': '$XDG_RUNTIME_DIR', 'XDG_DATA_DIRS': '$XDG_DATA_DIRS', 'LANG': 'C.UTF-8', 'LC_ALL': 'C.UTF-8'"
for kv in $GT_ACT_ENV; do ACTENV="$ACTENV, '${kv%%=*}': '${kv#*=}'"; done
[ -z "$GT_SERVICE_DIR" ] || timeout 3 gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.UpdateActivationEnvironment "{$ACTENV}" >/dev/null || die "UpdateActivationEnvironment failed"

# ---- fcitx5 with the X11 front-ends and the classic UI
ENABLE=dbus,dbusfrontend,xcb,xim,classicui,keyboard${GT_ADDONS:+,$GT_ADDONS}
fcitx5 --disable=all --enable="$ENABLE" >"$FCITX_LOG" 2>&1 &
FCITX_PID=$!
wait_for 20 "org.fcitx.Fcitx5 on the session bus" gdbus wait --session --timeout 1 org.fcitx.Fcitx5
# the name is owned while addons still load; a controller call answers once the event loop runs
wait_for 20 "fcitx5 controller" ctl CurrentInputMethod
log "fcitx5 up (pid $FCITX_PID, addons $ENABLE)"

# ---- the GTK window
if [ "$GT_APP" = qt5 ]; then
  QT_IM_MODULE=fcitx QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=0 /usr/bin/python3 "$HERE/qentry.py" \
    --title "$TITLE" --text "$TEXT" --preedit "$PREEDIT" --cleared "$CLEARED" >"$ENTRY_LOG" 2>&1 &
  IM_LIB=libfcitx5platforminputcontextplugin.so
else
  GTK_IM_MODULE=fcitx GTK_IM_MODULE_FILE="$W/immodules.cache" /usr/bin/python3 "$HERE/entry.py" \
    --title "$TITLE" --text "$TEXT" --preedit "$PREEDIT" --cleared "$CLEARED" >"$ENTRY_LOG" 2>&1 &
  IM_LIB=im-fcitx5.so
fi
ENTRY_PID=$!
wait_for 15 "window '$TITLE' mapped" xdotool search --onlyvisible --name "^${TITLE}\$"
WID=$(xdotool search --onlyvisible --name "^${TITLE}\$" | head -n1)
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
focus_ok() { xdotool windowfocus "$WID" && [ "$(xdotool getwindowfocus)" = "$WID" ]; }
wait_for 5 "keyboard focus on the window" focus_ok
wait_for 10 "Fcitx 5's $GT_APP module ($IM_LIB) loaded in the application" grep -q "$IM_LIB" "/proc/$ENTRY_PID/maps"
ic_focused() { ctl DebugInfo | grep -q "focus:1"; }
# Fcitx 5 can leave the application's input context without its focus at the start (under load):
# its Qt module can miss the focus of a window whose input context it is still creating, and its
# xcb add-on takes the focus of a GTK 3 entry's new context when the D-Bus FocusIn came before the
# X message that names the context (see the outer part). The entry or line edit then gives up its
# focus and takes it again, as a click would, until Fcitx 5 has a focused input context.
focus_ic() {
  poll_until 2 ic_focused && return 0
  echo refocus >>"$W/refocus"; kill -USR2 "$ENTRY_PID"; poll_until 2 ic_focused
}
# Exit code 75 when none comes: the run starts once more (see the outer part).
poll_until 30 focus_ic || DIE_RC=75 die "timeout 30s waiting for a focused input context in fcitx5"
[ ! -s "$W/refocus" ] || log "Fcitx 5 had no focused input context: the application took its focus again $(wc -l <"$W/refocus") time(s)"
log "window $WID focused, entry.py pid $ENTRY_PID"

# ---- switch the focused input context to the IM
grep -q "Group Item $IM in group .* is not valid" "$FCITX_LOG" &&
  die "fcitx5 has no input method '$IM' (its addon not in --addons, or its .conf not found)"
set_im() { ctl SetCurrentIM "$IM" >/dev/null && [ "$(ctl CurrentInputMethod)" = "('$IM',)" ]; }
wait_for 10 "current input method '$IM' (is the IM's addon in --addons and its .conf found?)" set_im
if [ -n "$WID2" ]; then
  xdotool windowfocus "$WID2"; sleep 0.4; wait_for 10 "current input method '$IM' in window 2" set_im
  xdotool windowfocus "$WID"; sleep 0.4; wait_for 10 "current input method '$IM' back in window 1" set_im
fi
log "current input method: $IM"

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
      *) echo "x11_type.sh: no key name for '$c' (use {keysym})" >&2; return 1;;
    esac
  done
}
NCLEAR=0
clear_entry() {
  NCLEAR=$((NCLEAR + 1))
  kill -USR1 "$ENTRY_PID"
  wait_for 5 "entry cleared" grep -qx "$NCLEAR" "$CLEARED"
  if [ -n "$ENTRY2_PID" ]; then kill -USR1 "$ENTRY2_PID"; wait_for 5 "entry2 cleared" grep -qx "$NCLEAR" "$CLEARED2"; fi
  if [ -n "$WID2" ] && [ "$(xdotool getwindowfocus)" != "$WID" ]; then xdotool windowfocus "$WID"; sleep 0.2; fi
}
PANEL_BUS=com.vexa.panel
panel_pid() {  # the vexa-panel-service this run's bus activated: its environment names this run's private XDG_RUNTIME_DIR
  local d
  for d in /proc/[0-9]*; do
    case "$(readlink "$d/exe" 2>/dev/null)" in */vexa-panel-service) ;; *) continue;; esac
    tr '\0' '\n' <"$d/environ" 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" && echo "${d#/proc/}"
  done | head -n1
}
cand() { eval "xdotool search --onlyvisible $GT_CAND_SEARCH"; }
SHOTN=0
do_shot() {  # do_shot NAME: wait for a preedit and a candidate window, save OUT/NAME.png and the window geometry
  local name=$1 why="" ; SHOTN=$((SHOTN+1))
  poll_until 3 sh -c "test -s '$PREEDIT' || test -s '$PREEDIT2'" || why="no preedit"
  poll_until 3 cand || why="${why:+$why, }no candidate window"
  sleep 0.4
  /usr/bin/python3 "$HERE/entry.py" --shot "$OUT/$name.png" >>"$ENTRY_LOG" 2>&1 || why="${why:+$why, }screenshot failed"
  local geo=""; for c in $(cand); do geo="$geo [$(xdotool getwindowname "$c" 2>/dev/null)|$(xdotool getwindowgeometry "$c" | sed -n 's/.*Position: \([0-9,]*\).*/\1/p; s/.*Geometry: \([0-9x]*\).*/\1/p' | paste -sd' ')]"; done
  printf '   shot %s: preedit [%s]%s cand windows:%s %s\n' "$OUT/$name.png" "$(cat "$PREEDIT")" "$( [ -n "$WID2" ] && echo " preedit2 [$(cat "$PREEDIT2")]")" "${geo:- none}" "${why:+($why)}"
}
preedit_is() { [ "$(tr -d " '" <"$PREEDIT")" = "$1" ]; }
special() {  # special TOKEN
  case "$1" in
    shot:*) do_shot "${1#shot:}";;
    focus:1) xdotool windowfocus "$WID"; poll_until 3 sh -c "[ \"\$(xdotool getwindowfocus)\" = $WID ]"; sleep 0.2;;
    focus:2) xdotool windowfocus "$WID2"; poll_until 3 sh -c "[ \"\$(xdotool getwindowfocus)\" = $WID2 ]"; sleep 0.2;;
    sleep:*) sleep "${1#sleep:}";;
    killpanel) local pp; pp=$(panel_pid); if [ -n "$pp" ]; then echo "   killing panel service pid $pp (KILL)"; kill -KILL "$pp"; else echo "   no panel service on the bus"; fi; sleep 0.3;;
    panelpid) echo "   panel service pid: $(panel_pid)";;
    preedit:*) poll_until 10 preedit_is "${1#preedit:}" || echo "   the preedit never became [${1#preedit:}]: [$(cat "$PREEDIT")]";;
    clear) NCLEAR=$((NCLEAR + 1)); xdotool set_window --role "clear$NCLEAR" "$WID"
      wait_for 5 "entry cleared" grep -qx "$NCLEAR" "$CLEARED";;
    reactivate) ctl SetCurrentIM keyboard-us >/dev/null; sleep 0.3; ctl SetCurrentIM "$IM" >/dev/null; sleep 0.5; echo "   re-activated: $(ctl CurrentInputMethod)";;
    state) printf '   state: text [%s] preedit [%s]%s\n' "$(cat "$TEXT")" "$(cat "$PREEDIT")" "$( [ -n "$WID2" ] && echo " text2 [$(cat "$TEXT2")] preedit2 [$(cat "$PREEDIT2")]")";;
    *) return 1;;
  esac
}
type_keys() {  # type_keys KEYS  (tokens {shot:NAME} {focus:N} {sleep:S} {killpanel} {state} run between key batches)
  local s=$1 part tok names; local -a k
  while [ -n "$s" ]; do
    # find the first special token by hand (bash regex has no lazy match)
    part=$s; tok=""
    local best=${#s} t idx
    for t in "{shot:" "{focus:" "{sleep:" "{killpanel}" "{panelpid}" "{state}" "{reactivate}" "{preedit:" "{clear}"; do
      idx=${s%%"$t"*}; if [ "$idx" != "$s" ] && [ ${#idx} -lt $best ]; then best=${#idx}; fi
    done
    part=${s:0:$best}; s=${s:$best}
    if [ -n "$part" ]; then
      names=$(to_xdotool_keys "$part") || return 1
      if [ -n "$names" ]; then mapfile -t k <<<"$names"; xdotool key --delay "$GT_KEY_DELAY" "${k[@]}"; fi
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

PASS=0; FAIL=0; LEFT=0; TIMES=(); LEAVE=""
printf 'case\tresult\tseconds\tkeys\texpected\tgot\n' >"$OUT/results.tsv"
N=0
while IFS= read -r -u 6 line || [ -n "$line" ]; do
  line=${line%$'\r'}
  case "$line" in
    "#@ leave $GT_APP: "*) LEAVE=${line#"#@ leave $GT_APP: "}; continue;;
    ''|'#'*) continue;;
  esac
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
  check_alive
  clear_entry
  t0=$(now_us); res=FAIL; took=""; why=""
  if ! type_keys "$keys"; then why=" (keys not typed)"; else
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
done 6<"$GT_SCRIPT"
if [ ${#TIMES[@]} -gt 0 ]; then
  printf '%s\n' "${TIMES[@]}" | sort -n | awk '{a[NR]=$1; s+=$1} END{printf "case time (first key -> expected text), %d passed cases: min %.3fs median %.3fs max %.3fs mean %.3fs\n", NR, a[1], a[int((NR+1)/2)], a[NR], s/NR}'
fi
log "cases done"
log "done"
left=""; [ "$LEFT" = 0 ] || left=", $LEFT left out with $GT_APP (see LEFT above)"
echo "$PASS passed, $FAIL failed$left"
if [ "$FAIL" -gt 0 ]; then
  echo "--- fcitx5 log (tail)" >&2; tail -n 30 "$FCITX_LOG" >&2
  exit 1
fi
exit 0
