# Shared by the Fcitx 5 end-to-end runners (sourced, POSIX sh).

# fcitx5_home <scratch>: a private home under <scratch> whose fcitx5 profile
# enables vexa-pinyin (and Fcitx 5's own pinyin when VEXA_E2E_OWN_PINYIN=1,
# for the benchmarks' side-by-side run); exports the XDG folders. The caller
# sets the rest. Fcitx's own pinyin is in a group of its own ("Own", beside
# the same layout), so that each input method is switched as a user who has
# only it would switch: with three input methods in one group, Ctrl+Space
# right after a Shift tap enumerates (Fcitx 5 counts the Shift tap's release
# as a key still held) and lands on whichever input method comes next.
fcitx5_home() {
  mkdir -p "$1/home/.config/fcitx5" "$1/home/.local/share" "$1/run"
  chmod 700 "$1/run" "$1/home/.config"
  export HOME="$1/home" XDG_CONFIG_HOME="$1/home/.config"
  export XDG_DATA_HOME="$1/home/.local/share" XDG_RUNTIME_DIR="$1/run"
  export XDG_CACHE_HOME="$1/home/.cache"
  unset DISPLAY WAYLAND_DISPLAY
  profile="$XDG_CONFIG_HOME/fcitx5/profile" groups=Default
  if [ "${VEXA_E2E_NO_VEXA:-0}" = 1 ]; then
    # A user who types with Fcitx 5's own input methods only.
    fcitx5_layout_group 0 Default > "$profile"
  else
    fcitx5_group 0 Default vexa-pinyin > "$profile"
  fi
  if [ "${VEXA_E2E_OWN_PINYIN:-0}" = 1 ]; then
    fcitx5_group 1 Own pinyin >> "$profile"
    groups="Default Own"
  fi
  echo "[GroupOrder]" >> "$profile"
  i=0
  for g in $groups; do echo "$i=$g" >> "$profile"; i=$((i + 1)); done
}

# fcitx5_group <index> <name> <input method>: a profile group of the US
# layout and one input method, the default.
fcitx5_group() {
  cat <<P
[Groups/$1]
Name=$2
Default Layout=us
DefaultIM=$3

[Groups/$1/Items/0]
Name=keyboard-us
Layout=

[Groups/$1/Items/1]
Name=$3
Layout=

P
}

# fcitx5_layout_group <index> <name>: a profile group of the US layout alone.
fcitx5_layout_group() {
  cat <<P
[Groups/$1]
Name=$2
Default Layout=us
DefaultIM=keyboard-us

[Groups/$1/Items/0]
Name=keyboard-us
Layout=

P
}

# fcitx5_run [dbus-run-session options] -- <script> [args...]: runs the driver
# script against a private fcitx5 on a private session bus, in the current
# folder; prints the end of fcitx5's log when the script fails.
fcitx5_run() {
  opts=""
  while [ "$1" != "--" ]; do opts="$opts $1"; shift; done
  shift
  own=""
  [ "${VEXA_E2E_OWN_PINYIN:-0}" = 1 ] && own=,pinyin,punctuation
  # Fcitx 5 add-ons a test adds (VEXA_E2E_EXTRA_ADDONS, comma-separated).
  own="$own${VEXA_E2E_EXTRA_ADDONS:+,$VEXA_E2E_EXTRA_ADDONS}"
  # shellcheck disable=SC2086
  FCITX5_ADDONS="dbus,dbusfrontend,keyboard,vexa$own" exec dbus-run-session $opts -- sh -c '
    # VEXA_E2E_FCITX5_HEADLESS=1: Fcitx 5 itself knows no display (the
    # services it has the bus start still get the environment of the bus).
    # VEXA_E2E_FCITX5_DISPLAY: the DISPLAY of Fcitx 5 alone.
    if [ "${VEXA_E2E_FCITX5_HEADLESS:-0}" = 1 ]; then
      env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY \
        fcitx5 --disable=all --enable="$FCITX5_ADDONS" > fcitx5.log 2>&1 &
    elif [ -n "${VEXA_E2E_FCITX5_DISPLAY:-}" ]; then
      DISPLAY="$VEXA_E2E_FCITX5_DISPLAY" \
        fcitx5 --disable=all --enable="$FCITX5_ADDONS" > fcitx5.log 2>&1 &
    else
      fcitx5 --disable=all --enable="$FCITX5_ADDONS" > fcitx5.log 2>&1 &
    fi
    pid=$!
    gdbus wait --session --timeout 30 org.fcitx.Fcitx5
    rc=0; /usr/bin/python3 "$@" || rc=$?
    kill $pid; wait $pid 2>/dev/null || true
    [ $rc = 0 ] || tail -n 40 fcitx5.log >&2
    exit $rc' sh "$@"
}
