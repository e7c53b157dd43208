#!/bin/sh
# Redraws the application icon, icon-<size>.png for 16, 24, 32, 48, 64, 128 and 256
# pixels, beside this script. The Debian package installs them into the hicolor theme;
# the Windows icon is made of the same files. Needs cmake and Qt 6 (Gui).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${TMPDIR:-/tmp}/make_icons_build
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" >/dev/null
QT_QPA_PLATFORM=offscreen "$build/make_icons" "$here"
echo "wrote $here/icon-*.png"
