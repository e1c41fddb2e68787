#!/usr/bin/env bash
# PHP front-end throughput and tree memory over real PHP: the files of Debian's wordpress
# package, extracted into bench/out/wordpress (never committed).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"
mkdir -p bench/out
if [ ! -d bench/out/wordpress ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download wordpress >/dev/null)
  dpkg-deb -x "$tmp"/wordpress_*.deb bench/out/wordpress
  rm -rf "$tmp"
fi
"$BUILD/bench/bench_php_parse" --php_dir=bench/out/wordpress \
  --benchmark_out=bench/out/bench_php_parse.json --benchmark_out_format=json
