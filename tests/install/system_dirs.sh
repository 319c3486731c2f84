# Sourced (POSIX sh) by the install tests: where this system's Fcitx 5,
# session and system bus and systemd look for our files, asked of them, not of our build.
fcitx5_addons="$(pkg-config --variable=libdir Fcitx5Core)/fcitx5"
fcitx5_data="$(pkg-config --variable=prefix Fcitx5Core)/share/fcitx5"
dbus_services=$(pkg-config --variable=session_bus_services_dir dbus-1)
dbus_policy="$(pkg-config --variable=datadir dbus-1)/dbus-1/system.d"
user_units=$(pkg-config --variable=systemduserunitdir systemd 2>/dev/null || true)
user_units=${user_units:-/usr/lib/systemd/user}

fail() { echo "FAIL: $*" >&2; exit 1; }
unset LD_LIBRARY_PATH

# runpaths_stay_inside <root>: every RUNPATH/RPATH of an ELF file under root
# is relative to the file ($ORIGIN), so a staged tree loads its own libraries.
runpaths_stay_inside() {
  bad=$(find "$1" -type f \( -name '*.so' -o -path '*/bin/*' \) | while read -r f; do
    readelf -d "$f" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' |
      tr ':' '\n' | while read -r p; do
        case $p in '$ORIGIN'*) ;; *) echo "$f searches $p" ;; esac
      done
  done)
  [ -z "$bad" ] || fail "$bad"
}

# own_libraries <root> <file>: every libvexa library the file needs resolves
# under root.
own_libraries() {
  out=$(ldd "$2") || fail "ldd $2"
  echo "$out" | grep -q "not found" && fail "$2: $out"
  echo "$out" | grep 'libvexa' | grep -v "=> $1/" && fail "$2 loads libraries outside $1"
  return 0
}
