#!/usr/bin/env bash
# Per-file cost of a scan, side by side for two builds when QV_BIN_BEFORE is given:
#   - normalisation alone (MB/s per core) over the PHP files of the package tree;
#   - the whole parallel scan of Debian's PHP web-application packages (files/s, CPU s/GB);
#   - 50,000 tiny PHP files (files/s, cores busy = CPU seconds / wall seconds);
#   - peak RSS of each scan;
#   - start-up alone (a scan of one empty file with the database);
#   - the package tree scanned plain and with --deobfuscate, runs alternated (plain, deobfuscate,
#     plain, ...), median wall and CPU of each and their ratio.
# The scans use a generated database of SIGS expressions (default 3000) and its Hyperscan
# folder. Figures go to bench/out/throughput.txt. Environment: QV_BIN (default build/quorvane),
# QV_BIN_BEFORE, BENCH_BIN / BENCH_BIN_BEFORE (content-pipeline benchmark binaries), RUNS
# (default 3), PACKAGES (default "wordpress mediawiki").
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${QV_BIN:-build/quorvane}
BEFORE=${QV_BIN_BEFORE:-}
RUNS=${RUNS:-3}
SIGS=${SIGS:-3000}
WORK=bench/out/throughput
OUT=bench/out/throughput.txt
mkdir -p "$WORK"
[ -x "$BIN" ] || { echo "missing $BIN (build first)" >&2; exit 1; }
for tool in make_synthetic_db make_hs_db; do
  [ -x "build/tests/support/$tool" ] || { echo "missing build/tests/support/$tool" >&2; exit 1; }
done

