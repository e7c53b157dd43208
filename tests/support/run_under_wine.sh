#!/bin/sh
# Runs the cross-compiled Win32 platform tests under Wine in a prefix of their own.
# Exit code 77 tells ctest the test was skipped.
if [ "$1" = "--no-compiler" ]; then
    echo "SKIPPED: the mingw-w64 cross compiler is not installed"
    exit 77
fi
exe=$1
prefix=$2
. "$(dirname "$0")/../../scripts/lib/wine.sh"
if [ -z "$wine" ]; then
    echo "SKIPPED: wine is not installed"
    exit 77
fi
mkdir -p "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine needs an X display to create windows; give it a private one when there is none.
if [ -z "$DISPLAY" ] && command -v xvfb-run >/dev/null 2>&1; then
    exec xvfb-run -a $wine_start "$wine" "$exe"
fi
exec $wine_start "$wine" "$exe"
