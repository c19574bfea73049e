#!/usr/bin/env bash
# Runs every benchmark against one local nats-server and prints their tables.
# Usage: bench/run.sh BUILD_DIR [NAME_FILTER]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
filter=${2:-}
# The server is the tests' own launcher's (tests/support/natsserver.py: $QV_NATS_SERVER or
# nats-server, 127.0.0.1, a free port, JetStream on a temporary store). Terminated by pid at the
# end (or left without input if this script dies), it stops the server and removes the store.
coproc SRV { exec .venv/bin/python tests/support/natsserver.py; }
launcher=$SRV_PID
trap 'kill -TERM $launcher 2>/dev/null; wait $launcher 2>/dev/null || true' EXIT
read -r QV_BENCH_URL srv <&"${SRV[0]}" || { echo "bench: nats-server did not start" >&2; exit 1; }
export QV_BENCH_URL
export QV_BUILD_DIR=$PWD/$build
export PYTHONPATH=$PWD/$build/python${PYTHONPATH:+:$PYTHONPATH}
echo "nats-server pid $srv on $QV_BENCH_URL; $(nproc) cores"
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  [[ -z "$filter" || "$name" == *"$filter"* ]] || continue
  echo; echo "== $name"
  "$b"
done
for p in bench/bench_*.py; do
  [ -f "$p" ] || continue
  name=$(basename "$p" .py)
  [[ -z "$filter" || "$name" == *"$filter"* ]] || continue
  echo; echo "== $name"
  .venv/bin/python "$p"
done
