#!/usr/bin/env bash
# The bounded reliability steps for CI, one summary line each; exits non-zero when any fails.
#   1. every libFuzzer target for QV_FUZZ_SECONDS (default 60) from its seed corpus
#   2. the whole native test suite under AddressSanitizer + UndefinedBehaviorSanitizer + LSan
#   3. under ThreadSanitizer, the tests where threads meet: the telemetry ring's producer and
#      consumer, a cancel or a destroy racing a receive or an acknowledgement (handles outliving
#      their context), the interrupt flag and latency set from other threads and signal handlers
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
tsan_tests="test_telemetry_threads test_handles_outlive test_interrupt_state test_interrupt_receive test_signals"
# ThreadSanitizer's sigaction installs every action with a full mask, SIG_DFL included, so a
# pristine default disposition restored by the library reads back with a full mask: that one
# case checks the sanitizer, not the library, and runs in the other suites only.
QV_SAN_TARGETS="$tsan_tests" QV_SAN_EXCLUDE='SignalForwarding\.RestoreReinstatesTheExactPreviousAction$' \
    step tsan bash scripts/sanitize.sh thread "^($(echo $tsan_tests | tr ' ' '|'))\\."

if [ ${#failed[@]} -gt 0 ]; then
    echo "ci-extra: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "ci-extra: all steps passed"
