#!/usr/bin/env bash
# Whole-process scan benchmark: files/s, MB/s and peak RSS of a sequential and a --parallel
# scan of (1) a generated tree of 20,000 files and (2) the files of Debian's wordpress and
# mediawiki packages, next to cat-ing the same files in the same run. Figures go to
# bench/out/scan_tree.txt. Environment: QV_BIN (default build/quorvane), SCAN_TREE_FILES,
# SCAN_TREE_JOBS (default: all CPUs), SCAN_TREE_SKIP_REAL=1 to leave out the package tree.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${QV_BIN:-build/quorvane}
FILES=${SCAN_TREE_FILES:-20000}
JOBS=${SCAN_TREE_JOBS:-$(nproc)}
WORK=bench/out/scan_tree
OUT=bench/out/scan_tree.txt
mkdir -p "$WORK"
[ -x "$BIN" ] || { echo "missing $BIN (build first)" >&2; exit 1; }

if [ ! -f "$WORK/synthetic.done" ] || [ "$(cat "$WORK/synthetic.done")" != "$FILES" ]; then
  rm -rf "$WORK/synthetic"
  /usr/bin/python3 bench/gen_scan_tree.py "$WORK/synthetic" "$FILES" 1
  echo "$FILES" > "$WORK/synthetic.done"
fi

trees=("$WORK/synthetic")
if [ "${SCAN_TREE_SKIP_REAL:-0}" != 1 ]; then
  if [ ! -d "$WORK/real" ]; then
    mkdir -p "$WORK/debs" "$WORK/real"
    (cd "$WORK/debs" && apt-get download wordpress mediawiki >/dev/null)
    for d in "$WORK"/debs/*.deb; do dpkg -x "$d" "$WORK/real"; done
  fi
  trees+=("$WORK/real")
fi

calc() { awk "BEGIN { printf \"%.6f\", $* }"; }

# Prints "seconds peak_rss_kb" of a command.
measure() {
  local t0 t1 rss
  t0=$(date +%s.%N)
  /usr/bin/time -o "$WORK/time.txt" -f '%M' "$@" >/dev/null 2>/dev/null || true
  rss=$(tail -1 "$WORK/time.txt")
  t1=$(date +%s.%N)
  echo "$(calc "$t1 - $t0") $rss"
}

{
  echo "scan_tree benchmark, $(date -u +%FT%TZ), $(nproc) CPUs, jobs=$JOBS, binary $BIN"
  for tree in "${trees[@]}"; do
    n=$(find "$tree" -type f | wc -l)
    bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')
    mb=$(calc "$bytes / 1048576")
    echo
    printf '%s: %d files, %.1f MB\n' "$tree" "$n" "$mb"
    # Warm the page cache once so that every figure below reads from memory.
    find "$tree" -type f -print0 | xargs -0 cat > /dev/null
    read -r secs rss < <(measure sh -c "find '$tree' -type f -print0 | xargs -0 cat > /dev/null")
    printf '  %-10s %8.2f s %10.0f files/s %8.1f MB/s %8.1f MB peak RSS\n' cat "$secs" \
      "$(calc "$n / $secs")" "$(calc "$mb / $secs")" "$(calc "$rss / 1024")"
    for mode in sequential parallel; do
      args=(--path "$tree" --quiet --json_report "$WORK/report-$mode.json")
      [ "$mode" = parallel ] && args+=(--parallel --jobs "$JOBS")
      read -r secs rss < <(measure "$BIN" "${args[@]}")
      printf '  %-10s %8.2f s %10.0f files/s %8.1f MB/s %8.1f MB peak RSS\n' "$mode" "$secs" \
        "$(calc "$n / $secs")" "$(calc "$mb / $secs")" "$(calc "$rss / 1024")"
      eval "secs_$mode=$secs"
    done
    printf '  speed-up   %8.2fx with %s jobs\n' "$(calc "$secs_sequential / $secs_parallel")" "$JOBS"
    if /usr/bin/python3 - "$WORK/report-sequential.json" "$WORK/report-parallel.json" <<'PY'
import json, sys
def lists(p):
    r = json.load(open(p))
    return {k: [(e["fn"], e["sn"]) for e in v] for k, v in r.items() if k != "summary"}
a, b = (lists(p) for p in sys.argv[1:3])
print("  detections: %s" % ", ".join("%s %d" % (k, len(v)) for k, v in a.items() if v))
sys.exit(0 if a == b else 1)
PY
    then
      echo "  sequential and parallel reports agree"
    else
      echo "  sequential and parallel reports DIFFER"
    fi
  done
} | tee "$OUT"