if [ ! -d "$WORK/real" ]; then
  mkdir -p "$WORK/debs"
  if (cd "$WORK/debs" && apt-get download ${PACKAGES:-wordpress mediawiki} >/dev/null 2>&1); then
    mkdir -p "$WORK/real"
    for d in "$WORK"/debs/*.deb; do dpkg -x "$d" "$WORK/real"; done
  else
    echo "cannot download the packages; the package tree is skipped" >&2
  fi
fi
if [ ! -f "$WORK/db.tdb" ]; then
  build/tests/support/make_synthetic_db "$WORK/db.tdb" "$SIGS" 7 >/dev/null
  build/tests/support/make_hs_db "$WORK/db.tdb" "$WORK/hs" >/dev/null
fi
if [ ! -f "$WORK/tiny.done" ]; then
  /usr/bin/python3 - "$WORK/tiny" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(250):
    p = os.path.join(root, "d%03d" % d)
    os.makedirs(p, exist_ok=True)
    for f in range(200):
        with open(os.path.join(p, "f%03d.php" % f), "w") as out:
            out.write('<?php\necho "hello %d";\n' % (d * 200 + f))
PY
  touch "$WORK/tiny.done"
fi

calc() { awk "BEGIN { printf \"%.3f\", $* }"; }

# Median over RUNS of "wall user sys peak_kb" for one scan.
scan() {
  local bin=$1 tree=$2 i
  for i in $(seq "$RUNS"); do
    /usr/bin/time -o "$WORK/time.txt" -f '%e %U %S %M' "$bin" --path "$tree" --avdb "$WORK/db.tdb" \
      --hs "$WORK/hs" --parallel --quiet --json_report "$WORK/report.json" >/dev/null 2>&1 || true
    tail -1 "$WORK/time.txt"
  done | sort -n | awk -v r="$RUNS" 'NR == int((r + 1) / 2)'
}

row() {
  local label=$1 bin=$2 tree=$3 files=$4 bytes=$5
  read -r wall user sys rss < <(scan "$bin" "$tree")
  local cpu
  cpu=$(calc "$user + $sys")
  printf '  %-7s %7.2f s wall %7.2f s CPU %9.0f files/s %7.2f CPU s/GB %5.1f cores busy %7.1f MB peak RSS\n' \
    "$label" "$wall" "$cpu" "$(calc "$files / $wall")" "$(calc "$cpu / ($bytes / 1e9)")" \
    "$(calc "$cpu / $wall")" "$(calc "$rss / 1024")"
}

# Start-up alone: a scan of one empty file with the database and its Hyperscan folder.
# Median over 3 x RUNS runs (the times are short) of "wall_ms cpu_ms peak_kb".
startup() {
  local bin=$1 i t0 t1
  mkdir -p "$WORK/one"
  : >"$WORK/one/empty.php"
  for i in $(seq $((3 * RUNS))); do
    t0=$(date +%s%N)
    /usr/bin/time -o "$WORK/time.txt" -f '%U %S %M' "$bin" --path "$WORK/one" --avdb "$WORK/db.tdb" \
      --hs "$WORK/hs" --quiet --json_report "$WORK/report.json" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    read -r user sys rss < <(tail -1 "$WORK/time.txt")
    echo "$(((t1 - t0) / 1000000)) $(calc "($user + $sys) * 1000") $rss"
  done | sort -n | awk -v r="$((3 * RUNS))" 'NR == int((r + 1) / 2)'
}

startup_row() {
  local label=$1 bin=$2 wall cpu rss
  read -r wall cpu rss < <(startup "$bin")
  printf '  %-7s %7.0f ms wall %7.0f ms CPU %7.1f MB peak RSS\n' "$label" "$wall" "$cpu" \
    "$(calc "$rss / 1024")"
}

# Wall and CPU seconds ("wall cpu") of one parallel scan of the package tree; extra options follow
# the binary.
scan_real_once() {
  local bin=$1
  shift
  /usr/bin/time -o "$WORK/time.txt" -f '%e %U %S' "$bin" --path "$WORK/real" --avdb "$WORK/db.tdb" \
    --hs "$WORK/hs" --parallel --quiet --json_report "$WORK/report.json" "$@" >/dev/null 2>&1 || true
  tail -1 "$WORK/time.txt" | awk '{ printf "%s %.2f\n", $1, $2 + $3 }'
}

median_of() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Plain and --deobfuscate scans of the package tree, alternated run by run, for each binary
# (before and after in turn when both are given), so that a change of load hits both sides alike.
deobfuscate_rows() {
  local i j label
  local -a labels=(after) bins=("$BIN")
  [ -n "$BEFORE" ] && labels=(before after) && bins=("$BEFORE" "$BIN")
  for label in "${labels[@]}"; do
    : >"$WORK/deob-$label-plain.txt"
    : >"$WORK/deob-$label-deob.txt"
  done
  for i in $(seq "$RUNS"); do
    for j in "${!bins[@]}"; do
      scan_real_once "${bins[$j]}" >>"$WORK/deob-${labels[$j]}-plain.txt"
      scan_real_once "${bins[$j]}" --deobfuscate >>"$WORK/deob-${labels[$j]}-deob.txt"
    done
  done
  for label in "${labels[@]}"; do
    local pw pc dw dc
    pw=$(cut -d' ' -f1 "$WORK/deob-$label-plain.txt" | median_of)
    pc=$(cut -d' ' -f2 "$WORK/deob-$label-plain.txt" | median_of)
    dw=$(cut -d' ' -f1 "$WORK/deob-$label-deob.txt" | median_of)
    dc=$(cut -d' ' -f2 "$WORK/deob-$label-deob.txt" | median_of)
    printf '  %-7s plain %6.2f s wall %6.2f s CPU  --deobfuscate %6.2f s wall %6.2f s CPU  ratio %5.2fx wall %5.2fx CPU\n' \
      "$label" "$pw" "$pc" "$dw" "$dc" "$(calc "$dw / $pw")" "$(calc "$dc / $pc")"
  done
}

{
  echo "throughput benchmark, $(date -u +%FT%TZ), $(nproc) CPUs, $SIGS expressions, median of $RUNS"
  echo
  echo "start-up (one empty file, median of $((3 * RUNS))):"
  [ -n "$BEFORE" ] && startup_row before "$BEFORE"
  startup_row after "$BIN"
  for tree in "$WORK/real" "$WORK/tiny"; do
    [ -d "$tree" ] || continue
    n=$(find "$tree/" -type f | wc -l)
    bytes=$(find "$tree/" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')
    find "$tree/" -type f -print0 | xargs -0 cat >/dev/null
    printf '\n%s: %d files, %.1f MB\n' "$tree" "$n" "$(calc "$bytes / 1e6")"
    [ -n "$BEFORE" ] && row before "$BEFORE" "$tree" "$n" "$bytes"
    row after "$BIN" "$tree" "$n" "$bytes"
  done
  if [ -d "$WORK/real" ]; then
    echo
    echo "package tree, plain and --deobfuscate alternated (median of $RUNS each, all cores):"
    deobfuscate_rows
    echo
    echo "normalisation alone, one core (PHP files of the package tree):"
    for pair in "before:${BENCH_BIN_BEFORE:-}" "after:${BENCH_BIN:-build/bench/bench_content_pipeline}"; do
      label=${pair%%:*} bench=${pair#*:}
      [ -n "$bench" ] && [ -x "$bench" ] || continue
      QV_BENCH_CORPUS="$WORK/real" "$bench" --benchmark_filter=BM_Normalization \
        --benchmark_repetitions="$RUNS" --benchmark_report_aggregates_only=true 2>/dev/null |
        awk -v l="$label" '/_median/ { for (i = 1; i <= NF; ++i) if ($i ~ /bytes_per_second/) print "  " l " " $i }'
    done
  fi
} | tee "$OUT"
