# Shared by the end-to-end runners (sourced, POSIX sh): a staged install of
# the build and a private session bus that activates the staged service.
#
# stage_install <scratch> <build dir>: installs the build under <scratch>/stage
# (DESTDIR), the Fcitx 4 module included, points the staged activation files at the staged application
# folder, and writes <scratch>/bus.conf, a session bus listening
# in <scratch>/run whose service folder <scratch>/services holds the staged
# activation files. The panel and engine services it activates are the GDBus
# ones as installed, or the types VEXA_TEST_PANEL_SERVICE_TYPE and
# VEXA_TEST_ENGINE_SERVICE_TYPE name (qdbus; thrift for the engine). The
# input methods VEXA_TEST_ENGINE_IMS lists ("<front-end>/<input method>", e.g.
# fcitx4/vexa) get their engine from the engine service of that type (ise.ini
# [runtime] type, gdbus when unset): set here, before any front-end starts, as
# a front-end may start the panel service, which reads it, at once.
# VEXA_TEST_SERVICE_PRELUDE: shell commands each start of the panel service
# runs before the service itself (a slow start: "sleep 6"). Sets:
# stage, app (the staged application folder), appdir (the installed one);
# cache <name> reads a path from the build's cache.
#
# bus_conf <listen folder> [<service folder>] (also for the typing harness):
# a private session bus's configuration, on the output: a session bus
# listening in the folder, for clients of this user (EXTERNAL), that
# activates the services of the service folder (none without one) and lets
# every client own any name and eavesdrop; a client may wait for as many
# answers at once as on a desktop's session bus (a typist's keys sent
# without waiting while the input method is busy: dbus-daemon's own default
# refuses the 129th).
bus_conf() {
  cat <<C
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$1</listen>
  <auth>EXTERNAL</auth>
  ${2:+<servicedir>$2</servicedir>}
  <limit name="max_replies_per_connection">50000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
C
}

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }

stage_install() {
  build_dir=$2
  stage="$1/stage"
  mkdir -p "$1/services" "$1/run"
  chmod 700 "$1/run"
  DESTDIR="$stage" cmake --install "$build_dir" > "$1/install.log"
  # The Fcitx 4 module too, which a full install leaves out where no Fcitx 4 is.
  DESTDIR="$stage" cmake --install "$build_dir" --component fcitx4 >> "$1/install.log"
  appdir=$(cache VEXA_APP_DIR)
  app="$stage$appdir"
  for service in com.vexa.panel.service com.vexa.hotkey.service com.vexa.engine.service; do
    sed "s|$appdir|$app|g" "$stage$(cache VEXA_DBUS_SERVICES_DIR)/$service" > "$1/services/$service"
  done
  if [ -n "${VEXA_TEST_PANEL_SERVICE_TYPE:-}" ]; then  # the panel service's plug-in (gdbus or qdbus)
    sed -i "s|libvexa-panel-service-gdbus\.so|libvexa-panel-service-$VEXA_TEST_PANEL_SERVICE_TYPE.so|" \
      "$1/services/com.vexa.panel.service"
    grep -q "libvexa-panel-service-$VEXA_TEST_PANEL_SERVICE_TYPE\.so" "$1/services/com.vexa.panel.service" ||
      { echo "stage_install: no panel service plug-in $VEXA_TEST_PANEL_SERVICE_TYPE" >&2; return 1; }
  fi
  if [ -n "${VEXA_TEST_ENGINE_SERVICE_TYPE:-}" ]; then
    sed -i "s|--type=gdbus|--type=$VEXA_TEST_ENGINE_SERVICE_TYPE|" "$1/services/com.vexa.engine.service"
  fi
  for im in ${VEXA_TEST_ENGINE_IMS:-}; do
    ise="$app/etc/modules/im/$im/ise.ini"
    type=${VEXA_TEST_ENGINE_SERVICE_TYPE:-gdbus}
    sed -i "0,/^type = inner\$/s//type = $type/" "$ise"
    grep -qx "type = $type" "$ise" || { echo "stage_install: $ise names no engine type" >&2; return 1; }
  done
  if [ -n "${VEXA_TEST_SERVICE_PRELUDE:-}" ]; then
    # Shell commands every start of the panel service runs first (a slow
    # start: "sleep 6"), before the front-end starts and asks for it.
    svc="$1/services/com.vexa.panel.service"
    exec_line=$(sed -n 's/^Exec=//p' "$svc")
    printf '#!/bin/sh\n%s\nexec %s\n' "$VEXA_TEST_SERVICE_PRELUDE" "$exec_line" \
      > "$1/services/prelude-service.sh"
    chmod 755 "$1/services/prelude-service.sh"
    printf '[D-BUS Service]\nName=com.vexa.panel\nExec=%s\n' "$1/services/prelude-service.sh" > "$svc"
  fi
  bus_conf "$1/run" "$1/services" > "$1/bus.conf"
}
