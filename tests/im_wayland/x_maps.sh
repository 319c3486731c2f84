#!/bin/bash
# Logs every window mapped on the X display of DISPLAY, as it is mapped: its
# id, WM_CLASS and _NET_WM_PID (read at once, while the window exists).
#   x_maps.sh LOG
# A probe window of its own is mapped until its map is logged ("probe ID"
# names it), which shows that maps reach the log. Runs until the display goes.
#   x_maps.sh --check LOG
# Passes when the probe's map was logged and no window of the panel service
# (a WM_CLASS with "vexa") was ever mapped.
#   x_maps.sh --check-shown LOG
# Passes when the probe's map was logged and a window of the panel service
# was mapped (an X11 application gets the panel's own windows).
# probe_seen LOG ID: the probe's map was logged.
probe_seen() {
  grep -q "^map $2 " "$1"
}
if [ "$1" = --check ] || [ "$1" = --check-shown ]; then
  log=$2
  probes=$(sed -n 's/^probe \(0x[0-9a-f]*\)$/\1/p' "$log")
  seen=""
  for p in $probes; do
    probe_seen "$log" "$p" && seen=$p
  done
  [ -n "$seen" ] || { cat "$log"*; echo "FAIL: the maps on the Xwayland screen were not seen"; exit 1; }
  mapped=$(grep -i vexa "$log" || true)
  if [ "$1" = --check-shown ]; then
    [ -n "$mapped" ] || { cat "$log"; echo "FAIL: no window of the panel service mapped on the X screen"; exit 1; }
    echo "ok    the panel service's windows mapped on the X screen:"
    echo "$mapped"
    exit 0
  fi
  [ -z "$mapped" ] || { echo "FAIL: windows of the panel service mapped on the Xwayland screen:"; echo "$mapped"; exit 1; }
  echo "ok    no window of the panel service mapped on the Xwayland screen"
  exit 0
fi
here=$(cd "$(dirname "$0")" && pwd)
log=$1
: >> "$log"
echo "watching $DISPLAY" >> "$log.err"
stdbuf -oL xev -root -event substructure 2>>"$log.err" | while IFS= read -r line; do
  case $previous in
    MapNotify*)
      window=$(sed -n 's/.*event 0x[0-9a-f]*, window \(0x[0-9a-f]*\), override.*/\1/p' <<< "$line")
      [ -n "$window" ] &&
        echo "map $window $(xprop -id "$window" WM_CLASS _NET_WM_PID 2>&1 | tr '\n' ' ')" >> "$log"
      ;;
  esac
  previous=$line
done &
# Probing ends ("probed") once the probe's map is logged, or when the display
# has gone (the probe ends with it). The probe is a window no window manager
# takes (x_map_probe.py); mapped again every half second, as its first map can
# come before the logger listens. No deadline: a busy machine may take long.
trap '' PIPE  # the probe has gone with the display
coproc probe_run { exec /usr/bin/python3 "$here/x_map_probe.py" 2>>"$log.err"; }
probe_pid=$probe_run_PID  # bash unsets probe_run_PID once the probe has ended
probe=""
read -r -u "${probe_run[0]}" probe
n=0
until [ -z "$probe" ] || probe_seen "$log" "$probe" || ! kill -0 "$probe_pid" 2>/dev/null; do
  sleep 0.1
  n=$((n + 1))
  [ $((n % 5)) != 0 ] || echo >&"${probe_run[1]}"
done 2>/dev/null
echo "probe $probe" >> "$log"
kill "$probe_pid" 2>/dev/null
echo "probed" >> "$log"
wait
