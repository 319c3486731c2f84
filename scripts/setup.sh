#!/usr/bin/env bash
# Installs the Debian packages that building and running vexa need:
#   scripts/setup.sh           the build (compiler, CMake, the libraries' development
#                              packages, the data the build turns into lexicons)
#   scripts/setup.sh --tests   also the test stack: Fcitx 5 itself, X and Wayland
#                              servers, the sanitizer toolchain, Fcitx 4 unpacked into a
#                              private root under .deps/, the benchmarks' peers, ...
# Fcitx 5 itself is not installed without --tests: a desktop has its input method
# already, and on a Fcitx 4 desktop installing fcitx5 would remove Fcitx 4. On a
# machine with Fcitx 4 (fcitx-bin) the private Fcitx 4 root is unpacked without
# --tests as well, so that the build makes the Fcitx 4 module.
# Idempotent and non-interactive; safe to run again. Needs root (or sudo).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)

tests=0
case ${1:-} in
  "") ;;
  --tests) tests=1 ;;
  *) echo "usage: scripts/setup.sh [--tests]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

packages=(
  # toolchain; file for cpack's Depends (dpkg-shlibdeps)
  build-essential cmake ninja-build pkg-config file
  # libraries (Thrift's headers use Boost's)
  libfmt-dev libspdlog-dev libsimpleini-dev libssl-dev zlib1g-dev
  libopencc-dev libjsoncpp-dev libpugixml-dev libzip-dev
  libthrift-dev thrift-compiler libboost-dev
  libglib2.0-dev libglib2.0-dev-bin
  # gdbus, for scripts/enable.sh
  libglib2.0-bin
  qtbase5-dev qtbase5-dev-tools libqt5svg5-dev
  libdbus-1-dev libsystemd-dev
  libx11-dev libxi-dev libxcb1-dev libfontconfig-dev libxtst-dev libxrandr-dev libwayland-dev
  libwebsockets-dev libpulse-dev
  # Fcitx 5's development files (the add-on); not Fcitx 5 itself
  libfcitx5core-dev libfcitx5utils-dev libfcitx5config-dev fcitx5-modules-dev
  # data the build turns into lexicons (with python3), and a font with the characters
  rime-data-pinyin-simp unicode-data python3 fonts-wqy-microhei
)
test_packages=(
  # toolchain: compiler cache, naming and format checks, sanitizers and fuzzing
  ccache clang clang-format clang-tidy libclang-rt-14-dev lld git
  # test and bench
  libgtest-dev libgmock-dev libbenchmark-dev librapidcheck-dev
  libicu-dev libgtk-3-dev libxkbcommon-dev wayland-protocols
  opencc libopencc-data pulseaudio pulseaudio-utils
  # Fcitx 5 (Fcitx 4 is unpacked into a private prefix below)
  fcitx5 fcitx5-modules fcitx5-frontend-gtk3
  # Fcitx 5's own pinyin: the anchor the end-to-end benchmarks type side by side with
  fcitx5-chinese-addons
  # libraries the private Fcitx 4 below links (its own packages are not installed)
  libdbus-1-3 libjson-c5 libuuid1 libxkbcommon0 libenchant-2-2 libglib2.0-0
  # run-time and end-to-end test stack
  dbus dbus-x11 xvfb xdotool x11-utils x11-xserver-utils xauth python3-gi gir1.2-gtk-3.0
  # typing on Wayland: compositors, their key and screenshot tools, Qt 5 applications
  weston sway wtype grim xwayland qtwayland5 fcitx5-frontend-qt5 python3-pyqt5
  # KDE's compositor: the focus-window helper (KDE output devices), typing and
  # global shortcuts (its own kglobalaccel); its fake-input protocol for the
  # tests' key driver
  kwin-wayland plasma-wayland-protocols
  # GNOME's compositor (headless) for typing on GNOME
  mutter
  # benchmark peers of the lexicon store
  libmarisa-dev liblmdb-dev libleveldb-dev libsqlite3-dev rime-data-luna-pinyin
  # misc tools used by scripts
  unzip zip
  # load for checking that the tests hold on a busy machine
  stress-ng
)
if [ "$tests" = 1 ]; then packages+=("${test_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  if ! installed "$p"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ -n "$SUDO" ] && ! command -v sudo > /dev/null; then
    {
      echo "setup: installing packages needs root, and this machine has no sudo. Run it as root:"
      echo "setup:   su -c '$0${1:+ $1}'"
      echo "setup: or, as root, install sudo (apt-get install sudo), add yourself to its group"
      user=$(id -un 2> /dev/null || true)
      echo "setup: (adduser ${user:-$(id -u)} sudo), log in again and run this again."
      echo "setup: (${#missing[@]} packages to install; nothing was changed)"
    } >&2
    exit 1
  fi
  $SUDO apt-get update -q
  # apt may make room for a package by removing another (Fcitx 5 takes the place of
  # Fcitx 4 on a Fcitx 4 desktop): ask it what it would do first, and remove nothing.
  plan=$(LC_ALL=C apt-get -s -q --no-install-recommends install "${missing[@]}" 2>&1) ||
    { echo "$plan" >&2; exit 1; }
  removed=$(sed -n 's/^Remv \([^ ]*\).*/\1/p' <<<"$plan" | sort -u | tr '\n' ' ')
  if [ -n "$removed" ]; then
    {
      echo "setup: stopped: installing what is missing would remove: ${removed% }"
      echo "setup: nothing was installed or removed."
      if [ "$tests" = 1 ]; then
        echo "setup: the test stack (Fcitx 5 among it) cannot live beside them. To build only,"
        echo "setup: run scripts/setup.sh without --tests; to test, use a machine or a container"
        echo "setup: without them."
      fi
      echo "setup: to accept the removal, install the packages yourself (as root, or with"
      echo "setup: sudo), then run this again:"
      echo "setup:   ${SUDO:+sudo }apt-get install --no-install-recommends ${missing[*]}"
    } >&2
    exit 1
  fi
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Fcitx 4 conflicts with Fcitx 5 as a package, so its development files and daemon
# are unpacked into a private root that the build and tests point at.
if [ "$tests" = 0 ] && ! installed fcitx-bin; then
  echo "setup: done (no Fcitx 4 here: the build leaves the Fcitx 4 module out)"
  exit 0
fi
fcitx4_root="${VEXA_FCITX4_ROOT:-$top/.deps/fcitx4}"

# What this writes belongs to whoever owns the place it goes: run as root for a
# clone that is someone else's, it writes there as the clone's owner (who can
# then remove it), never as root. Outside the clone, the owner of the nearest
# folder that exists.
owner_of=$fcitx4_root
case $fcitx4_root in "$top"/*) owner_of=$top ;; esac
while [ ! -e "$owner_of" ]; do owner_of=$(dirname "$owner_of"); done
owner=$(stat -c %u:%g "$owner_of")
as_owner() { "$@"; }
if [ "$(id -u)" -eq 0 ] && [ "${owner%:*}" != 0 ]; then
  as_owner() { setpriv --reuid="${owner%:*}" --regid="${owner#*:}" --clear-groups -- "$@"; }
  # A run of an earlier setup.sh left its folders in the clone root's: give them back.
  case $fcitx4_root in
    "$top"/*)
      first=${fcitx4_root#"$top"/}
      first=$top/${first%%/*}
      if [ -e "$first" ]; then chown -hR "$owner" "$first"; fi ;;
  esac
fi

# fetch <folder> <package>...: apt-get download into a new folder under $work. As
# root apt downloads as its user _apt, which must be able to write there (else it
# downloads as root and says so); the folder is readable by the owner above.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
fetch() {
  local dir=$1
  shift
  mkdir -m 0755 "$dir"
  if [ "$(id -u)" -eq 0 ] && getent passwd _apt > /dev/null; then chown _apt "$dir"; fi
  (cd "$dir" && apt-get download "$@" > /dev/null)
}

if [ ! -e "$fcitx4_root/.complete" ]; then
  fetch "$work/fcitx4" fcitx-bin fcitx-data fcitx-libs-dev fcitx-modules \
    fcitx-module-dbus libfcitx-core0 libfcitx-config4 libfcitx-utils0 libfcitx-gclient1
  as_owner rm -rf "$fcitx4_root"
  as_owner mkdir -p "$fcitx4_root"
  for deb in "$work/fcitx4"/*.deb; do as_owner dpkg-deb -x "$deb" "$fcitx4_root"; done
  if [ ! -e "$fcitx4_root/usr/lib/fcitx" ]; then
    as_owner ln -s x86_64-linux-gnu/fcitx "$fcitx4_root/usr/lib/fcitx"
  fi
  as_owner touch "$fcitx4_root/.complete"
fi
if [ "$tests" = 0 ]; then
  echo "setup: done"
  exit 0
fi
# Packages that the package test installs into a throw-away root without the network
# (tests/install/package_test.sh): the Fcitx 4 libraries that vexa-fcitx4 depends on, and
# Fcitx 4 itself for a Fcitx 4 desktop. Also fetched for a root unpacked before they were kept.
fcitx4_debs=(libfcitx-core0 libfcitx-config4 libfcitx-utils0 fcitx-bin libgettextpo0)
wanted=()
for p in "${fcitx4_debs[@]}"; do
  if ! compgen -G "$fcitx4_root/debs/${p}_*.deb" > /dev/null; then wanted+=("$p"); fi
done
as_owner mkdir -p "$fcitx4_root/debs"
if [ "${#wanted[@]}" -gt 0 ]; then
  fetch "$work/debs" "${wanted[@]}"
  as_owner cp "$work/debs"/*.deb "$fcitx4_root/debs/"
fi
# Fcitx 4's own pinyin, the anchor bench/fcitx4_e2e types side by side with (also added to a
# root unpacked before it was needed).
if [ ! -e "$fcitx4_root/usr/lib/x86_64-linux-gnu/fcitx/fcitx-pinyin.so" ]; then
  fetch "$work/pinyin" fcitx-pinyin
  as_owner dpkg-deb -x "$work/pinyin"/fcitx-pinyin_*.deb "$fcitx4_root"
fi
echo "setup: done"
