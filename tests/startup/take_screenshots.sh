#!/bin/bash
# Pictures of the start-up for a visual check: the splash over a desktop (rounded
# corners see-through), the expired-version dialog and the revealed window. Runs the
# built client on a private Xvfb with a compositing manager, against the local vendor
# service on port 47631 (the development build's address).
#   tests/startup/take_screenshots.sh <build folder> <output folder>
set -euo pipefail

build=$(cd "${1:?build folder}" && pwd)
out=${2:?output folder}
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

# A private display; -displayfd picks a free number.
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
xcompmgr 2>/dev/null &
pids+=($!)

# A plain desktop picture behind everything, so that see-through parts show.
convert -size 1920x1080 gradient:'#8fb3cf'-'#e8eef3' \
    -fill '#ffffff66' -draw 'circle 300,820 300,1020' -draw 'circle 1650,200 1650,330' \
    -fill '#2f5d7e' -draw 'rectangle 0,1040 1920,1080' "$work/desktop.png"
display -geometry 1920x1080+0+0 -borderwidth 0 -title desktop "$work/desktop.png" &
pids+=($!)
sleep 1

mkfifo "$work/service-input"
python3 "$root/tools/vendor_service/vendor_service.py" --port 47631 --stop-on-stdin-eof \
    <"$work/service-input" >"$work/service.out" &
pids+=($!)
exec 3>"$work/service-input"
for _ in $(seq 100); do grep -q LISTENING "$work/service.out" 2>/dev/null && break; sleep 0.1; done

answer() { # path, JSON body
    curl -s -o /dev/null -X POST "$base/__control/answer" -H 'Content-Type: application/json' \
        -d "{\"path\":\"$1\",\"status\":200,\"body\":$(printf '%s' "$2" | python3 -c 'import json,sys;print(json.dumps(sys.stdin.read()))')}"
}

start_client() {
    local home=$work/home-$1
    mkdir -p "$home"/{data,cache,config,tmp}
    env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
        XDG_CONFIG_HOME="$home/config" TMPDIR="$home/tmp" QT_QPA_PLATFORM=xcb \
        QTWEBENGINE_DISABLE_SANDBOX=1 "$client" >/dev/null 2>&1 &
    client_pid=$!
    pids+=($client_pid)
}

window_of_size() { # pid, WxH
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

# 1. A normal start: the splash, then the revealed window.
curl -s -o /dev/null -X POST "$base/__control/reset"
start_client normal
wait_for 30 window_of_size "$client_pid" 945x532
sleep 0.6
import -window root "$out/startup-splash.png"
main=$(xdotool search --onlyvisible --pid "$client_pid" --name '^Quillon$' | head -1)
wait_for 30 opaque "$main"
wait_for 10 bash -c "! xdotool search --onlyvisible --pid $client_pid 2>/dev/null | while read id; do xdotool getwindowgeometry \$id; done | grep -q 945x532"
sleep 1
import -window root "$out/startup-window.png"
kill "$client_pid"; wait "$client_pid" 2>/dev/null || true

# 2. A version the service no longer allows: the dialog, closed with Escape.
answer /api/version '{"code":0,"data":{"minVersion":"2.40","downloadUrl":"https://dl.quillon.example/Quillon-2.40.exe"}}'
start_client expired
wait_for 30 window_of_size "$client_pid" 400x320
sleep 0.5
import -window root "$out/startup-expired.png"
dialog=$(window_of_size "$client_pid" 400x320)
xdotool windowfocus --sync "$dialog" key Escape
wait "$client_pid" && echo "expired run ended with exit code 0"

echo "pictures in $out: startup-splash.png startup-window.png startup-expired.png"
