#!/bin/sh
# ctest fixture: a private session bus for the tests that need one, never the
# user's. The bus has no service folders, so nothing is auto-started on it.
# Usage: test_bus.sh start|stop <folder> [<policy folder>]
#   (address: unix:path=<folder>/bus)
# With a policy folder the bus is system-like instead: <type>system</type>,
# name ownership and method calls denied by default as on the system bus, and
# the policy files of the folder included as the system bus includes
# system.d; the folder is then 0755, so that callers run as other users reach
# the socket (clients use DBUS_SYSTEM_BUS_ADDRESS).
set -e
cmd=$1; dir=$2; policy=${3:-}
case "$cmd" in
  start)
    if [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      kill "$(cat "$dir/pid")" 2>/dev/null || true
    fi
    rm -rf "$dir"; mkdir -p "$dir"; chmod 700 "$dir"
    if [ -z "$policy" ]; then
      type=session
      rules='<allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>'
      include=
    else
      chmod 755 "$dir"
      type=system
      rules='<allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>'
      include="<includedir>$policy</includedir>"
    fi
    cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$type</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    $rules
  </policy>
  $include
</busconfig>
CONF
    dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid > "$dir/pid"
    i=0
    while [ ! -S "$dir/bus" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    [ -S "$dir/bus" ]
    ;;
  stop)
    if [ -f "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
    ;;
esac
