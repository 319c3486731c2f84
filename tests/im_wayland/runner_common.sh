# Sourced by the runners that start one compositor session themselves
# (run_mutter_typing.sh, run_kwin_typing.sh), with $scratch set and
# runner_logs naming the logs in $scratch that a failure shows.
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
