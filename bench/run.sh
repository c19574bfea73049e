#!/usr/bin/env bash
# Runs every benchmark against one local nats-server and prints their tables.
# Usage: bench/run.sh BUILD_DIR [NAME_FILTER]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
filter=${2:-}
dir=$(mktemp -d /tmp/qvbench-XXXXXX)
nats-server -a 127.0.0.1 -p -1 -js -sd "$dir/js" --ports_file_dir "$dir" >/dev/null 2>&1 &
srv=$!
trap 'kill $srv 2>/dev/null; wait $srv 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 500); do ls "$dir"/*.ports >/dev/null 2>&1 && break; sleep 0.01; done
port=$(sed -E 's/.*nats:\/\/[^:]+:([0-9]+).*/\1/' "$dir"/*.ports | head -1)
export QV_BENCH_URL="nats://127.0.0.1:$port"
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
