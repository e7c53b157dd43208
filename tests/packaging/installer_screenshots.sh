#!/bin/bash
# Pictures of the Windows installer's Chinese wizard for a visual check: every page of a
# first installation, the question asked when the client runs during an upgrade, and the
# uninstaller's pages. Runs under Wine on a private Xvfb, in a prefix of its own.
#   tests/packaging/installer_screenshots.sh <QuillonSetup-*.exe> <output folder> [WxH [dpi]]
# A dpi of 144 is Windows' 150 % scaling.
# The windows_installer test leaves an installer in build/tests/packaging/windows_installer/.
set -euo pipefail

setup=$(realpath "${1:?installer}")
out=${2:?output folder}
mkdir -p "$out"
out=$(realpath "$out")
screen=${3:-1024x768}
dpi=${4:-96}

work=$(mktemp -d)
pids=()
cleanup() {
    WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/../../scripts/lib/xvfb.sh"
orvex_start_xvfb "$screen" "$work"
pids+=("$ORVEX_XVFB_PID")
mkdir "$work/home"
export WINEPREFIX=$work/prefix HOME=$work/home WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# As on a Chinese Windows: Wine's own texts (message box buttons) in Chinese, and the
# dialog font linked to a CJK font.
# (Only for Wine: the tools here keep the machine's own locale.)
wine() { LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 command wine "$@"; }
# A new prefix under a Chinese locale takes half a minute; have it ready first.
wine wineboot -i >/dev/null 2>&1 || true
wineserver -w
if [ "$dpi" != 96 ]; then
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 || true
    wineserver -w
fi

# The newest visible window whose name contains the text (xdotool's own --name match
# misses names that Wine sets under a Chinese locale; getwindowname reads them right).
window_named() { # text
    local i found=
    for i in $(xdotool search --onlyvisible --name . 2>/dev/null); do
        case "$(xdotool getwindowname "$i" 2>/dev/null)" in *"$1"*) found=$i ;; esac
    done
    echo "$found"
}
# The wizard's window, once it shows a page whose text has settled.
wizard() { # text of its title
    local id=
    for _ in $(seq 600); do
        id=$(window_named "$1")
        [ -n "$id" ] && break
        sleep 0.1
    done
    [ -n "$id" ] || { echo "no window named $1" >&2; exit 1; }
    sleep 1.5
    echo "$id"
}
shot() { # name
    import -window root "$out/$1.png"
    echo "$out/$1.png"
}
press() { # window, key
    xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus --sync "$1"
    xdotool key --clearmodifiers "$2"
}

wine "$setup" &
setup_pid=$!
w=$(wizard "安装")
shot 01-welcome; press "$w" Return
sleep 1.5; shot 02-folder; press "$w" Return
# The progress page moves on by itself once the files are in place.
sleep 5; shot 03-finish
# Leave without starting the client: clear "运行" first (Space toggles the focused box).
press "$w" Tab; press "$w" space; press "$w" Return
wait $setup_pid || true
wineserver -w

folder=$(find "$WINEPREFIX/drive_c/users" -maxdepth 5 -path '*/AppData/Local/Programs/Quillon' | head -1)
marker=$work/marker
wine "$folder/Orvex.exe" --stay "Z:${marker//\//\\}" >/dev/null &
for _ in $(seq 300); do [ -s "$marker" ] && break; sleep 0.1; done
wine "$setup" &
setup_pid=$!
w=$(wizard "安装")
press "$w" Return; sleep 1.5; press "$w" Return
sleep 2; shot 04-client-running
press "$(window_named "安装")" Return
sleep 5; press "$w" Tab; press "$w" space; press "$w" Return
wait $setup_pid || true
wineserver -w

wine "$folder/uninstall.exe" &
w=$(wizard "卸载")
shot 05-uninstall-confirm; press "$w" Return
sleep 1.5; shot 06-uninstall-components; press "$w" Return
sleep 4; shot 07-uninstall-done; press "$w" Return
wineserver -w
