# A private X server for scripts that show real windows. Sourced, not run; plain sh, so
# that the Wine test runner can source it too.
#   orvex_start_xvfb <WxH> <folder>
# starts Xvfb on a display number it picks itself (-displayfd: runs side by side never
# share one), exports DISPLAY and sets ORVEX_XVFB_PID; the folder holds the number
# while it starts. Non-zero, with a message, when no display came within 30 s.
orvex_start_xvfb() {
    orvex_xvfb_number=$2/xvfb.display
    : >"$orvex_xvfb_number"
    # Every standard stream away from the caller's: a test runner waits for its pipes.
    Xvfb -displayfd 9 -screen 0 "$1x24" -nolisten tcp 9>"$orvex_xvfb_number" </dev/null >/dev/null 2>&1 &
    ORVEX_XVFB_PID=$!
    orvex_xvfb_tries=0
    while [ ! -s "$orvex_xvfb_number" ] && [ "$orvex_xvfb_tries" -lt 300 ]; do
        sleep 0.1
        orvex_xvfb_tries=$((orvex_xvfb_tries + 1))
    done
    if [ ! -s "$orvex_xvfb_number" ]; then
        echo "Xvfb did not start" >&2
        kill "$ORVEX_XVFB_PID" 2>/dev/null
        return 1
    fi
    DISPLAY=:$(cat "$orvex_xvfb_number")
    export DISPLAY
    rm -f "$orvex_xvfb_number"
}
