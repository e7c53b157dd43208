#!/bin/bash
# Pictures of what a user sees, for a visual check: the splash over a desktop (rounded
# corners see-through), the revealed window, the right-click menu on a selection, Qt's
# file dialog of the page's file input, a saved download's notice, the overlay after a
# renderer crash and after a failed load with the network dialog, and the expired-version
# dialog with and without a download address. Runs the built client on a private Xvfb
# with a compositing manager, against the local vendor service on port 47631 (the
# development build's address; hold `flock /tmp/orvex-47631.lock` around it), on a
# screen of the given size at the given scale.
#   tests/startup/take_screenshots.sh <build folder> <output folder> [WxH [scale]]
set -euo pipefail

build=$(cd "${1:?build folder}" && pwd)
out=${2:?output folder}
screen=${3:-1920x1080}
scale=${4:-1}
sw=${screen%x*}
sh=${screen#*x}
mkdir -p "$out"
out=$(cd "$out" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
client=$build/app/Orvex
base=http://127.0.0.1:47631

work=$(mktemp -d)
pids=()
cleanup() {
    exec 3>&- 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

source "$root/scripts/lib/xvfb.sh"
orvex_start_xvfb "$screen" "$work"
pids+=("$ORVEX_XVFB_PID")
xcompmgr 2>/dev/null &
pids+=($!)

# A plain desktop picture behind everything, so that see-through parts show.
convert -size "$screen" gradient:'#8fb3cf'-'#e8eef3' \
    -fill '#ffffff66' -draw "circle $((sw / 6)),$((sh * 3 / 4)) $((sw / 6)),$((sh * 9 / 10))" \
    -fill '#2f5d7e' -draw "rectangle 0,$((sh - 40)) $sw,$sh" "$work/desktop.png"
display -geometry "${screen}+0+0" -borderwidth 0 -title desktop "$work/desktop.png" &
pids+=($!)
sleep 1

mkfifo "$work/service-input"
# A page of the web UI's kind with text to select, a file input and a download.
mkdir -p "$work/site/client/shots"
cat >"$work/site/client/shots/index.html" <<'PAGE'
<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Quillon</title>
<style>
  body { margin: 0; font: 15px "Noto Sans CJK SC", sans-serif; color: #303133; background: #f5f7fa; }
  #bar { height: 40px; background: #2f5d7e; color: #fff; line-height: 40px; padding-left: 16px; }
  #result { position: absolute; left: 40px; top: 70px; width: 640px; }
  #file { position: absolute; left: 40px; top: 150px; width: 320px; height: 36px; }
  #download { position: absolute; left: 40px; top: 210px; }
</style></head>
<body><div id="bar">Quillon 标书检查</div>
<p id="result">检查结果：第三章 投标报价 第 12 页缺少盖章，第 15 页页码不连续。</p>
<input id="file" type="file">
<a id="download" download href="/download/file?name=%E6%A3%80%E6%9F%A5%E6%8A%A5%E5%91%8A.docx&amp;size=200000">下载检查报告</a>
<script>
  window.addEventListener('load', function () {
    var range = document.createRange();
    range.selectNodeContents(document.getElementById('result'));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
</script>
</body></html>
PAGE
python3 "$root/tools/vendor_service/vendor_service.py" --port 47631 --stop-on-stdin-eof --root "$work/site" \
    <"$work/service-input" >"$work/service.out" &
pids+=($!)
exec 3>"$work/service-input"
for _ in $(seq 100); do grep -q LISTENING "$work/service.out" 2>/dev/null && break; sleep 0.1; done

answer() { # path, JSON body
    curl -s -o /dev/null -X POST "$base/__control/answer" -H 'Content-Type: application/json' \
        -d "{\"path\":\"$1\",\"status\":200,\"body\":$(printf '%s' "$2" | python3 -c 'import json,sys;print(json.dumps(sys.stdin.read()))')}"
}

start_client() { # name, [web UI address]
    local home=$work/home-$1
    mkdir -p "$home"/{data,cache,config,tmp,Documents}
    env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
        XDG_CONFIG_HOME="$home/config" TMPDIR="$home/tmp" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" \
        ${2:+VELMORA_WEB_URL="$2"} QTWEBENGINE_DISABLE_SANDBOX=1 "$client" >/dev/null 2>&1 &
    client_pid=$!
    pids+=($client_pid)
}

scaled() { # logical pixels -> the screen's
    python3 -c "import sys; print(round(float(sys.argv[1]) * float(sys.argv[2])))" "$1" "$scale"
}

window_of_size() { # pid, WxH (logical)
    set -- "$1" "$(scaled "${2%x*}")x$(scaled "${2#*x}")"
    local id
    for id in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
        if xdotool getwindowgeometry "$id" | grep -q "Geometry: $2\$"; then echo "$id"; return 0; fi
    done
    return 1
}

wait_for() { # seconds, command...
    local limit=$1; shift
    for _ in $(seq $((limit * 10))); do "$@" >/dev/null && return 0; sleep 0.1; done
    echo "gave up waiting for: $*" >&2
    return 1
}

opaque() { # window
    local value
    value=$(xprop -id "$1" _NET_WM_WINDOW_OPACITY | sed -n 's/.*= //p')
    [ -z "$value" ] || [ "$value" = 4294967295 ]
}

largest_window() { # pid: the main window
    local id best="" area=0 geometry w h
    for id in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
        geometry=$(xdotool getwindowgeometry "$id" | sed -n 's/.*Geometry: //p')
        w=${geometry%x*}; h=${geometry#*x}
        if [ "$((w * h))" -gt "$area" ]; then area=$((w * h)); best=$id; fi
    done
    [ -n "$best" ] && echo "$best"
}

other_window() { # pid, main window: a dialog or menu beside it
    local id
    for id in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
        [ "$id" != "$2" ] && { echo "$id"; return 0; }
    done
    return 1
}

at() { # main window, logical x, y in it -> screen x y
    eval "$(xdotool getwindowgeometry --shell "$1")"
    echo "$((X + $(scaled "$2"))) $((Y + $(scaled "$3")))"
}

shot() { sleep "${2:-0.6}"; import -window root "$out/$1.png"; }

click_for_dialog() { # main window, logical x, y: clicks until a dialog opens
    local x y
    read -r x y <<<"$(at "$1" "$2" "$3")"
    for _ in 1 2 3 4 5; do
        xdotool mousemove "$x" "$y" click 1
        for _ in $(seq 30); do other_window "$client_pid" "$1" >/dev/null && return 0; sleep 0.2; done
    done
    echo "no dialog after clicking $2,$3" >&2
    return 1
}

pictures=()
# 1. A normal start: the splash, then the revealed window and what its page offers.
curl -s -o /dev/null -X POST "$base/__control/reset"
start_client normal "$base/client/shots/"
wait_for 30 window_of_size "$client_pid" 945x532
shot startup-splash; pictures+=(startup-splash)
main=$(largest_window "$client_pid")
wait_for 30 opaque "$main"
wait_for 10 bash -c "! xdotool search --onlyvisible --pid $client_pid 2>/dev/null | while read id; do xdotool getwindowgeometry \$id; done | grep -q '$(scaled 945)x$(scaled 532)'"
shot startup-window 1.5; pictures+=(startup-window)
# The right-click menu on the selected result.
read -r x y <<<"$(at "$main" 200 96)"
xdotool mousemove "$x" "$y" click 3
shot menu-on-selection; pictures+=(menu-on-selection)
xdotool key Escape; sleep 0.3
# The page's file input: Qt's file dialog.
click_for_dialog "$main" 90 160
shot file-dialog 1; pictures+=(file-dialog)
xdotool key Escape
wait_for 10 bash -c "! xdotool search --onlyvisible --pid $client_pid | grep -v '^$main\$' | grep -q ."
# A download: the save dialog, then the notice of where it went.
click_for_dialog "$main" 80 221
shot save-dialog 1; pictures+=(save-dialog)
xdotool key Return
sleep 2
shot download-notice; pictures+=(download-notice)
# The renderer dies: the overlay with its title strip.
# Only this client's own renderer: renderers are forked by the engine's sandboxed zygote
# (a child of the client) and keep its command line.
zygote=$(ps -eo pid=,ppid=,args= | awk -v root="$client_pid" '$2 == root && /--type=zygote/ && !/--no-zygote-sandbox/ { print $1; exit }')
renderer=$(ps -eo pid=,ppid= | awk -v z="${zygote:-none}" '$2 == z { print $1 }' | tail -1)
[ -n "$renderer" ] && kill -9 "$renderer"
shot overlay-crash 1.5; pictures+=(overlay-crash)
kill "$client_pid"; wait "$client_pid" 2>/dev/null || true

# 2. The web UI cannot be reached: the overlay and the network dialog.
start_client offline "http://127.0.0.1:9/client/"
wait_for 30 bash -c "xdotool search --onlyvisible --pid $client_pid 2>/dev/null | wc -l | grep -q '^2$'"
shot network-dialog 1.5; pictures+=(network-dialog)
kill "$client_pid"; wait "$client_pid" 2>/dev/null || true

# 3. A version the service no longer allows: the dialog, closed with Escape; then the
# same without a download address (the vendor's site, as a link).
for variant in expired expired-no-address; do
    if [ "$variant" = expired ]; then
        answer /api/version '{"code":0,"data":{"minVersion":"2.40","downloadUrl":"https://dl.quillon.example/Quillon-2.40.exe"}}'
    else
        answer /api/version '{"code":0,"data":{"minVersion":"2.40","downloadUrl":""}}'
    fi
    start_client "$variant"
    wait_for 30 window_of_size "$client_pid" 400x320
    shot "startup-$variant" 0.5; pictures+=("startup-$variant")
    dialog=$(window_of_size "$client_pid" 400x320)
    xdotool windowfocus --sync "$dialog" key Escape
    wait "$client_pid" && echo "$variant run ended with exit code 0"
done

echo "pictures in $out: ${pictures[*]/%/.png}"
