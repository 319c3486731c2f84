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
#                     not run, and a LEFT line prints the case and REASON. A line "#@ repeat N"
#                     types each case below it N times, each from an empty entry and counted.
#                     KEYS: letters, digits, common punctuation, {name} for any X keysym or xdotool
#                     chord ({space} {Return} {Escape} {BackSpace} {Tab} {Page_Down} {ctrl+a} ...).
#                     A lone modifier ({Control_R}, {Shift_R}, ...) is one tap of that key alone.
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
#   and preedit), {reactivate} (switch the input method away and back), {pausefcitx} and
#   {resumefcitx} (stop fcitx5 and let it go on: the keys between reach it in one burst),
#   {preedit:TEXT} (wait until the preedit, blanks and apostrophes left out, is TEXT), {clear}
#   (the application resets its input context and clears its text, behind the keys before it: a
#   new WM_WINDOW_ROLE of its window reaches it among their X events; not with --two).
# Each case starts from an empty entry: the harness sends SIGUSR1 to entry.py, which resets the
# input context (drops any composition) and clears the entry; EXPECTED is the whole entry text
# after that case's keys. A case passes when the entry text equals EXPECTED, the preedit is empty
# and both stay so for SETTLE (0.15 s); its time is first key sent -> expected text seen (it
# includes xdotool's --key-delay between keys). A case expecting an empty entry (e.g. nihao{Escape})
# matches at once and is judged by the SETTLE re-check only.
# Prints "ok"/"FAIL" per case, then "N passed, M failed"; exit 0 only if everything passed, else 1
# with the fcitx5 log tail on stderr (also on any startup failure or a component that dies).
set -uo pipefail

SELF=$(readlink -f "$0"); HERE=$(dirname "$SELF"); NAME=x11_type.sh
# shellcheck source=type_common.sh
. "$HERE/type_common.sh"

if [ "${1:-}" != __inner ]; then
  APP=gtk3
  tc_options "$@"
  tc_prepare
  case "$APP" in gtk3|qt5) ;; *) echo "x11_type.sh: --app is gtk3 or qt5" >&2; exit 2;; esac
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
      W=$(tc_work_folder)
      sed "s|<listen>unix:dir=[^<]*</listen>|<listen>unix:dir=$W</listen>|" "$first_w/bus.conf" >"$W/bus.conf"
      rm -rf "$first_w"
      export GT_W=$W
    fi
    tc_run_inner
    [ $rc = 75 ] || break
  done
  [ $rc != 75 ] || rc=1
  tc_exit
fi

# ---------------------------------------------------------------- inner: under the private bus
tc_inner_start
tc_home
tc_immodules
tc_xvfb
tc_activation_env "'DISPLAY': '$DISPLAY'" $GT_ACT_ENV

# ---- fcitx5 with the X11 front-ends and the classic UI
ENABLE=dbus,dbusfrontend,xcb,xim,classicui,keyboard${GT_ADDONS:+,$GT_ADDONS}
fcitx5 --disable=all --enable="$ENABLE" >"$FCITX_LOG" 2>&1 &
FCITX_PID=$!
tc_fcitx5_up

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
tc_windows_ready
wait_for 10 "Fcitx 5's $GT_APP module ($IM_LIB) loaded in the application" grep -q "$IM_LIB" "/proc/$ENTRY_PID/maps"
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
tc_switch_im

# ---- cases
LEAVE_CASES=1
DRIVER_TOKENS=("{preedit:" "{clear}")
preedit_is() { [ "$(tr -d " '" <"$PREEDIT")" = "$1" ]; }
driver_special() {  # {preedit:TEXT}, {clear}
  case "$1" in
    preedit:*) poll_until 10 preedit_is "${1#preedit:}" || echo "   the preedit never became [${1#preedit:}]: [$(cat "$PREEDIT")]";;
    clear) NCLEAR=$((NCLEAR + 1)); xdotool set_window --role "clear$NCLEAR" "$WID"
      wait_for 5 "entry cleared" grep -qx "$NCLEAR" "$CLEARED";;
    *) return 1;;
  esac
  return 0
}
tc_cases
