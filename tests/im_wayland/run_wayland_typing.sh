#!/bin/bash
# Typing "Vexa Pinyin" into a real GTK 3 or Qt 5 application on a real
# Wayland compositor, through real fcitx5 with the add-on and the panel
# service that the private session bus activates from a staged install:
#   weston 10 nested in Xvfb, which launches fcitx5 as its input method;
#   sway headless (keys by wtype), with GTK on Fcitx 5's D-Bus route or on
#   the compositor's text-input route (toolkit gtk-text-input: GTK's own
#   Wayland input-method module, Fcitx 5 as the input method of sway).
# Checks: the sentence cases commit; the application keeps the focus (sway:
# the window tree holds the application alone, focused); on sway's
# text-input route with Xwayland, keys from a wtype run per line while
# another keyboard stays, and the focus away and back after such a run; on
# weston the candidates are drawn just below the composition (two
# screenshots compared). Usage:
#   run_wayland_typing.sh stage <stage scratch> <build dir>   (the fixture)
#   run_wayland_typing.sh <stage scratch> <scratch> weston|sway gtk|qt5|gtk-text-input [xwayland]
#   run_wayland_typing.sh <stage scratch> <scratch> weston x11-gtk xwayland
#     (a GTK application on X11, in weston's Xwayland: the panel's own
#     candidate window must show just below its composition)
#   run_wayland_typing.sh <stage scratch> <scratch> weston weston-editor
#     (weston's own text-input client: after a commit the screen is as with
#     Fcitx 5's own pinyin, the input panel gone)
# With "xwayland" the compositor runs Xwayland, as users' sessions do, and
# the run also checks, asking that X server, that no window of the panel
# service was mapped on the Xwayland screen in any run (the candidates are
# Fcitx 5's input panel there), that the digits of the input panel select
# their candidates whatever the page size, and that a focus change drops the
# composition (weston only: see step 4).
# The harness is tests/typing's (weston_type.sh, sway_type.sh). Fails, with the
# reason, where the compositor or the application's toolkit is not installed or
# the compositor cannot start.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "$1" = stage ]; then
  rm -rf "$2"
  mkdir -p "$2"
  . "$here/../common/stage_install.sh"
  stage_install "$2" "$3" || exit 1
  mkdir -p "$2/data"
  ln -s "$stage$(cache VEXA_FCITX5_DATA_DIR)" "$2/data/fcitx5"
  printf 'app=%s\naddons=%s\n' "$app" "$stage$(cache VEXA_FCITX5_ADDON_DIR)" > "$2/stage.env"
  exit 0
fi
staged=$1 scratch=$2 compositor=$3 toolkit=$4 xwayland=${5:-}
tools=$here/../typing
. "$here/runner_common.sh"

case $compositor in
  weston) harness=$tools/weston_type.sh; needs="weston Xvfb xdotool" ;;
  sway)
    harness=$tools/sway_type.sh; needs="sway swaymsg wtype grim Xvfb xdotool setpriv"
    # Keys through one virtual keyboard for the whole run (tests/typing/vk_keys.c).
    [ -n "${VEXA_TEST_VK_KEYS:-}" ] && [ -x "$VEXA_TEST_VK_KEYS" ] ||
      { echo "FAIL: the virtual-keyboard driver was not built (libxkbcommon-dev; scripts/setup.sh installs it)"; exit 1; } ;;
  *) echo "unknown compositor $compositor" >&2; exit 2 ;;
esac
[ -n "$xwayland" ] && needs="$needs Xwayland xev xprop"
if [ "$toolkit" = x11-gtk ]; then
  # A GTK application on X11, run by weston's Xwayland.
  [ "$compositor" = weston ] && [ -n "$xwayland" ] ||
    { echo "x11-gtk runs on weston with xwayland only" >&2; exit 2; }
fi
for t in $needs fcitx5 dbus-run-session gdbus; do
  command -v "$t" >/dev/null || missing "$t is not installed"
done
[ "$toolkit" != qt5 ] || need_qt5

need_stage
app=$(sed -n 's/^app=//p' "$staged/stage.env")
addons=$(sed -n 's/^addons=//p' "$staged/stage.env")
rm -rf "$scratch"
mkdir -p "$scratch"
# fcitx5 and the activated panel service find the staged application here;
# its libraries through their own relative RUNPATH.
export VEXA_APP_DIR="$app"
unset LD_LIBRARY_PATH

