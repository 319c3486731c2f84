#!/bin/sh
# A staged install (DESTDIR) puts every file under the stage, the Fcitx 5,
# D-Bus and systemd files where those look, loads only the stage's own
# libraries, and the uninstall target removes it again.
# Usage: layout_test.sh <scratch> <build dir>
set -eu
scratch=$1 build=$2
. "$(dirname "$0")/system_dirs.sh"
rm -rf "$scratch" && mkdir -p "$scratch"
stage=$scratch/stage
# A folder of Fcitx 5's that was there before the install stays.
mkdir -p "$stage$fcitx5_data"
DESTDIR=$stage cmake --install "$build" > "$scratch/install.log"
app=$stage$(sed -n 's/^VEXA_APP_DIR:PATH=//p' "$build/CMakeCache.txt")

# Every file the install wrote is in the stage.
total=$(grep -c "" "$build/install_manifest.txt")
staged=$(find "$stage" -type f -o -type l | wc -l)
[ "$total" = "$staged" ] || fail "$total files installed, $staged in the stage"

for f in "$fcitx5_addons/libvexa-fcitx5.so" "$fcitx5_data/addon/vexa.conf" \
         "$fcitx5_data/inputmethod/vexa-pinyin.conf" "$dbus_services/com.vexa.panel.service" \
         "$user_units/vexa-panel.service" "$dbus_services/com.vexa.hotkey.service" \
         "$user_units/vexa-hotkey.service" "$dbus_policy/com.vexa.uinput.conf"; do
  [ -f "$stage$f" ] || fail "no $f"
done
# The UI INI names its folders relative to the application folder.
grep -q '^skinfolder=share/skins/$' "$app/etc/ui.ini" || fail "ui.ini: $(cat "$app/etc/ui.ini")"
runpaths_stay_inside "$stage"
own_libraries "$stage" "$stage$fcitx5_addons/libvexa-fcitx5.so"
own_libraries "$stage" "$app/bin/vexa-panel-service"
[ -x "$app/bin/vexa-uinput" ] || fail "no bin/vexa-uinput"
[ -x "$app/bin/vexa-hotkey-service" ] || fail "no bin/vexa-hotkey-service"
[ -f "$app/etc/hotkey.ini" ] || fail "no etc/hotkey.ini"
own_libraries "$stage" "$app/lib/x86_64-linux-gnu/libvexa-hotkey.so"

DESTDIR=$stage cmake --build "$build" --target uninstall > "$scratch/uninstall.log"
[ ! -e "$app" ] || fail "left: $(find "$app" | head)"
# The folders the install made go too.
left=$(cd "$stage" && find . -mindepth 1 | sed 's|^\.||' | while read -r p; do
  case $fcitx5_data in "$p" | "$p"/*) ;; *) echo "$p" ;; esac
done)
[ -z "$left" ] || fail "left: $left"
[ -d "$stage$fcitx5_data" ] || fail "removed $fcitx5_data, which was there before"
echo "PASS"
