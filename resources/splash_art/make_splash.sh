#!/bin/sh
# Redraws resources/splash.png: builds the painter, paints, then stores the PNG with the
# "Sub" row filter, which the client decodes in well under the time of libpng's
# adaptive choice (the picture is read on every start, before anything else shows).
# The package icons (packaging/linux/quillon.png, packaging/windows/quillon.ico) are the
# documents of the same picture, cut out square; the installer's wizard picture
# (packaging/windows/wizard.bmp) is a strip of them.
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
convert "$here/../splash.png" -crop 720x720+905+110 +repage -resize 256x256 -strip \
    "PNG32:$packaging/linux/quillon.png"
convert "$packaging/linux/quillon.png" -define icon:auto-resize=256,48,32,16 "$packaging/windows/quillon.ico"
convert "$here/../splash.png" -crop 491x941+1000+0 +repage -resize '164x314!' -strip -type truecolor \
    "BMP3:$packaging/windows/wizard.bmp"
echo "wrote $packaging/linux/quillon.png, $packaging/windows/quillon.ico and $packaging/windows/wizard.bmp"
