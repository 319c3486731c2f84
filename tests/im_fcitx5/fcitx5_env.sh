# Shared by the Fcitx 5 end-to-end runners (sourced, POSIX sh).

# fcitx5_home <scratch>: a private home under <scratch> whose fcitx5 profile
# enables vexa-pinyin (and Fcitx 5's own pinyin when VEXA_E2E_OWN_PINYIN=1,
# for the benchmarks' side-by-side run); exports the XDG folders. The caller
# sets the rest.
fcitx5_home() {
  mkdir -p "$1/home/.config/fcitx5" "$1/home/.local/share" "$1/run"
  chmod 700 "$1/run" "$1/home/.config"
  export HOME="$1/home" XDG_CONFIG_HOME="$1/home/.config"
  export XDG_DATA_HOME="$1/home/.local/share" XDG_RUNTIME_DIR="$1/run"
  export XDG_CACHE_HOME="$1/home/.cache"
  unset DISPLAY WAYLAND_DISPLAY
  cat > "$XDG_CONFIG_HOME/fcitx5/profile" <<P
[Groups/0]
Name=Default
Default Layout=us
DefaultIM=vexa-pinyin

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[Groups/0/Items/1]
Name=vexa-pinyin
Layout=

[GroupOrder]
0=Default
P
  if [ "${VEXA_E2E_OWN_PINYIN:-0}" = 1 ]; then
    printf '\n[Groups/0/Items/2]\nName=pinyin\nLayout=\n' >> "$XDG_CONFIG_HOME/fcitx5/profile"
  fi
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
    fcitx5 --disable=all --enable="$FCITX5_ADDONS" > fcitx5.log 2>&1 &
    pid=$!
    gdbus wait --session --timeout 30 org.fcitx.Fcitx5
    rc=0; /usr/bin/python3 "$@" || rc=$?
    kill $pid; wait $pid 2>/dev/null || true
    [ $rc = 0 ] || tail -n 40 fcitx5.log >&2
    exit $rc' sh "$@"
}
