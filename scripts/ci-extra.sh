#!/usr/bin/env bash
# The bounded reliability steps for CI, one summary line each; exits non-zero when any fails.
#   1. every libFuzzer target for QV_FUZZ_SECONDS (default 60) from its seed corpus
#   2. the whole native test suite under AddressSanitizer + UndefinedBehaviorSanitizer + LSan
#   3. the telemetry producer/consumer test under ThreadSanitizer
# Logs stay in build-fuzz/, build-asan/ and build-tsan/.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

QV_SETUP_EXTRA=fuzz bash scripts/setup.sh >/dev/null || { echo "ci-extra: setup failed" >&2; exit 1; }

failed=()
step() {
    local name=$1
    shift
    local t0=$SECONDS
    if "$@"; then
        echo "ci-extra: $name passed in $((SECONDS - t0)) s"
    else
        echo "ci-extra: $name FAILED after $((SECONDS - t0)) s" >&2
        failed+=("$name")
    fi
}

step fuzz bash scripts/fuzz.sh "${QV_FUZZ_SECONDS:-60}"
step asan-ubsan bash scripts/sanitize.sh address,undefined
tsan_tests=$(cd tests/native && ls test_telemetry_threads.cpp 2>/dev/null | sed 's/\.cpp$//')
if [ -n "$tsan_tests" ]; then
    QV_SAN_TARGETS="$tsan_tests" step tsan-telemetry bash scripts/sanitize.sh thread "^($(echo $tsan_tests | tr ' ' '|'))\\."
else
    echo "ci-extra: tsan-telemetry skipped (no telemetry test in this tree)"
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "ci-extra: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "ci-extra: all steps passed"
