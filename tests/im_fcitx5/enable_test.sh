#!/bin/sh
# scripts/enable.sh against a private fcitx5 on a private session bus, with the
# staged install's add-on: before Fcitx 5 runs; in a Fcitx 5 that finds no
# vexa; then with vexa installed while that Fcitx 5 runs, twice: the group of
# two layouts gains Vexa Pinyin at its end, once, keeps its entries and its
# own layout, and Fcitx 5's profile on disk holds it. Usage:
#   enable_test.sh <scratch> <build dir> <source dir>
set -eu
scratch=$1 build=$2 source=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fcitx5_env.sh"
rm -rf "$scratch"
fcitx5_home "$scratch"
# The user's group: German first, then US, and the group's layout German.
cat > "$XDG_CONFIG_HOME/fcitx5/profile" <<P
[Groups/0]
Name=Default
Default Layout=de
DefaultIM=keyboard-us

[Groups/0/Items/0]
Name=keyboard-de
Layout=

[Groups/0/Items/1]
Name=keyboard-us
Layout=

[GroupOrder]
0=Default
P
. "$here/../common/stage_install.sh"
stage_install "$scratch" "$build"
addons="$stage$(cache VEXA_FCITX5_ADDON_DIR)"
fdata="$stage$(cache VEXA_FCITX5_DATA_DIR)"
# Fcitx 5's data folder, where the add-on's files come only once "installed".
mkdir -p "$scratch/data/fcitx5"
export VEXA_APP_DIR="$app" XDG_DATA_DIRS="$scratch/data:/usr/share" QT_QPA_PLATFORM=offscreen
export FCITX_ADDON_DIRS="$addons:/usr/lib/x86_64-linux-gnu/fcitx5"
unset LD_LIBRARY_PATH
cd "$scratch"
cat > driver.sh <<'EOF'
set -eu
enable=$1 fdata=$2
pid=
fail() {
  echo "FAIL: $*" >&2
  if [ -n "$pid" ]; then kill "$pid"; tail -n 30 fcitx5.log >&2; fi
  exit 1
}
group() {
  gdbus call --session --dest org.fcitx.Fcitx5 --object-path /controller \
    --method org.fcitx.Fcitx.Controller1.InputMethodGroupInfo Default
}
run() { # scripts/enable.sh: its status in rc, its output in out and err
  rc=0
  "$enable" > out 2> err || rc=$?
}

run
[ "$rc" = 1 ] && grep -q "Fcitx 5 is not running" err ||
  fail "without Fcitx 5 ($rc): $(cat out err)"

fcitx5 --disable=all --enable=dbus,dbusfrontend,keyboard,vexa > fcitx5.log 2>&1 &
pid=$!
gdbus wait --session --timeout 30 org.fcitx.Fcitx5 || fail "fcitx5 did not start"
before="('de', [('keyboard-de', ''), ('keyboard-us', '')])"
[ "$(group)" = "$before" ] || fail "the group to start from: $(group)"
run
[ "$rc" = 1 ] && grep -q "Fcitx 5 has no input method vexa-pinyin" err ||
  fail "without vexa ($rc): $(cat out err)"
[ "$(group)" = "$before" ] || fail "the group changed without vexa: $(group)"

ln -s "$fdata/addon" "$fdata/inputmethod" data/fcitx5/
for said in "Added Vexa Pinyin" "Vexa Pinyin is already"; do
  run
  [ "$rc" = 0 ] && [ ! -s err ] && [ "$(wc -l < out)" = 1 ] && grep -q "^$said" out ||
    fail "with vexa installed ($rc), not \"$said\": $(cat out err)"
  [ "$(group)" = "('de', [('keyboard-de', ''), ('keyboard-us', ''), ('vexa-pinyin', '')])" ] ||
    fail "after \"$said\": $(group)"
done
profile=home/.config/fcitx5/profile
[ "$(sed -n 's/^Name=//p' "$profile" | tr '\n' ' ')" = "Default keyboard-de keyboard-us vexa-pinyin " ] &&
  grep -qx 'Default Layout=de' "$profile" || fail "the saved profile: $(cat "$profile")"
kill "$pid"
wait "$pid" 2> /dev/null || true
echo PASS
EOF
dbus-run-session --config-file="$scratch/bus.conf" -- sh driver.sh "$source/scripts/enable.sh" "$fdata"
