#!/bin/sh
# Turns vexa on for the current user in the running Fcitx 5: adds Vexa Pinyin
# (vexa-pinyin) to the end of the current input method group, after every
# entry the group has and with its layout, through Fcitx 5's D-Bus controller;
# Fcitx 5 saves the profile itself. Run it as the desktop's user, inside the
# desktop session (it talks to that session's bus). Safe to run again: an
# input method already in the group stays as it is. Needs gdbus
# (libglib2.0-bin, which scripts/setup.sh brings in).
set -eu

im=vexa-pinyin
me=${0##*/}
fail() { echo "$me: $*" >&2; exit 1; }

command -v gdbus > /dev/null ||
  fail "gdbus is missing (package libglib2.0-bin): sudo apt install libglib2.0-bin"

# call <method> [<argument as GVariant text>...]: the controller's answer, as
# GVariant text.
call() {
  method=$1
  shift
  gdbus call --session --dest org.fcitx.Fcitx5 --object-path /controller \
    --method "org.fcitx.Fcitx.Controller1.$method" "$@"
}

# A Fcitx 5 just started (fcitx5 -r -d returns before it is on the bus) has
# this long to get there.
gdbus wait --session --timeout 10 org.fcitx.Fcitx5 ||
  fail "Fcitx 5 is not running in this session: start it (fcitx5 -d), then run $0 again"

available() { call AvailableInputMethods | grep -qF "('$im', "; }
if ! available; then
  # A Fcitx 5 that started before vexa was installed reads the new add-on
  # and input method on a refresh.
  call Refresh > /dev/null
  available ||
    fail "Fcitx 5 has no input method $im: install the package vexa (README.md), restart Fcitx 5 (fcitx5 -r -d), then run $0 again"
fi

# The names and layouts stay GVariant text as Fcitx 5 gave them, so that they
# go back unchanged whatever they hold.
answer=$(call CurrentInputMethodGroup)
group=${answer#(}
group=${group%,)}
[ "$group" != "$answer" ] || fail "unexpected answer from Fcitx 5: $answer"
# ('<layout>', [('<input method>', '<layout>'), ...])
string="'([^'\\\\]|\\\\.)*'|\"([^\"\\\\]|\\\\.)*\""
info() {
  info=$(call InputMethodGroupInfo "$group")
  layout=$(printf '%s\n' "$info" | sed -nE "s/^\(($string), (.*)\)\$/\\1/p")
  items=$(printf '%s\n' "$info" | sed -nE "s/^\(($string), (.*)\)\$/\\4/p")
  if [ -z "$layout" ] || [ -z "$items" ]; then fail "unexpected answer from Fcitx 5: $info"; fi
}
has_im() { case $items in *"('$im', "*) ;; *) false ;; esac; }
info
if has_im; then
  echo "Vexa Pinyin is already in the input method group $group; switch to it with Ctrl+Space."
  exit 0
fi
case $items in
  *"[]") items="[('$im', '')]" ;;
  *) items="${items%]}, ('$im', '')]" ;;
esac
call SetInputMethodGroupInfo "$group" "$layout" "$items" > /dev/null
info
has_im || fail "Fcitx 5 did not add $im to the input method group $group: $info"
echo "Added Vexa Pinyin to the input method group $group (Fcitx 5 saved it); switch to it with Ctrl+Space."
