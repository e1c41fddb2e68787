#!/usr/bin/env bash
# Runs every benchmark binary and every bench/*.bench.sh script; figures go to bench/out/.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p bench/out
for b in build/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_out="bench/out/$(basename "$b").json" --benchmark_out_format=json
done
for s in bench/*.bench.sh; do
  [ -f "$s" ] || continue
  echo "== $s"
  bash "$s"
done