app_kind=$toolkit
[ "$toolkit" = gtk-text-input ] && app_kind=gtk
args=(--im vexa-pinyin --addons vexa --addon-dir "$addons" --data-dir "$staged/data"
      --service-dir "$staged/services" --app "$app_kind" --key-delay 12 --case-timeout 10
      --cand-search "--name ." --out "$scratch/out")
env_=()
if [ "$compositor" = weston ]; then
  env_=(WESTON_IM=1 FWL_ADDONS=wayland,waylandim)
else
  # sway headless has no keyboard until a virtual one exists: one held for
  # the whole run (the key driver's, and a wtype one from sway's start) lets
  # the application get the keyboard focus before the first key.
  env_=(VK_KEYS="$VEXA_TEST_VK_KEYS" "SWAY_EXTRA=exec wtype -s 600000 -k Shift_L")
fi
# That keyboard's wtype sleeps on when sway has ended: whatever this run
# started carries its mark and ends with the run.
mark="VEXA_WAYLAND_RUN=$scratch"
end_marked() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' < "$p/environ"; } 2>/dev/null | grep -qxF "$mark" && kill "${p#/proc/}" 2>/dev/null
  done
  return 0
}
nobody_dir=""
trap 'end_marked; [ -z "$nobody_dir" ] || rm -rf "$nobody_dir"' EXIT
if [ "$toolkit" = gtk-text-input ]; then
  # The text-input route: sway hands the keys to Fcitx 5 (input-method
  # protocol), which grabs the keyboard each time the entry's text input is
  # enabled. When the panel's windows were Wayland windows, the first one
  # shown took the focus from the entry and gave it back, Fcitx 5 grabbed
  # again, and sway 1.7 crashed in that grab's handler
  # (wlr_input_method_keyboard_grab_v2_send_modifiers). sway 1.7 hands each
  # new grab the seat's keyboard unchecked: one made while the seat has none
  # crashes it in the same place. A key tool that brings a keyboard of its own
  # for each run of keys (wtype) makes sway give the focus anew at its first
  # key, Fcitx 5 grab again (keys typed meanwhile are lost) and, once the run
  # has ended, leaves the seat without a keyboard: the keys come through one
  # virtual keyboard for the whole run, as from a physical one. Also run with
  # Xwayland, where the crash was seen.
  env_=(GTKIM=wayland FWL_ADDONS=wayland,waylandim VK_KEYS="$VEXA_TEST_VK_KEYS"
        "SWAY_EXTRA=exec wtype -s 600000 -k Shift_L")
fi
if [ "$toolkit" = qt5 ]; then
  # Debian 12's Fcitx 5 Qt module gives the cursor relative to the window's
  # contents, without Qt's client-side title bar, so any input panel drawn
  # by Fcitx 5 lands a title bar too high: the window goes undecorated.
  env_+=(QT_WAYLAND_DISABLE_WINDOWDECORATION=1)
fi

run_harness() {  # run_harness SCRIPT [HARNESS ARGUMENTS...]
  local script=$1
  shift
  env "$mark" "${env_[@]}" "$harness" "${args[@]}" "$@" --script "$script"
}
fail_run() {  # fail_run LOG WHAT: the harness failed
  cat "$1"
  # The session bus's log holds what the services it started printed.
  if [ -s "$scratch/out/dbus.log" ]; then
    echo "--- session bus log (tail)"
    tail -n 60 "$scratch/out/dbus.log"
  fi
  grep -q "weston socket\|sway socket\|weston X window" "$1" && echo "FAIL: $compositor did not start"
  echo "FAIL: $2"
  exit 1
}

# With Xwayland, every window mapped on the Xwayland screen is logged as it
# is mapped (x_maps.sh), in each run of the harness: Fcitx 5 draws the
# candidates for a Wayland application, so no window of the panel service may
# ever be mapped there (the status bar, a second candidate list). An X11
# application gets the panel's own windows: nothing is logged for it.
maps_wanted=""
if [ -n "$xwayland" ]; then
  args+=(--xwayland)
  [ "$toolkit" = x11-gtk ] || maps_wanted=1
