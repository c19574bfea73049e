#!/usr/bin/env bash
# The long reliability runs, not part of CI: the soak cases of the fault, load and resync tests
# (long work-queue kills, three-node cluster failover, many endpoints, create/destroy cycles,
# late joiners and server restarts on a stream of fragmented frames with exact accounting), and
# server stalls past the write deadline (tests/python/test_stall.py).
# Each is a GoogleTest case named *Soak* that skips itself unless QV_SOAK=1.
#
# Usage: scripts/soak.sh [GTEST_FILTER]       e.g. scripts/soak.sh '*Cluster*'
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
JOBS="${JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}"
FILTER="${1:-*Soak*}"
PY="$ROOT/.venv/bin/python"

mkdir -p "$BUILD"
if ! { cmake -S "$ROOT" -B "$BUILD" -DPython_EXECUTABLE="$PY" && cmake --build "$BUILD" -j "$JOBS"; } \
        >"$BUILD/soak-build.log" 2>&1; then
    tail -n 40 "$BUILD/soak-build.log" >&2
    echo "soak: build failed" >&2
    exit 1
fi

status=0
for t in test_faults test_load test_resync; do
    bin="$BUILD/tests/native/$t"
    [ -x "$bin" ] || { echo "soak: $t not built, skipped"; continue; }
    log="$BUILD/$t.soak.log"
    if QV_SOAK=1 "$bin" --gtest_filter="$FILTER" >"$log" 2>&1; then
        echo "soak: $t passed"
    else
        status=1
        grep -E 'FAILED|Failure|error' "$log" | head -n 20 >&2
        echo "soak: $t FAILED (log: $log)" >&2
    fi
    # The figures each case prints: frames sent/received/lost, faults survived, throughput.
    grep -E '^\[figures\]' "$log" || true
done
# Stalls of the server longer than the write deadline under a sustained stream, with the exact
# accounting checked (six stalls under QV_SOAK=1, one in make test).
log="$BUILD/test_stall.soak.log"
if QV_SOAK=1 PYTHONPATH="$BUILD/python" QV_BUILD_DIR="$BUILD" "$PY" -m pytest -q -s \
        "$ROOT/tests/python/test_stall.py" >"$log" 2>&1; then
    echo "soak: test_stall passed"
else
    status=1
    tail -n 20 "$log" >&2
    echo "soak: test_stall FAILED (log: $log)" >&2
fi
grep -E '^\[figures\]' "$log" || true
exit $status
