#!/bin/sh
# The Debian packages of the build (cpack -G DEB): file names, Depends from
# the shared libraries, the Fcitx 4 module apart, and the add-on, the
# activation file and the unit where Fcitx 5, D-Bus and systemd look; then
# README.md's own install and uninstall lines and its quick start, run for
# real in a throw-away copy of this machine's root.
# Usage: package_test.sh <scratch> <build dir> <source dir> [<Fcitx 4 root>]
set -eu
scratch=$1 build=$2 source=$3 fcitx4_root=${4:-}
. "$(dirname "$0")/system_dirs.sh"
rm -rf "$scratch" && mkdir -p "$scratch"
cd "$scratch"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" > cpack.log 2>&1 ||
  { cat cpack.log; fail "cpack"; }
deb=vexa_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb: $(ls)"

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' > files.txt
for f in "$fcitx5_addons/libvexa-fcitx5.so" "$fcitx5_data/addon/vexa.conf" \
         "$fcitx5_data/inputmethod/vexa-pinyin.conf" "$dbus_services/com.vexa.panel.service" \
         "$user_units/vexa-panel.service" "$dbus_services/com.vexa.hotkey.service" \
         "$user_units/vexa-hotkey.service" /opt/apps/com.vexa/bin/vexa-panel-service \
         /opt/apps/com.vexa/etc/ui.ini /opt/apps/com.vexa/share/dict/pinyin/pinyin_simp.lex \
         /opt/apps/com.vexa/bin/vexa-uinput "$dbus_policy/com.vexa.uinput.conf" \
         /opt/apps/com.vexa/bin/vexa-hotkey-service /opt/apps/com.vexa/etc/hotkey.ini \
         /opt/apps/com.vexa/lib/x86_64-linux-gnu/libvexa-hotkey.so; do
  grep -qx "$f" files.txt || fail "$deb lacks $f"
done
# The folders no package owns on Debian (/opt, made by base-files) are not
# the package's: listed, dpkg would take an empty one away with it.
unowned() { # <file list>
  grep -xE '/(opt|srv|mnt|media|etc/opt|var/opt|usr/local(/[a-z]+)*)/?' "$1" || true
}
[ -z "$(unowned files.txt)" ] || fail "$deb lists $(unowned files.txt)"
# vexa-uinput's group and root-only secret come from the maintainer scripts;
# the secret is never in the package.
grep -q 'etc/uinput' files.txt && fail "$deb ships a uinput secret"
dpkg-deb -e "$deb" control
for script in preinst postinst postrm; do
  [ -x "control/$script" ] || fail "no executable $script"
  sh -n "control/$script" || fail "$script: syntax"
done
grep -q 'for folder in /opt;' control/preinst || fail "preinst does not make a missing /opt"
grep -q 'groupadd --system vexa-uinput' control/postinst || fail "postinst makes no group"
grep -q '/opt/apps/com.vexa/etc/uinput/secret' control/postinst || fail "postinst makes no secret"
grep -q 'chmod 0600' control/postinst || fail "the secret is not root-only"
grep -q 'libvexa-fcitx4' files.txt && fail "$deb holds the Fcitx 4 module"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libfcitx5core libqt5gui5 libsystemd0; do
  echo "$depends" | grep -q "$d" || fail "Depends lacks $d: $depends"
done
echo "$depends" | grep -q 'fcitx-' && fail "$deb depends on Fcitx 4: $depends"

# Unpacked, the activation file and the unit start a program that is there
# and loads the package's own libraries.
dpkg-deb -x "$deb" root
exec_line=$(sed -n 's/^Exec=//p' "root$dbus_services/com.vexa.panel.service")
unit_line=$(sed -n 's/^ExecStart=//p' "root$user_units/vexa-panel.service")
[ "$exec_line" = "$unit_line" ] || fail "activation '$exec_line', unit '$unit_line'"
grep -qx 'SystemdService=vexa-panel.service' "root$dbus_services/com.vexa.panel.service" ||
  fail "the activation file does not hand over to the unit"
[ -x "root${exec_line%% *}" ] || fail "no program ${exec_line%% *}"
hotkey_exec=$(sed -n 's/^Exec=//p' "root$dbus_services/com.vexa.hotkey.service")
[ "$hotkey_exec" = "$(sed -n 's/^ExecStart=//p' "root$user_units/vexa-hotkey.service")" ] ||
  fail "hotkey activation and unit differ"
