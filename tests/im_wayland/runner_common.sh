# Sourced by the runners that start one compositor session themselves
# (run_mutter_typing.sh, run_kwin_typing.sh), with $scratch set and
# runner_logs naming the logs in $scratch that a failure shows (in the inner
# part, under the private bus; the outer part uses runner_session).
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
# runner_session WAYLAND_DISPLAY: the private session bus's configuration in
# $scratch/bus.conf (its services the staged install's) and the session's
# environment, which the activated panel service sees too: the staged
# application, its libraries through their own RUNPATH. Sets app and addons.
runner_session() {
  cat > "$scratch/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch/run</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$staged/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  app=$(sed -n 's/^app=//p' "$staged/stage.env")
  addons=$(sed -n 's/^addons=//p' "$staged/stage.env")
  unset DISPLAY WAYLAND_DISPLAY LD_LIBRARY_PATH GTK_IM_MODULE QT_IM_MODULE XMODIFIERS
  export VEXA_APP_DIR="$app" XDG_DATA_DIRS="$staged/data:/usr/share"
  export XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY="$1" LANG=C.UTF-8 LC_ALL=C.UTF-8
  export FCITX_ADDON_DIRS="$addons:$(dirname "$immod" | sed 's|/gtk-3.0/.*||')/fcitx5"
  export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
}
