#!/bin/bash
# Typing into a real GTK 3 entry (or, with --app qt5, a Qt 5 line edit) on Xvfb through real fcitx5 with the add-on
# and the panel service that the private session bus activates from a staged
# install, at 12 ms a key, with the typing harness of tests/typing.
# Usage: run_gtk_typing.sh <scratch> <build dir> <cases.tsv> [harness args...]
# Fails, with the reason, where a tool the harness needs is not installed.
set -u
scratch=$1 build=$2 cases=$3; shift 3
here=$(cd "$(dirname "$0")" && pwd)
harness=$here/../typing/x11_type.sh
missing() { echo "FAIL: $* (scripts/setup.sh installs it)"; exit 1; }
for t in Xvfb xdotool fcitx5 dbus-run-session gdbus; do
  command -v "$t" >/dev/null || missing "$t is not installed"
done
ls /usr/lib/*/gtk-3.0/3.0.0/immodules/im-fcitx5.so >/dev/null 2>&1 ||
  missing "fcitx5-frontend-gtk3 is not installed"
case " $* " in
  *" qt5 "*)
    ls /usr/lib/*/qt5/plugins/platforminputcontexts/libfcitx5platforminputcontextplugin.so \
      >/dev/null 2>&1 || missing "fcitx5-frontend-qt5 is not installed"
    /usr/bin/python3 -c "import PyQt5.QtWidgets" 2>/dev/null || missing "python3-pyqt5 is not installed";;
esac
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
