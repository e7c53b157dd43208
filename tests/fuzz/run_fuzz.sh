#!/usr/bin/env bash
# Builds the manifest fuzz target with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it for a bounded time. Called by ctest;
# exit code 77 means skipped (no clang or no libFuzzer), never passed.
#
#   run_fuzz.sh --work DIR --seconds N [--include DIR]... [--define D]... [--lib FILE]... -- SOURCE...
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=
seconds=60
flags=()
libs=()
while [ $# -gt 0 ]; do
    case $1 in
        --work) work=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --include) flags+=("-I$2"); shift 2 ;;
        --define) flags+=("-D$2"); shift 2 ;;
        --lib) libs+=("$2"); shift 2 ;;
        --) shift; break ;;
        *) echo "run_fuzz.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
sources=("$@")
if [ -z "$work" ] || [ ${#sources[@]} -eq 0 ]; then
    echo "run_fuzz.sh: --work and sources are required" >&2
    exit 2
fi

cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
    echo "SKIPPED: clang++ is not installed (Debian package clang)"
    exit 77
fi
mkdir -p "$work"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' >"$work/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer "$work/probe.cpp" -o "$work/probe" 2>"$work/probe.log"; then
    echo "SKIPPED: $cxx cannot link libFuzzer (Debian package libclang-rt-14-dev):"
    cat "$work/probe.log"
    exit 77
fi

target=$work/manifest_fuzz
echo "Building $target with $cxx"
if ! "$cxx" -std=c++17 -g -O1 -fPIC -fno-omit-frame-pointer \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-sanitize=vptr \
        "${flags[@]}" "${sources[@]}" "${libs[@]}" -o "$target"; then
    echo "FAILED: the fuzz target does not build"
    exit 1
fi

corpus=$work/corpus
mkdir -p "$corpus"
echo "Fuzzing for $seconds s (corpus $corpus, findings go to $work/)"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=print_stacktrace=1 \
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -dict="$here/manifest.dict" -artifact_prefix="$work/" -print_final_stats=1 \
    "$corpus" "$here/seeds"
