#!/usr/bin/env bash
# Content-pipeline throughput over Debian's wordpress package (extracted into bench/out/,
# never committed). BENCH_BIN overrides the benchmark binary.
set -euo pipefail
cd "$(dirname "$0")/.."
out=bench/out
bin="${BENCH_BIN:-build/bench/bench_content_pipeline}"
mkdir -p "$out"
if [ ! -d "$out/wordpress/usr/share/wordpress" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download wordpress >/dev/null)
  dpkg -x "$tmp"/wordpress_*.deb "$out/wordpress"
  rm -rf "$tmp"
fi
if [ ! -x "$bin" ]; then echo "missing $bin (configure with -DQV_BENCH=ON)"; exit 1; fi
QV_BENCH_CORPUS="$out/wordpress/usr/share/wordpress" "$bin" \
  --benchmark_out="$out/content_pipeline.json" --benchmark_out_format=json
