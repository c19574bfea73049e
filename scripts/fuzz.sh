#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz (clang, ASan + UBSan) and runs each for SECONDS
# (default 60) from its committed seed corpus. Fails on any crash, leak, sanitizer report or
# invariant failure; the reproducer is left in build-fuzz/findings/<target>/.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 60 fuzz_frame_parse
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_PER_TARGET="${1:-60}"
shift || true
BUILD="${QV_FUZZ_BUILD:-$ROOT/build-fuzz}"
JOBS="${JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}"

if ! command -v clang++ >/dev/null; then
    echo "fuzz: clang++ not found (apt-get install clang libclang-rt-14-dev)" >&2
    exit 2
fi

log="$BUILD/build.log"
mkdir -p "$BUILD"
if ! { CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_PYTHON=OFF -DQV_BUILD_TOOLS=OFF \
        -DQV_BUILD_BENCH=OFF && \
       cmake --build "$BUILD" -j "$JOBS" --target qv_fuzz_all; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: build failed (full log: $log)" >&2
    exit 1
fi

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for src in "$ROOT"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

status=0
for t in "${targets[@]}"; do
    seeds="$ROOT/fuzz/corpus/${t#fuzz_}"
    work="$BUILD/corpus/$t"          # new inputs go here, never into the committed seeds
    findings="$BUILD/findings/$t"
    mkdir -p "$work" "$findings"
    out="$BUILD/$t.log"
    # Leak detection on, 2 GiB RSS/malloc limit, one process: a failure stops the run.
    if ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1:allocator_may_return_null=1" \
       UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
       "$BUILD/fuzz/$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=25 -rss_limit_mb=2048 \
           -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds" >"$out" 2>&1; then
        execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out" | tail -n1)
        cov=$(grep -o 'cov: [0-9]*' "$out" | tail -n1 | cut -d' ' -f2)
        echo "fuzz: $t ok: ${execs:-?} inputs in ${SECONDS_PER_TARGET} s, coverage ${cov:-?} edges"
    else
        status=1
        grep -E '^fuzz_|ERROR|SUMMARY|runtime error|deadly signal|Test unit written' "$out" | head -n 10 >&2 || true
        echo "fuzz: $t FAILED (log: $out, reproducer in $findings)" >&2
    fi
done
exit $status
