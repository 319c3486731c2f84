#!/bin/bash
# Logs every window mapped on the X display of DISPLAY, as it is mapped: its
# id, WM_CLASS and _NET_WM_PID (read at once, while the window exists).
#   x_maps.sh LOG
# A probe window of its own is mapped until its map is logged ("probe ID"
# names it), which shows that maps reach the log. Runs until the display goes.
#   x_maps.sh --check LOG
# Passes when the probe's map was logged and no window of the panel service
# (a WM_CLASS with "vexa") was ever mapped.
# probe_seen LOG ID: the probe's map was logged. A compositor that frames
# the windows it manages (mutter) maps the probe's frame, logged just before
# the probe names itself.
probe_seen() {
  grep -q "^map $2 " "$1" || grep -B1 "^probe $2\$" "$1" | grep -q "^map "
}
if [ "$1" = --check ]; then
  log=$2
  probes=$(sed -n 's/^probe \(0x[0-9a-f]*\)$/\1/p' "$log")
  seen=""
  for p in $probes; do
    probe_seen "$log" "$p" && seen=$p
  done
  [ -n "$seen" ] || { cat "$log"*; echo "FAIL: the maps on the Xwayland screen were not seen"; exit 1; }
  mapped=$(grep -i vexa "$log" || true)
  [ -z "$mapped" ] || { echo "FAIL: windows of the panel service mapped on the Xwayland screen:"; echo "$mapped"; exit 1; }
  echo "ok    no window of the panel service mapped on the Xwayland screen"
  exit 0
fi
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
# Probing ends ("probed") before the caller lets anything take the focus: a
# probe window mapped later could take it.
for _ in 1 2 3; do
  probe=$(timeout 3 stdbuf -oL xev -name vexa-map-probe 2>/dev/null |
          sed -n 's/^Outer window is \(0x[0-9a-f]*\).*/\1/p')
  echo "probe $probe" >> "$log"
  [ -n "$probe" ] && probe_seen "$log" "$probe" && break
done
echo "probed" >> "$log"
wait
