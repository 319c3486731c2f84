#!/bin/sh
# ctest fixture: a private X display (Xvfb) for the tests that need one.
# Usage: test_display.sh start|stop <folder> <display number> [<Xft.dpi>|-] [<width>x<height>]
#        [two-monitors]
# (the screen is 1920x1080 unless given; "-" leaves Xft.dpi unset;
# "two-monitors" splits the screen into two RandR monitors side by side, the
# left one primary, as "xrandr --setmonitor" sets them).
set -e
cmd=$1; dir=$2; num=$3; dpi=${4:-}; screen=${5:-1920x1080}; monitors=${6:-}
[ "$dpi" != - ] || dpi=
case "$cmd" in
  start)
    if [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      kill "$(cat "$dir/pid")" 2>/dev/null || true
      sleep 0.2
    fi
    rm -rf "$dir"; mkdir -p "$dir"
    Xvfb ":$num" -screen 0 "${screen}x24" -dpi 96 -nolisten tcp -noreset > "$dir/xvfb.log" 2>&1 &
    echo $! > "$dir/pid"
    i=0
    until xdpyinfo -display ":$num" > /dev/null 2>&1; do
      i=$((i + 1))
      if [ $i -ge 100 ] || ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
        cat "$dir/xvfb.log" >&2; exit 1
      fi
      sleep 0.05
    done
    if [ "$monitors" = two-monitors ]; then
      w=${screen%x*}; h=${screen#*x}; half=$((w / 2))
      xrandr --display ":$num" --setmonitor '*vexa-left' "$half/254x$h/286+0+0" screen > /dev/null
      xrandr --display ":$num" --setmonitor vexa-right "$half/254x$h/286+$half+0" none > /dev/null
    fi
    if [ -n "$dpi" ]; then
      xprop -display ":$num" -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	$dpi"
    fi
    ;;
  stop)
    if [ -f "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
    ;;
esac
