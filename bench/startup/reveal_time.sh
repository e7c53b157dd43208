#!/bin/bash
# When is the main window fully shown? Time from process start until the main window's
# opacity reaches 1 (the reveal animation is over), under a private Xvfb, against the
# local vendor service on port 47631, once with /api/version answering at once (the
# reference) and once with it answering after a delay. Several programs may be given
# (an older build next to a newer one); each is measured in the same run.
# With -m, a further row: the update manifest sent at 1 byte per second to an installed
# client (an updater beside it), the first start and the later ones of the same user.
# With -s n, n second starts beside a running client: the time from each one's start
# to its exit, and from its start to the running client's raise (its shell log line).
#   flock /tmp/orvex-47631.lock bench/startup/reveal_time.sh [-r rounds] [-d delayMs] [-m] [-s n] label=path/to/Orvex ...
set -euo pipefail

rounds=3
delay=1500
drip=0
seconds=0
while getopts r:d:ms: opt; do
    case $opt in
    r) rounds=$OPTARG ;;
    d) delay=$OPTARG ;;
    m) drip=1 ;;
    s) seconds=$OPTARG ;;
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

start_client() { # client, home → pid in $client_pid
    mkdir -p "$2"/{data,cache,config,tmp,run}
    chmod 700 "$2/run"
    env -u VELMORA_WEB_URL -u VELMORA_LOG_URL -u VELMORA_OTA_URL \
        HOME="$2" XDG_DATA_HOME="$2/data" XDG_CACHE_HOME="$2/cache" \
        XDG_CONFIG_HOME="$2/config" TMPDIR="$2/tmp" XDG_RUNTIME_DIR="$2/run" QT_QPA_PLATFORM=xcb \
        QTWEBENGINE_DISABLE_SANDBOX=1 "$1" >/dev/null 2>&1 &
    client_pid=$!
}

measure() { # client, delay [, home to keep] → ms until fully shown (or "timeout")
    local client=$1 delay_ms=$2 home=${3:-$work/home-$RANDOM-$RANDOM}
    if [ -z "${3:-}" ]; then
        control reset '{}'
    fi
    if [ "$delay_ms" -gt 0 ]; then
        control fault "{\"path\":\"/api/version\",\"rules\":[{\"delayMs\":$delay_ms}]}"
    fi
    local start
    start=$(now_ms)
    start_client "$client" "$home"
    local pid=$client_pid window="" result=timeout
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
    [ -n "${3:-}" ] || rm -rf "$home"
    echo "$result"
}

# An installation of the client with an updater beside it, so that it checks for updates.
install_copy() { # client → path of the installed program
    local folder=$work/install-$RANDOM-$RANDOM
    mkdir -p "$folder"
    cp "$1" "$folder/Orvex"
    printf '#!/bin/sh\nexit 0\n' >"$folder/update"
    chmod +x "$folder/update"
    echo "$folder/Orvex"
}

ms_of_day() { # HH:MM:SS.mmm → ms
    awk -F'[:.]' '{ printf "%d\n", (($1 * 60 + $2) * 60 + $3) * 1000 + $4 }' <<<"$1"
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

if [ "$drip" = 1 ]; then
    # A manifest of 120 bytes at 1 byte a second: data always moves, the check never ends
    # within a start.
    body=$(printf '{"version":"9.99","pad":"%0100d"}' 0)
    printf '\n%-10s %14s %14s %14s\n' program "at once (ms)" "1st, 1 B/s" "later, 1 B/s"
    for entry in "$@"; do
        label=${entry%%=*}
        client=$(install_copy "${entry#*=}")
        control reset '{}'
        reference=$(measure "$client" 0)
        home=$work/drip-home-$RANDOM
        control fault "{\"path\":\"/download/velmora-ota.json\",\"rules\":[{\"status\":200,\"body\":$(printf '%s' "$body" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))'),\"dripMs\":1000}]}"
        first=$(measure "$client" 0 "$home")
        later=()
        for _ in $(seq "$rounds"); do later+=("$(measure "$client" 0 "$home")"); done
        l=$(echo "${later[*]}" | median)
        printf '%-10s %14s %14s %14s   (later: %s)\n' "$label" "$reference" "$first" "$l" "${later[*]}"
        rm -rf "$home"
    done
fi

if [ "$seconds" -gt 0 ]; then
    printf '\n%-10s %22s %22s %22s\n' program "start→exit med/max" "start→raise med/max" "/bin/true med/max"
    for entry in "$@"; do
        label=${entry%%=*}
        client=${entry#*=}
        control reset '{}'
        home=$work/second-home-$RANDOM
        start_client "$client" "$home"
        first=$client_pid
        pids+=("$first")
        log=$home/data/Halvenor/VelmoraOrvex/shell.log
        for _ in $(seq 300); do [ -n "$(main_window "$first" || true)" ] && break; sleep 0.1; done
        exits=() raises=() floor=()
        for i in $(seq "$seconds"); do
            before=$(grep -c 'window raised' "$log" 2>/dev/null || true)
            clock=$(date +%H:%M:%S.%3N)
            t0=$(now_ms)
            start_client "$client" "$home"
            wait "$client_pid" || true
            exits+=($(( $(now_ms) - t0 )))
            for _ in $(seq 200); do [ "$(grep -c 'window raised' "$log")" -gt "$before" ] && break; sleep 0.01; done
            raised=$(grep 'window raised' "$log" | tail -1 | sed -n 's/^\[[0-9-]* \([0-9:.]*\)\].*/\1/p')
            raises+=($(( $(ms_of_day "$raised") - $(ms_of_day "$clock") )))
            t0=$(now_ms); /bin/true; floor+=($(( $(now_ms) - t0 )))
        done
        kill "$first" 2>/dev/null || true
        wait "$first" 2>/dev/null || true
        maxof() { tr ' ' '\n' | sort -n | tail -1; }
        printf '%-10s %22s %22s %22s\n' "$label" \
            "$(echo "${exits[*]}" | median) / $(echo "${exits[*]}" | maxof)" \
            "$(echo "${raises[*]}" | median) / $(echo "${raises[*]}" | maxof)" \
            "$(echo "${floor[*]}" | median) / $(echo "${floor[*]}" | maxof)"
        rm -rf "$home"
    done
fi
