#!/usr/bin/env bash
# Builds the library and the native tests with sanitizers and runs them under ctest.
#
# Usage: scripts/sanitize.sh [SANITIZERS] [CTEST_REGEX]
#   scripts/sanitize.sh                          ASan + UBSan (+ LeakSanitizer), every native test, build-asan
#   scripts/sanitize.sh thread test_telemetry    ThreadSanitizer, the matching tests only, build-tsan
# QV_SAN_TARGETS="a b" builds only those targets (the tests a regex selects) instead of all;
# QV_SAN_EXCLUDE=REGEX leaves out the tests it matches (ctest -E).
# Any sanitizer report fails the test it comes from; nothing is suppressed except the NATS
# client library's own blocks listed (with reasons) in scripts/lsan.supp.
# With ASan and no CTEST_REGEX, the Python tests also run against the sanitized extension
# (the interpreter itself is not instrumented: libasan is preloaded and leak checking is off
# there, since CPython keeps its own objects until exit). QV_SAN_PYTHON=0 skips them.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SAN="${1:-address,undefined}"
REGEX="${2:-}"
JOBS="${JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}"
case "$SAN" in
    *thread*) BUILD="${QV_SAN_BUILD:-$ROOT/build-tsan}" ;;
    *)        BUILD="${QV_SAN_BUILD:-$ROOT/build-asan}" ;;
esac
PY="$ROOT/.venv/bin/python"
[ -x "$PY" ] || PY="$(command -v python3)"
WITH_PY=OFF
case "$SAN" in
    *address*) [ -z "$REGEX" ] && [ "${QV_SAN_PYTHON:-1}" != 0 ] && [ -x "$ROOT/.venv/bin/python" ] && WITH_PY=ON ;;
esac

mkdir -p "$BUILD"
log="$BUILD/build.log"
if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE="$SAN" \
           -DQV_BUILD_PYTHON=$WITH_PY -DQV_BUILD_BENCH=OFF -DPython_EXECUTABLE="$PY" && \
       cmake --build "$BUILD" -j "$JOBS" ${QV_SAN_TARGETS:+--target $QV_SAN_TARGETS}; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "sanitize($SAN): build failed (full log: $log)" >&2
    exit 1
fi

# allocator_may_return_null: an impossible allocation returns null as in glibc (the tests of
# the allocation-failure paths ask for such sizes on purpose) instead of aborting the test.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

args=(--output-on-failure -j "$JOBS" --timeout 600)
[ -n "$REGEX" ] && args+=(-R "$REGEX")
[ -n "${QV_SAN_EXCLUDE:-}" ] && args+=(-E "$QV_SAN_EXCLUDE")
out="$BUILD/ctest.log"
if (cd "$BUILD" && ctest "${args[@]}") >"$out" 2>&1; then
    summary=$(grep -E 'tests passed' "$out" | tail -n1)
    if grep -q 'No tests were found' "$out"; then
        echo "sanitize($SAN): no test matches '${REGEX}'" >&2
        exit 1
    fi
    echo "sanitize($SAN): ok: ${summary:-?}"
else
    grep -E 'ERROR: |SUMMARY: |runtime error|WARNING: ThreadSanitizer|Failed|\*\*\*' "$out" | head -n 30 >&2 || true
    echo "sanitize($SAN): FAILED (log: $out)" >&2
    exit 1
fi

if [ "$WITH_PY" = ON ] && [ -d "$ROOT/tests/python" ]; then
    preload="$(${CC:-gcc} -print-file-name=libasan.so)"
    ubsan="$(${CC:-gcc} -print-file-name=libubsan.so)"
    [ -f "$ubsan" ] && preload="$preload:$ubsan"
    out="$BUILD/pytest.log"
    workers=""
    "$PY" -c 'import xdist' 2>/dev/null && workers="--numprocesses=auto"
    # A small quarantine: the Python tests measure RSS growth, which the default 256 MiB of
    # quarantined frees would swamp.
    if (cd "$ROOT" && LD_PRELOAD="$preload" \
            ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:quarantine_size_mb=4" \
            PYTHONPATH="$BUILD/python" QV_BUILD_DIR="$BUILD" \
            "$PY" -m pytest -q -p no:cacheprovider $workers tests/python) >"$out" 2>&1; then
        echo "sanitize($SAN): python ok: $(tail -n1 "$out")"
    else
        grep -E 'ERROR: |SUMMARY: |runtime error|FAILED|Error' "$out" | head -n 30 >&2 || true
        echo "sanitize($SAN): python FAILED (log: $out)" >&2
        exit 1
    fi
fi