fi
marked_weston_log() {  # the log of the weston this run started (its --log=FILE)
  local p name line
  for p in /proc/[0-9]*; do
    { read -r name < "$p/comm"; } 2>/dev/null && [ "$name" = weston ] || continue
    { tr '\0' '\n' < "$p/environ"; } 2>/dev/null | grep -qxF "$mark" || continue
    while IFS= read -r -d '' line; do
      case $line in --log=*) echo "${line#--log=}"; return ;; esac
    done < "$p/cmdline"
  done
}
# run_step NAME SCRIPT [HARNESS ARGUMENTS...]: one run of the harness, its
# output in NAME.log, with the maps on the Xwayland screen in NAME.maps. The
# harness gives the application's window 10 s to take the focus before it
# types anything; on a loaded machine a Qt application on weston can need
# more: then the run goes once more, and says so.
run_step() {
  run_step_once "$@" && return
  local rc=$? log=$scratch/$1.log why
  if grep -q "waiting for a focused input context" "$log" && ! grep -q "^ok " "$log"; then
    why="the application took no focus in time, nothing typed yet"
  elif grep -q "the panel service did not start" "$log"; then
    # Keys typed while the service is away go on raw, as they must: the
    # step tests what the service does, so it runs again, and the service's
    # failed start is shown.
    why="the panel service did not start: $(grep -m1 -o "did not start: .*" "$log")"
    [ -s "$scratch/out/dbus.log" ] && cp "$scratch/out/dbus.log" "$log.dbus"
  else
    return $rc
  fi
  mv "$log" "$log.first"
  echo "$1: $why ($1.log.first): once more"
  run_step_once "$@"
}
run_step_once() {
  local name=$1 script=$2 log=$scratch/$1.log maps=$scratch/$1.maps
  shift 2
  if [ -z "$maps_wanted" ]; then
    run_harness "$script" "$@" > "$log" 2>&1
    return
  fi
  : > "$maps"
  : > "$maps.err"
  if [ "$compositor" = sway ]; then
    # sway runs the logger, as nobody, with the screen's DISPLAY, before any
    # client of the run. nobody may not enter this tree (a clone in a home
    # folder), so the logger, its probe and its log run from a folder of
    # their own that everyone can read.
    local saved=("${env_[@]}") i rc
    nobody_dir=$(mktemp -d /tmp/vexa-maps-XXXXXX)
    chmod 0755 "$nobody_dir"
    cp "$here/x_maps.sh" "$here/x_map_probe.py" "$nobody_dir/"
    : > "$nobody_dir/maps"
    : > "$nobody_dir/maps.err"
    chmod 666 "$nobody_dir/maps" "$nobody_dir/maps.err"
    for i in "${!env_[@]}"; do
      case ${env_[$i]} in
        SWAY_EXTRA=*) env_[$i]="${env_[$i]}"$'\n'"exec $nobody_dir/x_maps.sh $nobody_dir/maps" ;;
      esac
    done
    run_harness "$script" "$@" > "$log" 2>&1
    rc=$?
    env_=("${saved[@]}")
    if [ $rc = 0 ]; then
      # sway does not wait for the logger: its last line first (it probes
      # until its map is seen or the display has gone, as it has now; the
      # bound is for a logger sway never started).
      i=0
      until grep -qx probed "$nobody_dir/maps" || [ $i = 600 ]; do
        sleep 0.1
        i=$((i + 1))
      done
    fi
    cp "$nobody_dir/maps" "$maps"
    cp "$nobody_dir/maps.err" "$maps.err"
    rm -rf "$nobody_dir"
    nobody_dir=""
    [ $rc = 0 ] || return $rc
  else
    # weston listens on its X display and starts Xwayland for its first X
    # client (the panel service, as soon as it starts): the logger starts
    # once weston's own log (named on its command line) says that Xwayland
    # and weston's window manager run, so that the run goes as without it.
    # Its probe is a window no window manager takes (it would take the focus
    # in weston).
    local harness_pid display="" weston_log="" logger=""
    run_harness "$script" "$@" > "$log" 2>&1 &
    harness_pid=$!
    while [ -z "$logger" ] && kill -0 "$harness_pid" 2>/dev/null; do
      [ -n "$display" ] || display=$(sed -n 's/.*weston up (.*xwayland \(:[0-9]*\)).*/\1/p' "$log")
      [ -n "$display" ] && [ -z "$weston_log" ] && weston_log=$(marked_weston_log)
      if [ -n "$weston_log" ] && grep -q "created wm" "$weston_log" 2>/dev/null; then
        env "$mark" DISPLAY="$display" "$here/x_maps.sh" "$maps" &
        logger=$!
      else
        sleep 0.05
      fi
    done
    wait "$harness_pid" || return
    [ -n "$logger" ] ||
      { echo "FAIL: weston's Xwayland never ran (${weston_log:-no log of the weston found})" >> "$log"; return 1; }
    # weston has ended, and its Xwayland with it: so does the logger.
    wait "$logger"
  fi
  "$here/x_maps.sh" --check "$maps" >> "$log" || { cat "$maps.err" >> "$log"; return 1; }
}

