#!/bin/sh
# Checks the tar.exe stand-in of the Windows tier (WineTarStandIn_win.cpp) in the test
# prefix: arguments with blanks, Chinese, quotes and trailing backslashes reach the
# host's bsdtar whole, Windows paths become host paths, relative names follow the
# current folder, output, errors, standard input and the exit code come back, and a
# killed stand-in takes the host's bsdtar with it in the end.
# Exit code 77: skipped (no wine, no bsdtar, or no stand-in in the prefix).
. "$(dirname "$0")/../../scripts/lib/wine.sh"
[ -n "$wine" ] || { echo "SKIPPED: wine is not installed"; exit 77; }
command -v bsdtar >/dev/null 2>&1 || { echo "SKIPPED: bsdtar is not installed"; exit 77; }
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
tar=$WINEPREFIX/drive_c/windows/system32/tar.exe
[ -f "$tar" ] || { echo "SKIPPED: no tar.exe stand-in in the prefix"; exit 77; }
export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}" LC_ALL=C.UTF-8
[ -f "$WINEPREFIX/display" ] && DISPLAY=$(cat "$WINEPREFIX/display") && export DISPLAY

work=$(mktemp -d "${TMPDIR:-/tmp}/standin check 资源.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
check() { # what, expected, actual
    if [ "$2" != "$3" ]; then
        printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
        failed=1
    else
        printf 'PASS: %s\n' "$1"
    fi
}
dos() { printf 'Z:%s' "$1" | tr / '\\'; }
# The prefix takes its temporary folder from ORVEX_TEST_TEMP, as the test runner sets it;
# the stand-in keeps its relay files there.
mkdir -p "$work/tmp"
ORVEX_TEST_TEMP=$(dos "$work/tmp")
export ORVEX_TEST_TEMP

mkdir -p "$work/src/a b 资源" "$work/src/back\\"
printf one >"$work/src/a b 资源/f \"q\" 中.txt"
printf two >"$work/src/back\\/'single' \$x \`y\`"
cd "$work/src" || exit 1

# Names relative to the current folder, the archive by its Windows path (blank, Chinese).
$wine_start "$wine" "$tar" -cf "$(dos "$work/归档 one.tar")" "a b 资源" "back\\" >"$work/out" 2>"$work/err"
check "create: exit code" 0 $?
check "create: entries" "$(printf 'a b 资源/\na b 资源/f "q" 中.txt\nback\\\\/\nback\\\\/'"'single'"' $x `y`')" \
    "$(bsdtar -tf "$work/归档 one.tar")"

# The listing comes back on standard output.
check "list: output" "$(bsdtar -tf "$work/归档 one.tar")" \
    "$($wine_start "$wine" "$tar" -tf "$(dos "$work/归档 one.tar")" 2>/dev/null)"

# A substitution with blanks, quotes and Chinese is one argument, as given.
$wine_start "$wine" "$tar" -cf "$(dos "$work/renamed.tar")" -s ',"q" 中,"r" 文,' "a b 资源" >/dev/null 2>&1
check "substitution: entries" "$(printf 'a b 资源/\na b 资源/f "r" 文.txt')" "$(bsdtar -tf "$work/renamed.tar")"

# Names from standard input.
printf 'a b 资源/f "q" 中.txt\n' | $wine_start "$wine" "$tar" -cf "$(dos "$work/from input.tar")" -T - >/dev/null 2>&1
check "standard input: entries" 'a b 资源/f "q" 中.txt' "$(bsdtar -tf "$work/from input.tar")"

# Unpacking below a folder given by its Windows path.
mkdir -p "$work/目标 dir"
$wine_start "$wine" "$tar" -xf "$(dos "$work/归档 one.tar")" -C "$(dos "$work/目标 dir")" >/dev/null 2>&1
check "extract: content" one "$(cat "$work/目标 dir/a b 资源/f \"q\" 中.txt")"

# A failure: bsdtar's exit code and its error text.
$wine_start "$wine" "$tar" -tf "$(dos "$work/missing 缺.zip")" >"$work/out" 2>"$work/err"
check "failure: exit code" 1 $?
check "failure: error text" "yes" "$(grep -q "missing 缺.zip" "$work/err" && echo yes)"
# A killed stand-in: the host's bsdtar, held up by a pipe nobody writes, ends after it.
mkfifo "$work/held up"
$wine_start "$wine" "$tar" -tf "$(dos "$work/held up")" >/dev/null 2>&1 &
standin=$!
running() { pgrep -f "bsdtar -tf $work/held up" >/dev/null; }
tries=0
until running || [ $tries -ge 300 ]; do sleep 0.1; tries=$((tries + 1)); done
check "kill: host bsdtar started" yes "$(running && echo yes)"
kill -9 $standin
wait $standin 2>/dev/null
tries=0
while running && [ $tries -lt 600 ]; do sleep 0.1; tries=$((tries + 1)); done
check "kill: host bsdtar ended" yes "$(running || echo yes)"
# Should it still wait, a writer that comes and goes lets it end.
running && timeout 5 sh -c ': >"$1"' sh "$work/held up"
exit $failed
