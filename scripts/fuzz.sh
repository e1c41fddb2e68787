#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short, bounded time.
# FUZZ_SECONDS caps the time per target (default 20); FUZZ_RUNS (default 30000) and the fixed
# seed make the inputs tried the same from run to run. --build-only builds the targets and stops;
# FUZZ_JOBS sets the build's parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
SECS="${FUZZ_SECONDS:-20}"
RUNS="${FUZZ_RUNS:-30000}"
# libstdc++ 12 declares std::expected only when __cpp_concepts >= 202002L, and clang-16 still
# reports 201907L although it compiles everything <expected> uses; without the override every
# file that includes <expected> fails to build. Raising the macro is safe only for this pair of
# compiler and library: drop it once clang reports the C++20 value itself.
CXXFLAGS_FUZZ="-U__cpp_concepts -D__cpp_concepts=202002L -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined"
# WERROR=ON (as .ci/run sets it) makes clang's warnings errors here too, as in the other builds.
# Line tables (-g1) are all a report's file:line frames need; full debug info and -O2 cost build
# time that this short pass does not need.
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DQV_FUZZ=ON -DQV_BENCH=OFF -DQV_WERROR="${WERROR:-OFF}" -DCMAKE_CXX_FLAGS="$CXXFLAGS_FUZZ" \
  -DCMAKE_C_FLAGS="-fsanitize=address,undefined,fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
targets=$(cd build-fuzz && ninja -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ -z "$targets" ]; then echo "no fuzz targets"; exit 0; fi
cmake --build build-fuzz -j "${FUZZ_JOBS:-$(nproc)}" --target $targets
[ "${1:-}" != --build-only ] || exit 0
# Each target is one process on one core: every core runs one, as many as the free memory holds
# at RSS_MB each (their -rss_limit_mb; none of them comes near it), and the reports are printed
# in target order once all are done.
RSS_MB=2048
slots=$(nproc)
mem_slots=$(( $(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo) / RSS_MB ))
[ "$mem_slots" -ge "$slots" ] || slots=$mem_slots
[ "$slots" -ge 1 ] || slots=1
run_one() {
  local t=$1 name=${1#fuzz_} corpus seeds artifacts status=0
  corpus=$(mktemp -d)
  seeds=tests/fuzz/seeds/$name
  [ -d "$seeds" ] || seeds=""
  # Crash, leak and time-out inputs land beside the build, never in the source tree.
  artifacts=build-fuzz/artifacts/$name/
  mkdir -p "$artifacts"
  ASAN_OPTIONS=detect_leaks=0 ./build-fuzz/tests/fuzz/$t -max_total_time="$SECS" -runs="$RUNS" -seed=1 -rss_limit_mb="$RSS_MB" \
    -timeout=30 -max_len=65536 -artifact_prefix="$artifacts" "$corpus" $seeds >"build-fuzz/$t.log" 2>&1 || status=$?
  rm -rf "$corpus"
  echo "$status" >"build-fuzz/$t.status"
}
for t in $targets; do
  rm -f "build-fuzz/$t.status"
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  run_one "$t" &
done
wait
failed=()
for t in $targets; do
  log=build-fuzz/$t.log
  status=$(cat "build-fuzz/$t.status" 2>/dev/null || echo "no status")
  echo "== $t (${SECS}s)"
  if [ "$status" != 0 ]; then
    # The whole report: the stack and the reproducer's path are far below the first lines.
    cat "$log"
    echo "FAILED: $t (exit status $status; inputs under build-fuzz/artifacts/${t#fuzz_}/)"
    failed+=("$t")
  else
    tail -3 "$log"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi
# As the test stages do, the pass ends with what it skipped: every target built runs.
echo "$(wc -w <<<"$targets") fuzz target(s) ran; 0 skipped"