# weston-editor, whose text cannot be read: a sentence composed and
# committed, the screen judged by screenshots (editor_shots.sh) against the
# same case typed with Fcitx 5's own pinyin first, which shows nothing of
# its input panel after a commit.
if [ "$toolkit" = weston-editor ]; then
  [ "$compositor" = weston ] || { echo "weston-editor runs on weston" >&2; exit 2; }
  command -v weston-editor >/dev/null || missing "weston-editor is not installed"
  ls /usr/lib/*/fcitx5/libpinyin.so >/dev/null 2>&1 ||
    missing "Fcitx 5's own pinyin (fcitx5-chinese-addons), the reference, is not installed"
  own=(--im pinyin --addons pinyin,punctuation "${args[@]:4}" --out "$scratch/own")
  env "$mark" "${env_[@]}" SHOT_UNTIL="$here/editor_shots.sh" "$harness" "${own[@]}" \
    --script "$here/editor.tsv" > "$scratch/own.log" 2>&1 ||
    { cat "$scratch/own.log"; echo "FAIL: weston-editor with Fcitx 5's own pinyin"; exit 1; }
  grep -q "^   shot .*/committed.png: ok" "$scratch/own.log" ||
    { cat "$scratch/own.log"; echo "FAIL: no settled screen after the commit with Fcitx 5's own pinyin"; exit 1; }
  env "$mark" "${env_[@]}" SHOT_UNTIL="$here/editor_shots.sh" EDITOR_REFERENCE="$scratch/own" \
    "$harness" "${args[@]}" --script "$here/editor.tsv" > "$scratch/editor.log" 2>&1 ||
    fail_run "$scratch/editor.log" "weston-editor"
  cat "$scratch/editor.log"
  grep -q "^   shot .*/composing.png: " "$scratch/editor.log" ||
    { echo "FAIL: nothing composed in weston-editor"; exit 1; }
  grep -q "^   shot .*/committed.png: ok" "$scratch/editor.log" ||
    { echo "FAIL: after the commit the screen is not as with Fcitx 5's own pinyin (the input panel left up?)"; exit 1; }
  exit 0
fi

# 1. the sentence cases, with the window tree after each on sway
cases=$scratch/cases.tsv
if [ "$compositor" = sway ]; then
  sed 's/\t/{tree}\t/' "$here/cases.tsv" > "$cases"
else
  cp "$here/cases.tsv" "$cases"
