#!/bin/sh
# Runs the "Try a build without root" block of docs/development.md as it
# stands (the first sh block of that section), with the test's build folder as
# its B and its scratch folder as TMPDIR, and checks that it typed Chinese; then
# once as if python3-gi were missing, where it must fail and say so. Then the
# lines of README.md's "With Fcitx 4" that turn Vexa Pinyin on, as they stand,
# against a real Fcitx 4.
# Usage: readme_try_it_test.sh <scratch> <source dir> <build dir> [<Fcitx 4 root>]
set -eu
scratch=$1 source=$2 build=$3 fcitx4_root=${4:-}
rm -rf "$scratch" && mkdir -p "$scratch"
awk '/^## Try a build without root/ {on = 1; next}
     on && /^## / {exit}
     on && /^```sh$/ {code = 1; next}
     code && /^```$/ {exit}
     code {print}' "$source/docs/development.md" > "$scratch/try-it.sh"
[ -s "$scratch/try-it.sh" ] || { echo "FAIL: no Try block in docs/development.md" >&2; exit 1; }
cd "$source"
rc=0
B=$build TMPDIR=$scratch sh "$scratch/try-it.sh" > "$scratch/out.txt" 2>&1 || rc=$?
cat "$scratch/out.txt"
[ $rc = 0 ] || { echo "FAIL: the block ended with $rc" >&2; exit 1; }
grep -q "$(printf 'nihao{space}\t你好')" "$scratch/out.txt" || { echo "FAIL: no 你好" >&2; exit 1; }
# Without python3-gi (a gi that cannot be imported): not 0, and it names the package.
mkdir -p "$scratch/no-gi/gi"
echo 'raise ImportError("no gi here")' > "$scratch/no-gi/gi/__init__.py"
rc=0
B=$build TMPDIR=$scratch PYTHONPATH=$scratch/no-gi sh "$scratch/try-it.sh" > "$scratch/no-gi.txt" 2>&1 ||
  rc=$?
[ $rc != 0 ] && grep -q 'python3-gi' "$scratch/no-gi.txt" ||
  { cat "$scratch/no-gi.txt"; echo "FAIL: without python3-gi the block ended with $rc" >&2; exit 1; }

# "With Fcitx 4", step 3 without the configuration tool (its second sh block):
# a private Fcitx 4 from the root on a private bus, in a scratch HOME whose
# Fcitx 4 finds the module of this build as an installed one, with the profile
# of a desktop where Fcitx 4 keeps Vexa Pinyin off. The block ends Fcitx 4,
# edits the profile and starts it again: then Vexa Pinyin is on.
if [ ! -f "$build/lib/libvexa-fcitx4.so" ] || [ -z "$fcitx4_root" ]; then
  echo "No Fcitx 4 module in this build: README's Fcitx 4 lines are not run"
  echo "PASS"
  exit 0
fi
awk '/^### With Fcitx 4/ {on = 1; next}
     on && /^#+ / {exit}
     on && /^ *```sh$/ {code = 1; n++; next}
     code && /^ *```$/ {code = 0; next}
     code && n == 2 {sub(/^   /, ""); print}' "$source/README.md" > "$scratch/turn-on.sh"
grep -q 'fcitx' "$scratch/turn-on.sh" || { echo "FAIL: no Fcitx 4 lines in README.md" >&2; exit 1; }
h=$scratch/fcitx4-home
mkdir -p "$h/.config/fcitx/lib" "$h/.config/fcitx/addon" "$h/.config/fcitx/inputmethod" \
  "$scratch/fcitx4-run" "$scratch/fcitx4-bin"
chmod 700 "$scratch/fcitx4-run"
ln -s "$build/lib/libvexa-fcitx4.so" "$h/.config/fcitx/lib/"
ln -s "$build/module/im/fcitx4/addon/fcitx-vexa.conf" "$h/.config/fcitx/addon/"
ln -s "$build/module/im/fcitx4/inputmethod/vexa.conf" "$h/.config/fcitx/inputmethod/"
printf '%s\n' '[Profile]' 'IMName=fcitx-keyboard-us' \
  'EnabledIMList=fcitx-keyboard-us:True,vexa:False' > "$h/.config/fcitx/profile"
# `fcitx` as the block calls it, without the parts that need an X display.
printf '#!/bin/sh\nexec "%s/usr/bin/fcitx" "$@" -s 0 --disable %s\n' "$fcitx4_root" \
  fcitx-x11,fcitx-xim,fcitx-xkb,fcitx-xkbdbus,fcitx-vk > "$scratch/fcitx4-bin/fcitx"
chmod +x "$scratch/fcitx4-bin/fcitx"
# fcitx-remote finds Fcitx 4 by the display's name; no display is opened.
display=:$((3000 + $$ % 1000))
rc=0
cd "$scratch"
env -i PATH="$scratch/fcitx4-bin:$fcitx4_root/usr/bin:$PATH" HOME="$h" DISPLAY="$display" \
  XDG_RUNTIME_DIR="$scratch/fcitx4-run" FCITXDIR="$fcitx4_root/usr" VEXA_APP_DIR="$scratch/app" \
  LD_LIBRARY_PATH="$fcitx4_root/usr/lib/x86_64-linux-gnu:$build/lib" \
  dbus-run-session -- sh -c '
    name=org.fcitx.Fcitx-${DISPLAY#:}
    up() { gdbus wait --session --timeout 30 "$name"; }
    pid() {
      gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2> /dev/null |
        sed -n "s/.*uint32 \([0-9]*\).*/\1/p"
    }
    end() { # the running Fcitx 4, asked to end and waited for (10 s at most)
      p=$(pid)
      [ -n "$p" ] || return 0
      fcitx-remote -e
      i=0
      while kill -0 "$p" 2> /dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
      kill "$p" 2> /dev/null || true
    }
    fcitx -d > fcitx4.log 2>&1 && up || { echo "Fcitx 4 did not start"; exit 1; }
    timeout 60 sh -e turn-on.sh >> fcitx4.log 2>&1 || { echo "the block failed"; end; exit 1; }
    up || { echo "Fcitx 4 did not start again"; exit 1; }
    ims=$(gdbus call --session -d "$name" -o /inputmethod \
      -m org.freedesktop.DBus.Properties.Get org.fcitx.Fcitx.InputMethod IMList)
    end
    echo "$ims"
    echo "$ims" | grep -q "(.Vexa Pinyin., .vexa., .zh_CN., true)"' \
  > fcitx4.out 2>&1 || rc=$?
cat "$scratch/fcitx4.out"
[ $rc = 0 ] || { echo "FAIL: README's Fcitx 4 lines leave Vexa Pinyin off ($rc)" >&2; exit 1; }
echo "PASS"
