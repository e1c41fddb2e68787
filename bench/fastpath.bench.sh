#!/usr/bin/env bash
# Fast-path benchmark: MB/s of whole-process scans with a generated database of 5,000
# expressions over >= 10,000 files (the scan_tree generator's tree plus generated PHP and JS
# files that hold matches and near misses of the database's expressions), for
#   (a) PCRE2 alone (--disable-prefilter, no Hyperscan),
#   (b) the literal prefilter,
#   (c) prefilter + Hyperscan + inline verify,
# on one thread and on all cores. Start-up (database load from the compiled cache, prefilter and
# Hyperscan load, inline-verify lookup) is measured on an empty tree and reported apart; MB/s
# is over the scan time without it. Figures go to bench/out/fastpath.txt.
# Environment: QV_BIN (default build/quorvane), QV_TOOLS (default build/tests/support),
# FASTPATH_SIGS (5000), FASTPATH_FILES (generated files, 4000), FASTPATH_TREE_FILES (8000),
# FASTPATH_JOBS (all CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${QV_BIN:-build/quorvane}
TOOLS=${QV_TOOLS:-build/tests/support}
SIGS=${FASTPATH_SIGS:-5000}
GEN_FILES=${FASTPATH_FILES:-4000}
TREE_FILES=${FASTPATH_TREE_FILES:-8000}
JOBS=${FASTPATH_JOBS:-$(nproc)}
WORK=bench/out/fastpath
OUT=bench/out/fastpath.txt
for b in "$BIN" "$TOOLS/make_synthetic_db" "$TOOLS/make_hs_db"; do
  [ -x "$b" ] || { echo "missing $b (build first)" >&2; exit 1; }
done
mkdir -p "$WORK"
stamp="$SIGS/$GEN_FILES/$TREE_FILES"
if [ ! -f "$WORK/done" ] || [ "$(cat "$WORK/done")" != "$stamp" ]; then
  rm -rf "$WORK/tree" "$WORK/db" "$WORK/hs"
  mkdir -p "$WORK/tree" "$WORK/db"
  "$TOOLS/make_synthetic_db" "$WORK/db/sigs.db" "$SIGS" 11 "$WORK/tree/generated" "$GEN_FILES"
  /usr/bin/python3 bench/gen_scan_tree.py "$WORK/tree/site" "$TREE_FILES" 1
  "$TOOLS/make_hs_db" "$WORK/db/sigs.db" "$WORK/hs" --combined > /dev/null
  echo "$stamp" > "$WORK/done"
fi
mkdir -p "$WORK/empty"

calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
secs_of() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1 || true
  t1=$(date +%s.%N)
  calc "$t1 - $t0"
}

tree="$WORK/tree"
n=$(find "$tree" -type f | wc -l)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')
mb=$(calc "$bytes / 1048576")
find "$tree" -type f -print0 | xargs -0 cat > /dev/null
common=(--avdb "$WORK/db/sigs.db" --quiet --json_report "$WORK/report.json")
# The first load writes the compiled cache; every measured run restores it.
"$BIN" "${common[@]}" --path "$WORK/empty" --hs /nonexistent > /dev/null 2>&1 || true

{
  echo "fastpath benchmark, $(date -u +%FT%TZ), $(nproc) CPUs, jobs=$JOBS, binary $BIN"
  printf '%s: %d files, %.1f MB; database: %s expressions\n' "$tree" "$n" "$mb" "$SIGS"
  declare -A base
  for cfg in a b c; do
    case $cfg in
      a) extra=(--disable-prefilter --hs /nonexistent); label="(a) PCRE2 alone" ;;
      b) extra=(--hs /nonexistent); label="(b) prefilter" ;;
      c) extra=(--hs "$WORK/hs"); label="(c) prefilter+Hyperscan+inline verify" ;;
    esac
    start=$(secs_of "$BIN" "${common[@]}" "${extra[@]}" --path "$WORK/empty")
    for mode in 1 all; do
      par=(--jobs 1)
      [ "$mode" = all ] && par=(--parallel --jobs "$JOBS")
      total=$(secs_of "$BIN" "${common[@]}" "${extra[@]}" "${par[@]}" --path "$tree")
      flagged=$(python3 -c "import json,sys; r=json.load(open('$WORK/report.json')); print(sum(len(v) for k,v in r.items() if isinstance(v,list)))" 2>/dev/null || echo '?')
      scan=$(calc "$total - $start")
      rate=$(calc "$mb / ($scan > 0.001 ? $scan : 0.001)")
      key="$mode"
      [ "$cfg" = a ] && base[$key]=$rate
      printf '  %-40s threads=%-4s start-up %6.2f s  scan %8.2f s  %8.2f MB/s  x%-6.1f detections=%s\n' \
        "$label" "$mode" "$start" "$scan" "$rate" "$(calc "$rate / ${base[$key]}")" "$flagged"
    done
  done
} | tee "$OUT"
