#!/bin/sh
# The Debian packages of the build (cpack -G DEB): file names, Depends from
# the shared libraries, the Fcitx 4 module apart, and the add-on, the
# activation file and the unit where Fcitx 5, D-Bus and systemd look.
# Usage: package_test.sh <scratch> <build dir>
set -eu
scratch=$1 build=$2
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
# vexa-uinput's group and root-only secret come from the maintainer scripts;
# the secret is never in the package.
grep -q 'etc/uinput' files.txt && fail "$deb ships a uinput secret"
dpkg-deb -e "$deb" control
for script in postinst postrm; do
  [ -x "control/$script" ] || fail "no executable $script"
  sh -n "control/$script" || fail "$script: syntax"
done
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

if [ -f "$build/lib/libvexa-fcitx4.so" ]; then
  deb4=vexa-fcitx4_${version}_amd64.deb
  [ -f "$deb4" ] || fail "no $deb4: $(ls)"
  dpkg-deb -c "$deb4" | grep -q '/fcitx/libvexa-fcitx4.so$' || fail "$deb4 lacks the module"
  dpkg-deb -f "$deb4" Depends | grep -q "vexa (= $version)" ||
    fail "$deb4 Depends: $(dpkg-deb -f "$deb4" Depends)"
fi
echo "PASS"
