#!/bin/bash
# When is the main window fully shown? Time from process start until the main window's
# opacity reaches 1 (the reveal animation is over), under a private Xvfb, against the
# local vendor service on port 47631, once with /api/version answering at once (the
# reference) and once with it answering after a delay. Several programs may be given
# (an older build next to a newer one); each is measured in the same run.
#   flock /tmp/orvex-47631.lock bench/startup/reveal_time.sh [-r rounds] [-d delayMs] label=path/to/Orvex ...
set -euo pipefail

rounds=3
delay=1500
while getopts r:d: opt; do
    case $opt in
    r) rounds=$OPTARG ;;
    d) delay=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { echo "usage: $0 [-r rounds] [-d delayMs] label=client ..." >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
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
orvex_start_xvfb 1920x1080 "$work"
pids+=("$ORVEX_XVFB_PID")

mkfifo "$work/service-input"
python3 "$root/tools/vendor_service/vendor_service.py" --port 47631 --stop-on-stdin-eof \
    <"$work/service-input" >"$work/service.out" &
pids+=($!)
exec 3>"$work/service-input"
for _ in $(seq 100); do grep -q LISTENING "$work/service.out" 2>/dev/null && break; sleep 0.1; done

control() { # path, JSON body
    curl -s -o /dev/null -X POST "$base/__control/$1" -H 'Content-Type: application/json' -d "$2"
}

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# The main window (1756 or 1200 wide, 900 high) of the process, once mapped.
main_window() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
        if xdotool getwindowgeometry "$id" 2>/dev/null | grep -E 'Geometry: (1756|1200)x900$' >/dev/null; then
            echo "$id"
            return 0
        fi
    done
    return 1
}

# Fully shown: no opacity below 1 set on the window.
fully_shown() {
    local value
    value=$(xprop -id "$1" _NET_WM_WINDOW_OPACITY 2>/dev/null | sed -n 's/.*= \([0-9]*\).*/\1/p')
    [ -z "$value" ] || [ "$value" -ge 4294967000 ]
}

measure() { # client, delay → ms until fully shown (or "timeout")
    local client=$1 delay_ms=$2 home=$work/home-$RANDOM-$RANDOM
    mkdir -p "$home"/{data,cache,config,tmp}
    control reset '{}'
    if [ "$delay_ms" -gt 0 ]; then
        control fault "{\"path\":\"/api/version\",\"rules\":[{\"delayMs\":$delay_ms}]}"
    fi
    local start
    start=$(now_ms)
    env -u VELMORA_WEB_URL -u VELMORA_LOG_URL -u VELMORA_OTA_URL \
        HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
        XDG_CONFIG_HOME="$home/config" TMPDIR="$home/tmp" QT_QPA_PLATFORM=xcb \
        QTWEBENGINE_DISABLE_SANDBOX=1 "$client" >/dev/null 2>&1 &
    local pid=$! window="" result=timeout
    while [ $(( $(now_ms) - start )) -lt 30000 ]; do
        if [ -z "$window" ]; then
            window=$(main_window "$pid" || true)
        elif fully_shown "$window"; then
            result=$(( $(now_ms) - start ))
            break
        fi
        sleep 0.02
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$home"
    echo "$result"
}

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "-") }'; }

printf '%-10s %14s %14s %8s\n' program "at once (ms)" "after ${delay} ms" ratio
for entry in "$@"; do
    label=${entry%%=*}
    client=${entry#*=}
    at_once=()
    delayed=()
    for _ in $(seq "$rounds"); do
        at_once+=("$(measure "$client" 0)")
        delayed+=("$(measure "$client" "$delay")")
        echo "$label: ${at_once[*]: -1} | ${delayed[*]: -1}" >&2
    done
    a=$(echo "${at_once[*]}" | median)
    d=$(echo "${delayed[*]}" | median)
    ratio=$(awk -v a="$a" -v d="$d" 'BEGIN { if (a ~ /^[0-9]+$/ && d ~ /^[0-9]+$/) printf "%.2f", d / a; else print "-" }')
    printf '%-10s %14s %14s %8s   (rounds: %s | %s)\n' "$label" "$a" "$d" "$ratio" "${at_once[*]}" "${delayed[*]}"
done