fi
run_step typing "$cases" || fail_run "$scratch/typing.log" "typing on $compositor ($toolkit)"
cat "$scratch/typing.log"
if [ "$compositor" = sway ]; then
  # Only the application is in the tree, and it holds the focus after
  # every case: no panel window was tiled beside it or took the focus.
  bad=$(grep "tree:" "$scratch/typing.log" | grep -v "focused=True" || true)
  [ -z "$bad" ] || { echo "FAIL: another window in the tree or the focus lost:"; echo "$bad"; exit 1; }
  grep -q "tree:" "$scratch/typing.log" || { echo "FAIL: no window tree printed"; exit 1; }
  if [ "$toolkit" = gtk-text-input ] && [ -n "$xwayland" ]; then
    # Keys from a tool that adds a keyboard of its own for each run of keys
    # (wtype, on-screen keyboards), one run a line, while the run's keyboard
    # stays: sway survives every keyboard that comes and goes (the seat is
    # left without one after each run), and no key of a word is lost. Each
    # run's keyboard is there a moment before its first key, as an on-screen
    # keyboard's is before a tap: keys typed the instant a keyboard appears
    # are lost whichever input method serves (sway gives the focus anew and
    # the input method grabs the keyboard again; Fcitx 5's own pinyin loses
    # some too with 20 ms). The focus change must be followed at once: while
    # Fcitx 5 is held back there (a reset that waits for the panel service),
    # sway sends the keys to the grab being let go, where they are lost, and
    # a run that has ended by the time of the new grab leaves sway 1.7 no
    # keyboard to hand it: it crashes.
    saved_env=("${env_[@]}")
    env_+=(WTYPE_KEYS=1 WTYPE_WARM=100)
    run_step wtype "$here/wtype.tsv" || fail_run "$scratch/wtype.log" "a keyboard per run of keys on sway"
    cat "$scratch/wtype.log"
    # Such a run, then the focus leaves the application and comes back: the
    # input method grabs the keyboard again, on a seat whose keyboard went
    # with the tool's run (the seat takes a keyboard that stays only for a
    # key it passes on to the application, not for the release of a key
    # whose press went to the input method, nor for modifiers that do not
    # change). sway 1.7 hands a new grab the seat's keyboard unchecked and
    # crashes there, whichever input method grabs: where it does so with
    # Fcitx 5's own pinyin too, the run says so; elsewhere vexa must type
    # every line.
    if run_step_once refocus "$here/refocus.tsv"; then
      cat "$scratch/refocus.log"
    elif grep -q "FAIL: the compositor exited" "$scratch/refocus.log"; then
      ls /usr/lib/*/fcitx5/libpinyin.so >/dev/null 2>&1 || {
        cat "$scratch/refocus.log"
        echo "FAIL: sway crashed at a grab after a key tool's keyboard went, and Fcitx 5's own pinyin (fcitx5-chinese-addons), the reference, is not installed"
        exit 1
      }
      own=(--im pinyin --addons pinyin,punctuation "${args[@]:4}" --out "$scratch/own")
      env "$mark" "${env_[@]}" "$harness" "${own[@]}" --script "$here/refocus.tsv" \
        > "$scratch/refocus-own.log" 2>&1
      if grep -q "FAIL: the compositor exited" "$scratch/refocus-own.log"; then
        echo "refocus: $(sway --version) crashes with Fcitx 5's own pinyin as well when the input method grabs the keyboard of a seat a key tool's run left without one (sway's own fault, refocus.log and refocus-own.log): not judged"
      else
        cat "$scratch/refocus.log"
        echo "--- the same with Fcitx 5's own pinyin"
        cat "$scratch/refocus-own.log"
        echo "FAIL: sway crashed at a grab after a key tool's keyboard went, and not so with Fcitx 5's own pinyin"
        exit 1
      fi
    else
      fail_run "$scratch/refocus.log" "a key tool's run, then the focus away and back, on sway"
    fi
    env_=("${saved_env[@]}")
  fi
else
  # 2. weston: the candidates' place, from two screenshots: just below the
  # composition for GTK. For Qt 5, Debian 12's Fcitx 5 Qt module hands Fcitx 5
  # a cursor rectangle that puts any panel Fcitx 5 draws over the line being
  # typed, whichever input method fills it: there the candidates must sit where
  # Fcitx 5's own pinyin puts its own (when fcitx5-chinese-addons is there).
  # With Xwayland, nothing else may have changed on the screen: one candidate
  # list, and no window of ours anywhere else.
  # For an X11 application the panel's own windows show: the soft keyboard
  # shown at the focus (no physical keyboard here) gives way to the status bar
  # at the first key, so one key typed and dropped comes before the shots. The
  # composition is in the candidate window, so nothing else changes on the
  # screen: the candidate window must be drawn all the same, alone. Its place
  # is not measured: it goes by the X position of the application's window,
  # which weston 10 leaves where the window was created when it shows the
  # window elsewhere.
  shot=$here/shot.tsv
  if [ "$toolkit" = x11-gtk ]; then
    shot=$scratch/shot.tsv
    sed 's/^{shot:empty}/a{Escape}{sleep:0.5}{shot:empty}/' "$here/shot.tsv" > "$shot"
  fi
  run_step shot "$shot" || fail_run "$scratch/shot.log" "composing for the screenshots"
  if [ "$toolkit" = x11-gtk ]; then
    echo "candidates' place not measured for an X11 application: weston keeps no X position in step"
  elif [ "$toolkit" != qt5 ]; then
    /usr/bin/python3 "$here/candidate_place.py" "$scratch/out/empty.png" \
      "$scratch/out/composing.png" || exit 1
  else
    if ls /usr/lib/*/fcitx5/libpinyin.so >/dev/null 2>&1; then
      own=(--im pinyin --addons pinyin,punctuation "${args[@]:4}" --out "$scratch/own")
      env "$mark" "${env_[@]}" "$harness" "${own[@]}" --script "$here/shot.tsv" > "$scratch/own.log" 2>&1 ||
        { cat "$scratch/own.log"; echo "FAIL: composing with Fcitx 5's own pinyin"; exit 1; }
      /usr/bin/python3 "$here/candidate_place.py" --like "$scratch/own/empty.png" \
        "$scratch/own/composing.png" "$scratch/out/empty.png" "$scratch/out/composing.png" || exit 1
    else
      echo "candidates' place not measured for Qt 5: Fcitx 5's own pinyin is not installed"
    fi
  fi
  if [ -n "$xwayland" ]; then
    /usr/bin/python3 "$here/candidate_place.py" --alone "$scratch/out/empty.png" \
      "$scratch/out/composing.png" || exit 1
  fi
  [ -n "$maps_wanted" ] && grep "^ok .*Xwayland screen" "$scratch/shot.log"
