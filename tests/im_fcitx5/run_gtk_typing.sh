#!/bin/bash
# Typing into a real GTK 3 entry on Xvfb through real fcitx5 with the add-on
# and the panel service that the private session bus activates from a staged
# install, at 12 ms a key, with the shared typing harness (gtk_type.sh).
# Usage: run_gtk_typing.sh <scratch> <build dir> <cases.tsv> [harness args...]
# Exit 77 (skipped, with the reason) where the harness or a tool it needs is
# not there.
set -u
scratch=$1 build=$2 cases=$3; shift 3
here=$(cd "$(dirname "$0")" && pwd)
# The shared tools beside the source tree (or beside the folder of work trees).
tools=${VEXA_GTK_TOOLS:-}
for up in ../../.. ../../../..; do
  [ -n "$tools" ] || [ ! -d "$here/$up/shared/tools/gtk" ] || tools=$(cd "$here/$up/shared/tools/gtk" && pwd)
done
harness=${tools:-$here/../../../shared/tools/gtk}/gtk_type.sh
skip() { echo "SKIP: $*"; exit 77; }
[ -x "$harness" ] || skip "no typing harness at $harness"
for t in Xvfb xdotool fcitx5 dbus-run-session gdbus; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
ls /usr/lib/*/gtk-3.0/3.0.0/immodules/im-fcitx5.so >/dev/null 2>&1 ||
  skip "fcitx5-frontend-gtk3 is not installed"
rm -rf "$scratch"
mkdir -p "$scratch"
. "$here/../common/stage_install.sh"
stage_install "$scratch" "$build" || exit 1
mkdir -p "$scratch/data"
ln -s "$stage$(cache VEXA_FCITX5_DATA_DIR)" "$scratch/data/fcitx5"
# fcitx5 and the activated panel service find the staged application here;
# its libraries through their own relative RUNPATH.
export VEXA_APP_DIR="$app"
unset LD_LIBRARY_PATH
"$harness" --im vexa-pinyin --addons vexa --addon-dir "$stage$(cache VEXA_FCITX5_ADDON_DIR)" \
  --data-dir "$scratch/data" --service-dir "$scratch/services" --key-delay 12 --case-timeout 10 \
  --out "$scratch/out" --script "$cases" "$@"
