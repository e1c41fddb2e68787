#!/usr/bin/env bash
# Whole-process benchmark of the result cache: wall time and files/s of a first scan of a
# generated tree of 20,000 files with an empty cache, then of a second scan of the unchanged
# tree, sequential and --parallel; the second run should be at least 5x faster than the first.
# Figures go to bench/out/dazozavod.txt. Environment: QV_BIN (default build/quorvane),
# DAZOZAVOD_FILES (default 20000), DAZOZAVOD_JOBS (default: all CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${QV_BIN:-build/quorvane}
FILES=${DAZOZAVOD_FILES:-20000}
JOBS=${DAZOZAVOD_JOBS:-$(nproc)}
WORK=bench/out/dazozavod
OUT=bench/out/dazozavod.txt
mkdir -p "$WORK"
[ -x "$BIN" ] || { echo "missing $BIN (build first)" >&2; exit 1; }

if [ ! -f "$WORK/tree.done" ] || [ "$(cat "$WORK/tree.done")" != "$FILES" ]; then
  rm -rf "$WORK/tree"
  /usr/bin/python3 bench/gen_scan_tree.py "$WORK/tree" "$FILES" 1
  echo "$FILES" > "$WORK/tree.done"
fi
tree="$WORK/tree"
n=$(find "$tree" -type f | wc -l)
# The hash check that the token turns on goes to a closed local port and backs off.
export QUORVANE_CLOUD_HASH_URL=http://127.0.0.1:9/api/hashes/check

calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>"$WORK/err.txt" || true
  t1=$(date +%s.%N)
  calc "$t1 - $t0"
}

{
  echo "dazozavod benchmark, $(date -u +%FT%TZ), $(nproc) CPUs, jobs=$JOBS, binary $BIN"
  echo "$tree: $n files"
  find "$tree" -type f -print0 | xargs -0 cat > /dev/null
  for mode in sequential parallel; do
    rm -rf "$WORK/cache-$mode"
    args=(--path "$tree" --quiet --cloud-assist T --dazozavod "$WORK/cache-$mode")
    [ "$mode" = parallel ] && args+=(--parallel --jobs "$JOBS")
    first=$(seconds "$BIN" "${args[@]}" --json_report "$WORK/first-$mode.json")
    second=$(seconds "$BIN" "${args[@]}" --json_report "$WORK/second-$mode.json")
    summary=$(grep -o 'DazozAvod complete: .*' "$WORK/err.txt" || echo "no summary line")
    printf '  %-10s first %8.2f s %10.0f files/s | second %8.2f s %10.0f files/s | %6.2fx\n' \
      "$mode" "$first" "$(calc "$n / $first")" "$second" "$(calc "$n / $second")" \
      "$(calc "$first / $second")"
    echo "             second run: $summary"
    if /usr/bin/python3 - "$WORK/first-$mode.json" "$WORK/second-$mode.json" <<'PY'
import json, sys
def lists(p):
    r = json.load(open(p))
    return {k: sorted((e["fn"], e["sn"], e["sigid"]) for e in v) for k, v in r.items() if k != "summary"}
a, b = (lists(p) for p in sys.argv[1:3])
sys.exit(0 if a == b else 1)
PY
    then
      echo "             first and second reports agree"
    else
      echo "             first and second reports DIFFER"
    fi
  done
} | tee "$OUT"