fi
[ -n "$maps_wanted" ] || exit 0

# With Xwayland, a Wayland application (Fcitx 5's input panel):
# 3. the digits of the input panel for several page sizes (the key flow's
# setting, through the panel service's environment): the last digit of a
# page selects the last candidate shown, and the next page starts with the
# one after it;
# 4. a focus change mid-composition drops the composition: nothing is
# committed into the window that loses the focus, and the next window types
# as always. The harness's second window is a GTK window on the X server the
# compositor runs in (Xvfb): weston, nested in that server, loses the
# keyboard focus with its window, and the application in it with weston. That
# window is an X11 application, which gets the panel's own windows (on the
# panel's DISPLAY, Xwayland's): the maps there are not checked in that run.
# sway runs headless: its keys come by wtype and never reach the second
# window, and a focus moved on Xvfb moves none in sway (the harness focuses
# "window 0" there): no focus change can be typed on sway.
# Debian 12's Fcitx 5 Qt module sends the application nothing at a focus
# change when the preedit is one it must not commit: Qt's line edit keeps
# showing it, uncommitted, and the harness waits for no preedit in either
# window: no focus change is typed for Qt 5 either.
for size in 6 7 9; do
  sed -n "s/^$size\t//p" "$here/digits.tsv" > "$scratch/digits-$size.tsv"
done
cp "$here/focus.tsv" "$scratch/focus.tsv"
for step in digits-6 digits-7 digits-9 focus; do
  checked_maps=$maps_wanted
  case $step in
    digits-*) step_args=(--panel-env "VEXA_KEYFLOW_CONFIG_PAGESIZE=${step#digits-}") ;;
    focus)
      if [ "$compositor" = sway ]; then
        echo "focus change not typed on sway: the harness's second window is on its Xvfb server, which gets neither sway's keys nor its focus"
        continue
      fi
      if [ "$toolkit" = qt5 ]; then
        echo "focus change not typed for Qt 5: Debian 12's Fcitx 5 Qt module keeps an uncommitted preedit shown in the window that lost the focus, and the harness waits for none"
        continue
      fi
      step_args=(--two)
      maps_wanted="" ;;
  esac
  if run_step "$step" "$scratch/$step.tsv" "${step_args[@]}"; then
    cat "$scratch/$step.log"
  else
    fail_run "$scratch/$step.log" "$step"
  fi
  maps_wanted=$checked_maps
done