[ -x "root$hotkey_exec" ] || fail "no program $hotkey_exec"
runpaths_stay_inside root
own_libraries "$PWD/root" "$PWD/root$fcitx5_addons/libvexa-fcitx5.so"

deb4=
if [ -f "$build/lib/libvexa-fcitx4.so" ]; then
  deb4=vexa-fcitx4_${version}_amd64.deb
  [ -f "$deb4" ] || fail "no $deb4: $(ls)"
  dpkg-deb -c "$deb4" | awk '{print $NF}' | sed 's|^\./|/|' > files4.txt
  grep -q '/fcitx/libvexa-fcitx4.so$' files4.txt || fail "$deb4 lacks the module"
  [ -z "$(unowned files4.txt)" ] || fail "$deb4 lists $(unowned files4.txt)"
  depends4=$(dpkg-deb -f "$deb4" Depends)
  for d in "vexa (= $version)" libfcitx-core0 libfcitx-config4 libfcitx-utils0; do
    echo "$depends4" | grep -qF "$d" || fail "$deb4 Depends lacks $d: $depends4"
  done
  dpkg-deb -x "$deb4" root
fi
# Log lines and messages name source files relative to the tree: nothing we
# ship carries the path of the machine that built it.
built_here=$(grep -rlF -e "$source/" -e "$build/" root || true)
[ -z "$built_here" ] || fail "files naming $source: $built_here"

