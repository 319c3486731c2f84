# Sourced by the Wayland runners. All of them (run_wayland_typing.sh too,
# which sets an EXIT trap of its own) use the checks: missing, need_qt5,
# need_stage. The runners that start one compositor session themselves
# (run_mutter_typing.sh, run_kwin_typing.sh) use the rest, with $scratch set
# and runner_logs naming the logs in $scratch that a failure shows (in the
# inner part, under the private bus; the outer part uses runner_session and
# runner_run_inner).
# shellcheck source=../common/stage_install.sh
. "$here/../common/stage_install.sh"  # bus_conf
missing() { echo "FAIL: $* (scripts/setup.sh installs it)"; exit 1; }
# need_qt5: what the Qt 5 line edit needs on Wayland
need_qt5() {
  /usr/bin/python3 -c "import PyQt5.QtWidgets" 2>/dev/null || missing "python3-pyqt5 is not installed"
  ls /usr/lib/*/qt5/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1 ||
    missing "qtwayland5 is not installed"
  ls /usr/lib/*/qt5/plugins/platforminputcontexts/libfcitx5platforminputcontextplugin.so \
    >/dev/null 2>&1 || missing "fcitx5-frontend-qt5 is not installed"
}
# need_stage: the staged install in $staged
need_stage() {
  [ -f "$staged/stage.env" ] || { echo "FAIL: no staged install in $staged"; exit 1; }
}
# need_gtk_module: GTK's Fcitx 5 module (immod) and the tool that lists it
# in an immodules cache (query)
need_gtk_module() {
  immod=$(ls /usr/lib/*/gtk-3.0/3.0.0/immodules/im-fcitx5.so 2>/dev/null | head -n1)
  query=$(ls /usr/lib/*/libgtk-3-0/gtk-query-immodules-3.0 2>/dev/null | head -n1)
  [ -n "$immod" ] && [ -n "$query" ] || missing "GTK's Fcitx 5 module is not installed"
}

# Every process the runner appends to pids ends at exit, newest first.
pids=()
cleanup() {
  local p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null
  done
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "${runner_logs[@]}"; do
    [ -s "$scratch/$f" ] && { echo "--- $f (tail)"; tail -n 15 "$scratch/$f"; }
  done
  exit 1
}
# wait_for <seconds> <what> <command...>: a wide net, checked every 0.1 s
wait_for() {
  local n=$(($1 * 10)) what=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    n=$((n - 1))
    [ $n -gt 0 ] || fail "timeout waiting for $what"
    sleep 0.1
  done
}
# runner_started <pid> <compositor> <what is missing> <command...>: waits
# (30 s at most) until the command succeeds while the compositor runs
runner_started() {
  local pid=$1 name=$2 why=$3 n=300
  shift 3
  until "$@"; do
    kill -0 "$pid" 2>/dev/null || fail "$name did not start"
    n=$((n - 1)); [ $n -gt 0 ] || fail "$name did not start ($why)"
    sleep 0.1
  done
}
# runner_map_logger: every window mapped on the Xwayland screen, logged in
# $maps as it is mapped; the logger's probe window has come and gone before
# the entry takes the focus.
runner_map_logger() {
  maps=$scratch/x_maps.log
  "$here/x_maps.sh" "$maps" &
  pids+=($!)
  wait_for 30 "the map logger's probe" grep -q "^probed$" "$maps"
}
# runner_fcitx5 <addons>: fcitx5 with those addons, answering on the bus
runner_fcitx5() {
  fcitx5 --disable=all --enable="$1" > "$scratch/fcitx5.log" 2>&1 &
  pids+=($!)
  wait_for 30 "fcitx5 on the bus" gdbus call --session --dest org.fcitx.Fcitx5 \
    --object-path /controller --method org.fcitx.Fcitx.Controller1.CurrentInputMethod
}
# runner_session WAYLAND_DISPLAY: the private session bus's configuration in
# $scratch/bus.conf (its services the staged install's) and the session's
# environment, which the activated panel service sees too: the staged
# application, its libraries through their own RUNPATH. Sets app and addons.
runner_session() {
  bus_conf "$scratch/run" "$staged/services" > "$scratch/bus.conf"
  app=$(sed -n 's/^app=//p' "$staged/stage.env")
  addons=$(sed -n 's/^addons=//p' "$staged/stage.env")
  unset DISPLAY WAYLAND_DISPLAY LD_LIBRARY_PATH GTK_IM_MODULE QT_IM_MODULE XMODIFIERS
  export VEXA_APP_DIR="$app" XDG_DATA_DIRS="$staged/data:/usr/share"
  export XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY="$1" LANG=C.UTF-8 LC_ALL=C.UTF-8
  export FCITX_ADDON_DIRS="$addons:$(dirname "$immod" | sed 's|/gtk-3.0/.*||')/fcitx5"
  export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
}
# runner_run_inner <compositor> <arguments...>: the runner ($self) again with
# those arguments under the private bus, from $scratch, its output also in
# $scratch/session.log; exits with its status.
runner_run_inner() {
  local name=$1 rc
  shift
  cd "$scratch" || exit 1
  dbus-run-session --config-file="$scratch/bus.conf" -- "$self" "$@" 2>&1 |
    tee "$scratch/session.log"
  # The pipe ends when the last process of the session has ended, the panel
  # service too, which ends with the compositor's display (its toolkit ends
  # the process then): it must have shut down in order all the same.
  rc=${PIPESTATUS[0]}
  if grep -q "did not shut down" "$scratch/session.log"; then
    echo "FAIL: the panel service did not shut down in order when $name ended"
    exit 1
  fi
  exit "$rc"
}
