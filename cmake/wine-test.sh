#!/bin/sh
# Runs one Windows program under Wine for ctest, in the build's private Wine prefix
# (WINEPREFIX) with the Qt and mingw-w64 DLLs on WINEPATH (both set by the build).
# --qtest: a QtTest program. Qt for Windows sends a report meant for stdout to the
# debugger when no console is attached, and under Wine none is; so the report goes
# to a file that is printed when the program ends.
# --setup: creates the prefix once, before the tests that share it start, with a
# stand-in for Windows's own tar.exe (ORVEX_WINE_TAR) when the host has bsdtar.
# Exit code 77 tells ctest the test was skipped.
. "$(dirname "$0")/../scripts/lib/wine.sh"
if [ -z "$wine" ]; then
    echo "SKIPPED: wine is not installed"
    exit 77
fi
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Wine leaves the host's QT_ variables out of a Windows program's environment (they are
# the host Qt's), but hands WINEQT_X on as QT_X. Without this the tests'
# QT_QPA_PLATFORM=offscreen never arrives and Qt for Windows makes real windows with its
# windows plugin.
for var in $(env | sed -n 's/^\(QT_[A-Za-z0-9_]*\)=.*/\1/p'); do
    eval "WINE$var=\$$var"
    export "WINE$var"
done
# ORVEX_WINE_DLL_DIRS: the DLL folders, colon-separated Unix paths; Wine wants them as
# drive Z: paths separated by semicolons.
if [ -n "${ORVEX_WINE_DLL_DIRS:-}" ]; then
    WINEPATH=$(printf 'Z:%s' "$ORVEX_WINE_DLL_DIRS" | sed 's|:/|;Z:/|g' | tr / '\\')
    export WINEPATH
fi

# One X display for the whole run (Wine makes real windows even for offscreen Qt:
# message windows, the desktop); its number is kept in the prefix.
if [ "$1" = --cleanup ]; then
    [ -f "$WINEPREFIX/xvfb.pid" ] && kill "$(cat "$WINEPREFIX/xvfb.pid")" 2>/dev/null
    rm -f "$WINEPREFIX/xvfb.pid" "$WINEPREFIX/display"
    "$wineserver" -k 2>/dev/null
    exit 0
fi
if [ "$1" = --setup ]; then
    mkdir -p "$WINEPREFIX"
    "$wineserver" -k 2>/dev/null
    [ -f "$WINEPREFIX/xvfb.pid" ] && kill "$(cat "$WINEPREFIX/xvfb.pid")" 2>/dev/null
    rm -f "$WINEPREFIX/xvfb.pid" "$WINEPREFIX/display"
    if command -v Xvfb >/dev/null 2>&1; then
        . "$(dirname "$0")/../scripts/lib/xvfb.sh"
        orvex_start_xvfb 1920x1080 "$WINEPREFIX" 2>&1 || exit 1
        echo "$ORVEX_XVFB_PID" >"$WINEPREFIX/xvfb.pid"
        echo "$DISPLAY" >"$WINEPREFIX/display"
    fi
fi
if [ -f "$WINEPREFIX/display" ]; then
    DISPLAY=$(cat "$WINEPREFIX/display")
    export DISPLAY
fi
if [ "$1" = --setup ]; then
    $wine_start "$wine" wineboot.exe --init >/dev/null 2>&1
    # The user's application-data folders follow two variables, so that every test
    # program (and every test case, see TestHome) has folders of its own.
    folders='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders'
    $wine_start "$wine" reg.exe add "$folders" /v AppData /t REG_EXPAND_SZ /d '%ORVEX_TEST_APPDATA%' /f >/dev/null 2>&1
    $wine_start "$wine" reg.exe add "$folders" /v 'Local AppData' /t REG_EXPAND_SZ /d '%ORVEX_TEST_LOCALAPPDATA%' /f >/dev/null 2>&1
    $wine_start "$wine" reg.exe add "$folders" /v Desktop /t REG_EXPAND_SZ /d '%ORVEX_TEST_DESKTOP%' /f >/dev/null 2>&1
    # So does the temporary folder: Wine sets TEMP and TMP from the user's registry
    # environment, whatever the host's environment says.
    $wine_start "$wine" reg.exe add 'HKCU\Environment' /v TEMP /t REG_EXPAND_SZ /d '%ORVEX_TEST_TEMP%' /f >/dev/null 2>&1
    $wine_start "$wine" reg.exe add 'HKCU\Environment' /v TMP /t REG_EXPAND_SZ /d '%ORVEX_TEST_TEMP%' /f >/dev/null 2>&1
    "$wineserver" -w 2>/dev/null
    if [ -n "${ORVEX_WINE_TAR:-}" ] && command -v bsdtar >/dev/null 2>&1; then
        cp "$ORVEX_WINE_TAR" "$WINEPREFIX/drive_c/windows/system32/tar.exe"
        cp "$ORVEX_WINE_TAR" "$WINEPREFIX/drive_c/windows/system32/bsdtar.exe"
    fi
    [ -f "$WINEPREFIX/system.reg" ] || { echo "Wine prefix $WINEPREFIX was not created"; exit 1; }
    echo "Wine prefix ready: $WINEPREFIX (display ${DISPLAY:-none})"
    exit 0
fi

qtest=
if [ "$1" = --qtest ]; then
    qtest=1
    shift
fi
exe=$1
shift
dos() {
    printf 'Z:%s' "$1" | tr / '\\'
}
# Folders of this run's own: application data, local application data, desktop, temp.
mkdir -p "$WINEPREFIX/homes"
home=$(mktemp -d "$WINEPREFIX/homes/$(basename "$exe" .exe).XXXXXX")
mkdir -p "$home/roaming" "$home/local" "$home/tmp" "$home/desktop"
ORVEX_TEST_DESKTOP=$(dos "$home/desktop")
ORVEX_TEST_APPDATA=$(dos "$home/roaming")
ORVEX_TEST_LOCALAPPDATA=$(dos "$home/local")
ORVEX_TEST_TEMP=$(dos "$home/tmp")
export ORVEX_TEST_APPDATA ORVEX_TEST_LOCALAPPDATA ORVEX_TEST_DESKTOP ORVEX_TEST_TEMP


# The host-side launcher of local vendor services, for the test programs that use one.
launcher=
if [ -n "${ORVEX_SERVICE_LAUNCHER_SCRIPT:-}" ]; then
    "${ORVEX_HOST_PYTHON:-python3}" "$ORVEX_SERVICE_LAUNCHER_SCRIPT" --port-file "$home/launcher.port" \
        </dev/null >/dev/null 2>&1 &
    launcher=$!
    tries=0
    while [ ! -s "$home/launcher.port" ] && [ $tries -lt 300 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    ORVEX_SERVICE_LAUNCHER=http://127.0.0.1:$(cat "$home/launcher.port" 2>/dev/null)
    export ORVEX_SERVICE_LAUNCHER
fi

# Wine's own processes (services, devices) that a program happens to start live on after
# it and keep whatever output it had: the program writes into files, shown when it ends,
# so that no pipe of ctest's stays open behind it.
report=$home/report.txt
output=$home/output.txt
show() {
    cat "$output" 2>/dev/null
    [ -n "$qtest" ] && cat "$report" 2>/dev/null
    [ -n "$launcher" ] && kill "$launcher" 2>/dev/null && wait "$launcher" 2>/dev/null
    rm -rf "$home"
}
trap 'show; exit 143' TERM INT
if [ -n "$qtest" ]; then
    $wine_start "$wine" "$exe" -o "$(dos "$report"),txt" "$@" </dev/null >"$output" 2>&1
else
    $wine_start "$wine" "$exe" "$@" </dev/null >"$output" 2>&1
fi
rc=$?
# A program whose every case skipped (e.g. initTestCase) is reported skipped, not passed.
if [ -n "$qtest" ] && [ $rc = 0 ] && grep -q '^Totals: 0 passed, 0 failed, [1-9]' "$report" 2>/dev/null; then
    rc=77
fi
show
exit $rc
