#!/usr/bin/env bash
# The interpreter stage on many scan threads: a tree of obfuscated PHP (the content samples of
# tests/content and the web-shell corpus, copied COPIES times, default 4, a few thousand files)
# scanned with --deobfuscate at --jobs 1 and at --jobs JOBS (default 15). Reports files/s of
# each, the speed-up (target: at least 5x), peak RSS, how many first passes the scan threads ran
# themselves because the pool was busy, and that no file skipped the interpreter. Figures go to
# bench/out/vm_dispatch.txt. Environment: QV_BIN (default build/quorvane), JOBS, COPIES,
# DEOB_CORPUS (default ../shared/corpus/webshells).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${QV_BIN:-build/quorvane}
JOBS=${JOBS:-15}
COPIES=${COPIES:-4}
CORPUS=${DEOB_CORPUS:-../shared/corpus/webshells}
WORK=bench/out/vm_dispatch
OUT=bench/out/vm_dispatch.txt
mkdir -p "$WORK"
[ -x "$BIN" ] || { echo "missing $BIN (build first)" >&2; exit 1; }
[ -d "$CORPUS" ] || { echo "missing $CORPUS" >&2; exit 1; }

TREE=$WORK/tree
if [ ! -f "$WORK/tree.done.$COPIES" ]; then
  rm -rf "$TREE" "$WORK"/tree.done.*
  for c in $(seq "$COPIES"); do
    mkdir -p "$TREE/c$c"
    cp -r "$CORPUS" "$TREE/c$c/webshells"
    cp -r tests/content "$TREE/c$c/content"
  done
  touch "$WORK/tree.done.$COPIES"
fi
files=$(find "$TREE" -type f | wc -l)

calc() { awk "BEGIN { printf \"%.2f\", $* }"; }

# "wall_seconds peak_rss_kb" of one scan at $1 jobs; its standard error goes to $WORK/err-$1.txt.
scan() {
  /usr/bin/time -o "$WORK/time.txt" -f '%e %M' env QUORVANE_LOG=quorvane::scanner=debug "$BIN" \
    --path "$TREE" --deobfuscate --parallel --jobs "$1" --quiet \
    --json_report "$WORK/report-$1.json" >/dev/null 2>"$WORK/err-$1.txt" || true
  tail -1 "$WORK/time.txt"
}

{
  echo "vm_dispatch benchmark, $(date -u +%FT%TZ), $(nproc) CPUs, binary $BIN"
  echo "$TREE: $files files, --deobfuscate"
  for j in 1 "$JOBS"; do
    read -r secs rss < <(scan "$j")
    err=$WORK/err-$j.txt
    runs=$(grep -c 'VM triggered' "$err" || true)
    local_runs=$(grep -c 'VM pool busy: first pass on the scanning thread' "$err" || true)
    skipped=$(grep -c 'VM skipped' "$err" || true)
    printf '  --jobs %-3s %8.2f s %9.1f files/s %8.1f MB peak RSS; runs %s (%s on scan threads), skipped %s\n' \
      "$j" "$secs" "$(calc "$files / $secs")" "$(calc "$rss / 1024")" "$runs" "$local_runs" "$skipped"
    if [ "$j" = 1 ]; then secs_one=$secs; else secs_many=$secs; fi
  done
  printf '  speed-up   %8.2fx (target >= 5x)\n' "$(calc "$secs_one / $secs_many")"
} | tee "$OUT"
