#!/bin/sh
# Redraws resources/splash.png: builds the painter, paints, then stores the PNG with the
# "Sub" row filter, which the client decodes in well under the time of libpng's
# adaptive choice (the picture is read on every start, before anything else shows).
# The installer's wizard picture (packaging/windows/wizard.bmp) is a strip of its
# documents; the application icon is drawn on its own (resources/icons/make_icons.sh).
# Needs cmake, Qt 6 (Gui), the Noto Sans CJK fonts and ImageMagick.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${TMPDIR:-/tmp}/splash_art_build
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" >/dev/null
QT_QPA_PLATFORM=offscreen "$build/splash_art" "$build/painted.png"
convert "$build/painted.png" -define png:compression-filter=1 -define png:compression-level=6 \
    -strip "PNG24:$here/../splash.png"
echo "wrote $here/../splash.png"
packaging=$here/../../packaging
convert "$here/../splash.png" -crop 491x941+1075+0 +repage -resize '164x314!' -strip -type truecolor \
    "BMP3:$packaging/windows/wizard.bmp"
echo "wrote $packaging/windows/wizard.bmp"