# README.md's install and uninstall lines (its Install and Uninstall
# sections, and the Fcitx 4 desktop's own), one per package.
readme_line() { # <section's heading> <pattern>
  awk -v section="$1" -v pattern="$2" '
    $0 == section {on = 1; level = index(section, " "); next}
    on && /^ *```/ {code = !code; next}
    on && !code && /^#+ / && index($0, " ") <= level {exit}
    on && code && $0 ~ pattern {print; exit}' "$source/README.md"
}
install_vexa=$(readme_line '## Install' '^ *(sudo )?apt install .*/vexa_')
purge_vexa=$(readme_line '## Uninstall' '^ *(sudo )?apt purge vexa( |$)')
install_source=$(readme_line '## Install' '^ *(sudo )?cmake --install build')
uninstall_source=$(readme_line '## Uninstall' '^ *(sudo )?cmake --build build --target uninstall')
for line in install_vexa purge_vexa install_source uninstall_source; do
  eval "[ -n \"\$$line\" ]" || fail "README.md has no $line line"
done
mkdir -p build && cp "$deb" build/
if [ -n "$deb4" ]; then
  install_fcitx4=$(readme_line '## Install' '^ *(sudo )?apt install .*/vexa-fcitx4_')
  purge_fcitx4=$(readme_line '## Uninstall' '^ *(sudo )?apt purge vexa-fcitx4( |$)')
  f4_install_vexa=$(readme_line '### With Fcitx 4' '^ *(sudo )?apt install .*/vexa_')
  f4_install_fcitx4=$(readme_line '### With Fcitx 4' '^ *(sudo )?apt install .*/vexa-fcitx4_')
  [ -n "$install_fcitx4" ] && [ -n "$purge_fcitx4" ] ||
    fail "README.md has no install and purge line of vexa-fcitx4"
  [ -n "$f4_install_vexa" ] && [ -n "$f4_install_fcitx4" ] ||
    fail "README.md's Fcitx 4 desktop has no install lines of both packages"
  readme_line '### With Fcitx 4' 'apt(-get)? install.*fcitx5' | grep . &&
    fail "README.md's Fcitx 4 desktop installs Fcitx 5"
  cp "$deb4" build/
fi

# Each case runs in a copy of this machine's root: overlays whose changes stay
# in a tmpfs, in a mount namespace of its own and without a network (apt takes
# no package from outside). The user's side of the lines (sudo) is root here.
# First the desktop is made (prepare.sh, then the case's <case>.desktop.sh if
# there is one): apt set up, the packages the case starts from, and /opt empty
# and owned by no package, as on a stock Debian 12, whatever this machine keeps
# there. Then the case's own lines (<case>.sh) run on a second overlay above
# that desktop, whose every change is the case's: what it added (every new
# file, link or folder, less the records of apt, dpkg and the system, the group
# that stays, docs/install.md, what the build tree noted, and what packages
# still installed own) goes to <case>.left; what it deleted of the desktop (a
# file, link or folder there before and gone after, less the same records) to
# <case>.deleted. Usage: in_copy <case>
[ "$(id -u)" = 0 ] || fail "installing the packages needs root (and mount namespaces)"
in_copy() {
  rm -rf layer copy before && mkdir -p layer copy before
  rc=0
  # A case that hangs ends here, with its log, well inside ctest's time-out.
  timeout -k 10 240 unshare --mount --net --fork --kill-child sh -eu -c '
    scratch=$1 kept=$2 case=$3 build=$4
    layer=$scratch/layer copy=$scratch/copy before=$scratch/before
    mount -t tmpfs tmpfs "$layer"
    mkdir "$layer/desktop" "$layer/upper" "$layer/work" "$layer/work2"
    enter() { # <lower dirs> <upper> <work> <script>: runs the script in that root
      mount -t overlay overlay -o "lowerdir=$1,upperdir=$2,workdir=$3" "$copy"
      mount --rbind /dev "$copy/dev"
      mount -t proc proc "$copy/proc"
      for d in "$scratch" $kept; do
        mkdir -p "$copy$d" && mount --bind "$d" "$copy$d"
      done
      chroot "$copy" sh -c "cd \"\$1\" && sh \"./\$2\" \"\$3\"" - "$scratch" "$4" "$case"
    }
    enter / "$layer/desktop" "$layer/work" prepare.sh
    umount -R "$copy"
    mount -t overlay overlay -o "lowerdir=$layer/desktop:/" "$before"
    enter "$layer/desktop:/" "$layer/upper" "$layer/work2" run.sh
    ignored() { # <path>: the records of apt, dpkg and the system, the bind mounts
      case $1 in
        /var/lib/dpkg/* | /var/lib/apt/* | /var/log/* | /var/cache/* | /tmp/*) ;;
        /etc/group | /etc/group- | /etc/gshadow | /etc/gshadow- | /etc/.pwd.lock) ;;
        /etc/ld.so.cache | /usr/share/icons/*/icon-theme.cache | /etc/apt/apt.conf.d/99vexa-test) ;;
        /dev | /dev/* | /proc | /proc/*) ;;
        "$scratch"* | "${kept:-$scratch}"* | "$build"/*) ;;
        *) return 1 ;;
      esac
    }
    cd "$layer/upper"
    # Added: what the upper layer holds that was not there (less a whiteout,
    # the character device that marks a deletion).
    find . -mindepth 1 ! -type c | sed "s|^\.||" | while read -r p; do
      if [ -d ".$p" ] && [ -d "$before$p" ]; then continue; fi # a folder that was there
      ignored "$p" || echo "$p"
    done > "$scratch/$case.new"
    # Deleted: the entries of a folder the case changed that are gone from it
    # (a whiteout, or a folder removed and made again, hides what was below).
    find . -type d | sed "s|^\.||" | while read -r d; do
      [ -d "$before$d" ] || continue
      ls -A "$before$d" | while read -r e; do
        [ -e "$copy$d/$e" ] || [ -L "$copy$d/$e" ] || ignored "$d/$e" || echo "$d/$e"
      done
    done > "$scratch/$case.deleted"
    # Files of packages still installed (what apt brought in with ours) are
    # not ours.
    xargs -r chroot "$copy" dpkg-query -S < "$scratch/$case.new" 2>&1 > /dev/null |
      sed -n "s/^dpkg-query: no path found matching pattern //p" > "$scratch/$case.left"
  ' - "$scratch" "$debs" "$1" "$build" > "$1.log" 2>&1 || rc=$?
  [ $rc = 0 ] || { cat "$1.log"; fail "$1: installing and removing as README.md says ($rc)"; }
  grep -q "^$1: done" "$1.log" || fail "$1 did not run: $(cat "$1.log")"
  [ ! -s "$1.deleted" ] || fail "$1 deleted: $(cat "$1.deleted")"
}
# The packages of the cases' own, as apt takes them from its cache: the Fcitx 4
# libraries that vexa-fcitx4 depends on, and Fcitx 4 (scripts/setup.sh keeps them).
debs=
if [ -n "$deb4" ]; then
  debs=$fcitx4_root/debs
  for p in libfcitx-core0 libfcitx-config4 libfcitx-utils0 fcitx-bin libgettextpo0; do
    ls "$debs/${p}_"*.deb > /dev/null 2>&1 || fail "no package $p in $debs: run scripts/setup.sh --tests"
  done
fi
printf '%s\n' 'APT::Get::Assume-Yes "true";' 'APT::Install-Recommends "true";' \
  'Dpkg::Use-Pty "false";' 'quiet "1";' > apt.conf
cat > common.sh <<'EOF'
set -eu
sudo() { "$@"; }
installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }
purged() { case "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" in "" | *not-installed) ;; *) false ;; esac; }
fail() { echo "FAIL: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
EOF
cat > prepare.sh <<'EOF'
. ./common.sh
cp apt.conf /etc/apt/apt.conf.d/99vexa-test
installed fcitx5 || fail "fcitx5 is not installed on this machine"
# No manual page index is rebuilt after each install: it is slow, and a busy
# machine once held it past the test's time-out.
rm -f /var/lib/man-db/auto-update
# /opt as Debian 12 leaves it: there, empty, and no package's.
rm -rf /opt && mkdir -m 0755 /opt
! dpkg-query -S /opt > /dev/null 2>&1 || fail "a package of this machine owns /opt: $(dpkg-query -S /opt)"
EOF
[ -z "$debs" ] || echo "cp '$debs'/*.deb /var/cache/apt/archives/" >> prepare.sh
echo '[ ! -f "./$1.desktop.sh" ] || . "./$1.desktop.sh"; echo "$1: prepared"' >> prepare.sh
echo '. ./common.sh; . "./$1.sh"; echo "$1: done"' > run.sh

# A Fcitx 5 desktop: only vexa, then its uninstall line alone; then, as on a
# machine that lost /opt (the purge of an earlier vexa took it), vexa again,
# which makes /opt as base-files does, and vexa-fcitx4, which leaves Fcitx 5
# in place with recommends on (first as apt plans it, then for real), and both
# uninstall lines.
{
  echo "$install_vexa"
  echo 'installed vexa || fail "vexa was not installed"'
  echo "$purge_vexa"
  echo 'purged vexa || fail "vexa is not purged"'
  echo '[ ! -e /opt/apps/com.vexa ] || fail "left behind: $(find /opt/apps/com.vexa)"'
  echo '[ -d /opt ] || fail "the purge took /opt away"'
  echo 'rmdir /opt'
  echo "$install_vexa"
  echo 'installed vexa && [ -d /opt ] || fail "vexa was not installed where /opt was missing"'
  echo '[ "$(stat -c %a:%U:%G /opt)" = 755:root:root ] || fail "/opt made $(stat -c %a:%U:%G /opt)"'
  echo '! dpkg-query -S /opt > /dev/null 2>&1 || fail "/opt is a package'"'"'s: $(dpkg-query -S /opt)"'
  if [ -n "$deb4" ]; then
    echo "apt-get install --simulate ./build/$deb4 > fcitx5-desktop.plan"
    echo '! grep "^Remv" fcitx5-desktop.plan || fail "vexa-fcitx4 removes packages"'
    echo "$install_fcitx4"
    echo 'installed vexa-fcitx4 || fail "vexa-fcitx4 was not installed"'
    echo 'installed fcitx5 || fail "installing vexa-fcitx4 removed fcitx5"'
    echo "$purge_fcitx4"
  fi
  echo "$purge_vexa"
  echo 'purged vexa-fcitx4 && purged vexa || fail "not purged"'
  echo '[ -d /opt ] || fail "the purge took /opt away"'
  echo 'getent group vexa-uinput > /dev/null || fail "the group vexa-uinput is gone"'
} > fcitx5-desktop.sh
in_copy fcitx5-desktop
[ ! -s fcitx5-desktop.left ] || fail "left after removal: $(cat fcitx5-desktop.left)"

# Folders that were there, empty and no package's, before vexa came (the
# parents of its application folder and their like) are there after its
# purge: dpkg takes away, empty, only the folders a package lists.
kept_folders="/opt /opt/apps /usr/local /usr/local/share"
{
  for folder in $kept_folders; do echo "mkdir -p -m 0755 $folder"; done
  echo '! dpkg-query -S /opt/apps > /dev/null 2>&1 || fail "a package owns /opt/apps"'
} > kept-folders.desktop.sh
{
  echo "$install_vexa"
  echo 'installed vexa || fail "vexa was not installed"'
  for folder in $kept_folders; do
    echo "! dpkg-query -S $folder > /dev/null 2>&1 || fail \"vexa lists $folder\""
  done
  echo "$purge_vexa"
  echo 'purged vexa || fail "vexa is not purged"'
  for folder in $kept_folders; do
    echo "[ -d $folder ] || fail \"the purge took $folder away\""
  done
} > kept-folders.sh
in_copy kept-folders
[ ! -s kept-folders.left ] || fail "left after removal: $(cat kept-folders.left)"

# An upgrade under a running Fcitx 5, then README.md's `fcitx5 -r -d`: the
# panel service of the old package, whose program the upgrade replaced,
# ends, and what serves com.vexa.panel afterwards runs the installed
# program. (The newer package is this build with a higher version: building
# an earlier commit's package here would take as long as the whole build.)
next_version="$version.1"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/next" -R "$next_version" \
  > cpack-next.log 2>&1 || { cat cpack-next.log; fail "cpack of $next_version"; }
next_deb=$(ls "$scratch/next/vexa_${next_version}"*_amd64.deb 2>/dev/null | head -n 1)
[ -n "$next_deb" ] || fail "no package of $next_version: $(ls "$scratch/next")"
cp "$next_deb" build/
echo "$install_vexa" > upgrade.desktop.sh
cat > upgrade-session.sh <<'EOF'
# In a session bus of its own: Fcitx 5 with a profile that holds vexa, the
# upgrade, `fcitx5 -r -d`, then the owner of com.vexa.panel.
. ./common.sh
owner_pid() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2>/dev/null |
    sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}
gone() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:.*Z' "/proc/$1/status"; }
fcitx5 -d > fcitx5.log 2>&1
gdbus wait --session --timeout 60 com.vexa.panel || fail "no panel service at load"
old=$(owner_pid com.vexa.panel)
old_fcitx5=$(owner_pid org.fcitx.Fcitx5)
[ -n "$old" ] && [ -n "$old_fcitx5" ] || fail "no owners"
apt-get install "./build/$1" > upgrade-apt.log 2>&1 || fail "upgrade: $(cat upgrade-apt.log)"
case $(readlink "/proc/$old/exe") in
  *" (deleted)") ;;
  *) fail "the upgrade did not replace the running service's program" ;;
esac
fcitx5 -r -d >> fcitx5.log 2>&1
i=0
while ! gone "$old" || ! gone "$old_fcitx5"; do
  i=$((i + 1)); [ $i -lt 600 ] || fail "the old service or Fcitx 5 stayed: $(cat fcitx5.log)"
  sleep 0.05
done
# Asked for now if the restarted Fcitx 5 did not have it started yet.
gdbus call --session --dest com.vexa.panel --object-path / \
  --method org.freedesktop.DBus.Peer.Ping > /dev/null || fail "no panel service answers"
new=$(owner_pid com.vexa.panel)
[ -n "$new" ] && [ "$new" != "$old" ] || fail "com.vexa.panel still served by $old"
exe=$(readlink "/proc/$new/exe")
case $exe in
  *" (deleted)") fail "com.vexa.panel served by a replaced program: $exe" ;;
esac
gdbus call --session --dest org.fcitx.Fcitx5 --object-path /controller \
  --method org.fcitx.Fcitx.Controller1.Exit > /dev/null 2>&1 || true
echo "upgrade-session: done"
EOF
{
  echo 'export HOME=/tmp/upgrade-home XDG_RUNTIME_DIR=/tmp/upgrade-run QT_QPA_PLATFORM=offscreen'
  echo 'export XDG_CONFIG_HOME=$HOME/.config'
  echo 'unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS'
  echo 'mkdir -p -m 0700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/fcitx5"'
  echo 'printf "%s\n" "[Groups/0]" "Name=Default" "Default Layout=us" "DefaultIM=vexa-pinyin" \'
  echo '  "[Groups/0/Items/0]" "Name=keyboard-us" "Layout=" "[Groups/0/Items/1]" "Name=vexa-pinyin" \'
  echo '  "Layout=" "[GroupOrder]" "0=Default" > "$XDG_CONFIG_HOME/fcitx5/profile"'
  echo "dbus-run-session -- sh ./upgrade-session.sh '$(basename "$next_deb")' > upgrade-session.log 2>&1 ||"
  echo '  fail "$(cat upgrade-session.log)"'
  echo 'grep -q "^upgrade-session: done" upgrade-session.log || fail "$(cat upgrade-session.log)"'
  echo "installed vexa && [ \"\$(dpkg-query -W -f='\${Version}' vexa)\" = '$next_version' ] ||"
  echo '  fail "not upgraded"'
} > upgrade.sh
in_copy upgrade
[ ! -s upgrade.left ] || fail "left by the upgrade besides the package: $(cat upgrade.left)"

# A plain Fcitx 5 desktop builds and installs from source: scripts/setup.sh
# without --tests plans the packages the build needs (every one that
# cmake/VexaDependencies.cmake names outside the tests and benchmarks) and none
# of the test stack, and fetches no Fcitx 4. apt and dpkg answer as on such a
# desktop: Fcitx 5 and its front-ends are there, nothing else of the list, and
# apt notes what it was asked. Then README.md's install and uninstall lines,
# from a source tree whose build folder is this build: nothing of Fcitx 4
# where no Fcitx 4 is, and nothing left.
mkdir -p desktop-tools source
cat > desktop-tools/dpkg-query <<'EOF'
#!/bin/sh
for p; do :; done
case $p in
  fcitx5 | fcitx5-modules | fcitx5-frontend-gtk3 | fcitx5-frontend-qt5 | dbus | python3)
    echo "install ok installed" ;;
  *) exit 1 ;;
esac
EOF
printf '#!/bin/sh\necho "$*" >> "%s/setup.apt"\n' "$scratch" > desktop-tools/apt-get
chmod +x desktop-tools/*
ln -sfn "$build" source/build
rm -f setup.apt
{
  echo "PATH=\"$scratch/desktop-tools:\$PATH\" bash '$source/scripts/setup.sh' > setup.log"
  echo "cd source"
  echo "$install_source"
  echo '[ -e /opt/apps/com.vexa/bin/vexa-panel-service ] || fail "not installed"'
  if [ -n "$deb4" ]; then
    echo 'for d in /usr/lib/x86_64-linux-gnu/fcitx /usr/share/fcitx; do'
    echo '  [ ! -e "$d" ] || fail "Fcitx 4 folders on a Fcitx 5 desktop: $(find "$d")"'
    echo 'done'
  fi
  echo "$uninstall_source"
} > source-install.sh
in_copy source-install
[ ! -s source-install.left ] || fail "left after the uninstall: $(cat source-install.left)"
plan=$(sed -n 's/^install //p' setup.apt 2>/dev/null | tr ' ' '\n')
[ -n "$plan" ] || fail "scripts/setup.sh installs nothing: $(cat setup.log)"
needed=$(sed -n -e 's/^vexa_require_\(package\|modules\)([^ ]* \("[^"]*"\|[^ )]*\).*/\2/p' \
  -e 's/^vexa_require_program([^ ]* [^ ]* \("[^"]*"\|[^ )]*\).*/\1/p' \
  "$source/cmake/VexaDependencies.cmake" | tr -d '"' | tr ' ' '\n' | sort -u)
[ -n "$needed" ] || fail "no packages found in cmake/VexaDependencies.cmake"
for p in $needed; do
  echo "$plan" | grep -qx -- "$p" || fail "scripts/setup.sh does not install $p"
done
for p in fcitx5 weston sway mutter kwin-wayland xvfb clang libclang-rt-14-dev stress-ng \
         pulseaudio libgtest-dev libbenchmark-dev; do
  echo "$plan" | grep -qx -- "$p" && fail "scripts/setup.sh installs $p without --tests"
done
grep -q 'download' setup.apt && fail "scripts/setup.sh fetches Fcitx 4: $(cat setup.apt)"

# A Fcitx 4 desktop (Fcitx 5 gives way to it): scripts/setup.sh --tests, whose
# test stack would remove Fcitx 4, stops before it changes any package (apt
# plans as on such a desktop; only its update, which needs the network, is
# left out); vexa and vexa-fcitx4 leave Fcitx 4 in place.
if [ -n "$deb4" ]; then
  mkdir -p fcitx4-tools
  printf '#!/bin/sh\n[ "$1" = update ] && exit 0\nexec /usr/bin/apt-get "$@"\n' > fcitx4-tools/apt-get
  chmod +x fcitx4-tools/apt-get
  {
    echo 'apt-get install --no-install-recommends fcitx-bin'
    echo 'installed fcitx-bin && ! installed fcitx5 || fail "no Fcitx 4 desktop"'
  } > fcitx4-desktop.desktop.sh
  {
    echo "dpkg-query -W -f '\${Package} \${Status}\\n' > packages.before"
    echo "rc=0; PATH=\"$scratch/fcitx4-tools:\$PATH\" bash '$source/scripts/setup.sh' --tests > setup-tests.log 2>&1 || rc=\$?"
    echo '[ "$rc" = 1 ] || fail "setup.sh --tests went on ($rc): $(cat setup-tests.log)"'
    echo 'grep -q "would remove: .*fcitx-bin" setup-tests.log || fail "no removal named: $(cat setup-tests.log)"'
    echo '# Run as root, its line to accept the removal needs no sudo (often not there).'
    echo 'grep -q "^setup:   apt-get install --no-install-recommends " setup-tests.log ||'
    echo '  fail "no line to accept the removal as root: $(cat setup-tests.log)"'
    echo "dpkg-query -W -f '\${Package} \${Status}\\n' | cmp -s packages.before - ||"
    echo '  fail "setup.sh --tests changed the packages"'
    echo "apt-get install --simulate ./build/$deb > fcitx4-desktop.plan"
    echo '! grep "^Remv" fcitx4-desktop.plan || fail "vexa removes packages"'
    echo "$f4_install_vexa"
    echo "$f4_install_fcitx4"
    echo 'installed vexa && installed vexa-fcitx4 || fail "not installed"'
    echo 'installed fcitx-bin || fail "installing vexa removed Fcitx 4"'
    echo "$purge_fcitx4"
    echo "$purge_vexa"
    echo 'purged vexa-fcitx4 && purged vexa && installed fcitx-bin || fail "not purged"'
  } > fcitx4-desktop.sh
  in_copy fcitx4-desktop
  [ ! -s fcitx4-desktop.left ] || fail "left after removal: $(cat fcitx4-desktop.left)"
fi

# README.md's quick start as it stands (the sh block after each "quick-start:"
# marker), on a Fcitx 5 desktop, from this source tree whose build folder is
# this build: it installs, restarts Fcitx 5 (which only notes the call here)
# and turns vexa on in it (gdbus answers as that Fcitx 5's controller would,
# for a group of the US layout alone, and notes the group set), and its test
# line sets up and starts scripts/test.sh (which only notes the call here: the
# suite is what runs this).
quick_start() { # <marker>
  awk -v marker="<!-- quick-start: $1 -->" '
    $0 == marker {on = 1; next}
    on && /^```sh$/ {code = 1; next}
    code && /^```$/ {exit}
    code {print}' "$source/README.md"
}
quick_install=$(quick_start install)
quick_tests=$(quick_start tests)
[ -n "$quick_install" ] && [ -n "$quick_tests" ] || fail "README.md has no quick start blocks"
echo "$quick_install" | grep -q 'apt install ./build/vexa_' || fail "the quick start installs no package"
echo "$quick_tests" | grep -q 'scripts/test.sh' || fail "the quick start runs no tests"
mkdir -p quick-tools
printf '#!/bin/sh\necho "$*" >> "%s/fcitx5.calls"\n' "$scratch" > quick-tools/fcitx5
cat > quick-tools/gdbus <<EOF
#!/bin/sh
[ "\$1" = wait ] && exit 0
case \$* in
  *.AvailableInputMethods)
    echo "([('keyboard-us', 'Keyboard - English (US)', '', 'input-keyboard', 'en', 'en', true), ('vexa-pinyin', 'Vexa Pinyin', '', 'vexa', 'V', 'zh_CN', false)],)" ;;
  *.CurrentInputMethodGroup) echo "('Default',)" ;;
  *.InputMethodGroupInfo*) cat "$scratch/group" 2> /dev/null || echo "('us', [('keyboard-us', '')])" ;;
  *.SetInputMethodGroupInfo*)
    echo "\$*" > "$scratch/gdbus.set"
    shift \$((\$# - 2))
    echo "(\$1, \$2)" > "$scratch/group"
    echo "()" ;;
  *) echo "gdbus: unexpected call \$*" >&2; exit 1 ;;
esac
EOF
chmod +x quick-tools/fcitx5 quick-tools/gdbus
rm -f fcitx5.calls test.calls gdbus.set group
{
  echo "cd '$source'"
  # The quick start's build folder is build/: this build, wherever it lies.
  echo "[ build -ef '$build' ] || { mkdir -p build && mount --bind '$build' build; }"
  echo "printf '#!/bin/sh\\necho \"\$*\" > \"%s/test.calls\"\\n' '$scratch' > scripts/test.sh"
  echo "PATH=\"$scratch/quick-tools:\$PATH\""
  printf '%s || fail "the quick start did not install"\n' "$quick_install"
  echo 'installed vexa || fail "the quick start installed no vexa"'
  printf '%s || fail "the quick start did not set up the tests"\n' "$quick_tests"
} > quick-start.sh
in_copy quick-start
[ "$(cat fcitx5.calls 2> /dev/null)" = "-r -d" ] || fail "the quick start did not restart Fcitx 5"
case $(cat gdbus.set 2> /dev/null) in
  *" 'Default' 'us' [('keyboard-us', ''), ('vexa-pinyin', '')]") ;;
  *) fail "the quick start did not add vexa-pinyin to the group: $(cat gdbus.set 2> /dev/null)" ;;
esac
[ -f test.calls ] || fail "the quick start did not start scripts/test.sh"

# scripts/setup.sh run by root for a clone that is another user's: what it
# writes there (the private Fcitx 4 root, also one an earlier run left to
# root) is the clone's owner's, who can remove it, and apt downloads into
# folders its user _apt can write. dpkg and apt answer as on a machine that has
# every package but not the Fcitx 4 ones, which apt "downloads" as made here.
# The clone lies where its owner can reach it (as in the owner's home): the
# build tree may be closed to other users.
reach=$(mktemp -d /tmp/vexa-setup-clone-XXXXXX)
trap 'rm -rf "$reach"' EXIT
chmod 0711 "$reach"
mkdir -p "$reach/clone/scripts" "$reach/clone/.deps/fcitx4/usr" "$reach/tools" "$reach/out"
chmod 0777 "$reach/out"
cp "$source/scripts/setup.sh" "$reach/clone/scripts/"
chown -R 4242:4242 "$reach/clone"
chown 0:0 "$reach/clone/.deps/fcitx4/usr"
printf '#!/bin/sh\necho "install ok installed"\n' > "$reach/tools/dpkg-query"
cat > "$reach/tools/apt-get" <<EOF
#!/bin/sh
[ "\$1" = download ] || { echo "apt-get \$*" >> "$reach/out/apt"; exit 1; }
shift
stat -c %U . >> "$reach/out/fetched-by"
for p; do
  d="\$(mktemp -d)"
  mkdir -p "\$d/\$p/DEBIAN" "\$d/\$p/usr/lib/x86_64-linux-gnu/fcitx"
  printf 'Package: %s\nVersion: 1\nArchitecture: amd64\nMaintainer: t <t@t>\nDescription: t\n' \
    "\$p" > "\$d/\$p/DEBIAN/control"
  : > "\$d/\$p/usr/lib/x86_64-linux-gnu/fcitx/\$p.so"
  dpkg-deb -b -Znone --root-owner-group "\$d/\$p" "\${p}_1_amd64.deb" > /dev/null
  rm -rf "\$d"
done
EOF
chmod 0755 "$reach/tools" "$reach/tools"/*
PATH="$reach/tools:$PATH" VEXA_FCITX4_ROOT= bash "$reach/clone/scripts/setup.sh" --tests \
  > clone.log 2>&1 || fail "setup.sh for another user's clone: $(cat clone.log)"
[ ! -e "$reach/out/apt" ] || fail "setup.sh ran apt: $(cat "$reach/out/apt")"
[ -e "$reach/clone/.deps/fcitx4/.complete" ] &&
  [ -e "$reach/clone/.deps/fcitx4/debs/fcitx-bin_1_amd64.deb" ] &&
  [ -e "$reach/clone/.deps/fcitx4/usr/lib/x86_64-linux-gnu/fcitx/fcitx-pinyin.so" ] ||
  fail "setup.sh made no Fcitx 4 root: $(cat clone.log)"
not_owners=$(find "$reach/clone" ! -uid 4242)
[ -z "$not_owners" ] || fail "in the user's clone, not the user's: $not_owners"
[ "$(sort -u "$reach/out/fetched-by")" = _apt ] ||
  fail "apt downloads as: $(cat "$reach/out/fetched-by")"
setpriv --reuid=4242 --regid=4242 --clear-groups rm -rf "$reach/clone/.deps" ||
  fail "the clone's owner cannot remove what setup.sh wrote"

# scripts/setup.sh as a user on a machine without sudo, with packages
# missing: it says how to run it and changes nothing.
mkdir -p "$reach/nosudo"
printf '#!/bin/sh\nexit 1\n' > "$reach/nosudo/dpkg-query"
for tool in bash dirname id grep; do ln -s "$(command -v "$tool")" "$reach/nosudo/"; done
chmod 0755 "$reach/nosudo" "$reach/nosudo/dpkg-query"
rc=0
setpriv --reuid=4242 --regid=4242 --clear-groups env PATH="$reach/nosudo" \
  bash "$reach/clone/scripts/setup.sh" > nosudo.log 2>&1 || rc=$?
[ "$rc" = 1 ] && grep -q "Run it as root" nosudo.log && ! grep -q "command not found" nosudo.log ||
  fail "setup.sh without sudo ($rc): $(cat nosudo.log)"
echo "PASS"
