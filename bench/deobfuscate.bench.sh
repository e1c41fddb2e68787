#!/usr/bin/env bash
# --deobfuscate cost: (1) a tree of real-world clean PHP (the files of Debian's wordpress and
# mediawiki packages) scanned with and without --deobfuscate on all cores, the same files both
# ways (target: at most 1.5x the plain scan's wall time); (2) the web-shell corpus with
# --deobfuscate: files/s, the slowest interpreter run (from the dispatch's debug lines) and
# peak RSS (target: under 500 MB). Figures go to bench/out/deobfuscate.txt.
# Environment: QV_BIN (default build/quorvane), DEOB_JOBS (default: all CPUs), DEOB_CORPUS
# (default ../shared/corpus/webshells), DEOB_SKIP_REAL=1 to leave out the package tree.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${QV_BIN:-build/quorvane}
JOBS=${DEOB_JOBS:-$(nproc)}
CORPUS=${DEOB_CORPUS:-../shared/corpus/webshells}
WORK=bench/out/deobfuscate
OUT=bench/out/deobfuscate.txt
mkdir -p "$WORK"
[ -x "$BIN" ] || { echo "missing $BIN (build first)" >&2; exit 1; }

calc() { awk "BEGIN { printf \"%.6f\", $* }"; }

# Prints "seconds peak_rss_kb" of a command; its standard error goes to $WORK/stderr.txt.
measure() {
  local t0 t1 rss
  t0=$(date +%s.%N)
  /usr/bin/time -o "$WORK/time.txt" -f '%M' "$@" >/dev/null 2>"$WORK/stderr.txt" || true
  rss=$(tail -1 "$WORK/time.txt")
  t1=$(date +%s.%N)
  echo "$(calc "$t1 - $t0") $rss"
}

{
  echo "deobfuscate benchmark, $(date -u +%FT%TZ), $(nproc) CPUs, jobs=$JOBS, binary $BIN"
  if [ "${DEOB_SKIP_REAL:-0}" != 1 ]; then
    REAL=bench/out/scan_tree/real
    if [ ! -d "$REAL" ]; then
      REAL=$WORK/real
      if [ ! -d "$REAL" ]; then
        mkdir -p "$WORK/debs" "$REAL"
        (cd "$WORK/debs" && apt-get download wordpress mediawiki >/dev/null)
        for d in "$WORK"/debs/*.deb; do dpkg -x "$d" "$REAL"; done
      fi
    fi
    n=$(find "$REAL" -type f -name '*.php' | wc -l)
    echo
    echo "$REAL: $n PHP files"
    find "$REAL" -type f -print0 | xargs -0 cat > /dev/null
    for mode in plain deobfuscate; do
      args=(--path "$REAL" --quiet --parallel --jobs "$JOBS" --json_report "$WORK/real-$mode.json")
      [ "$mode" = deobfuscate ] && args+=(--deobfuscate)
      read -r secs rss < <(measure "$BIN" "${args[@]}")
      printf '  %-12s %8.2f s %8.1f MB peak RSS\n' "$mode" "$secs" "$(calc "$rss / 1024")"
      eval "secs_$mode=$secs"
    done
    printf '  ratio        %8.2fx (target <= 1.5x)\n' "$(calc "$secs_deobfuscate / $secs_plain")"
  fi

  if [ -d "$CORPUS" ]; then
    n=$(find "$CORPUS" -type f | wc -l)
    echo
    echo "$CORPUS: $n files, --deobfuscate, jobs=$JOBS"
    read -r secs rss < <(measure env QUORVANE_LOG=quorvane::scanner=debug "$BIN" --path "$CORPUS" \
      --quiet --parallel --jobs "$JOBS" --deobfuscate --json_report "$WORK/corpus.json")
    printf '  %8.2f s %10.1f files/s %8.1f MB peak RSS (target < 500 MB)\n' "$secs" \
      "$(calc "$n / $secs")" "$(calc "$rss / 1024")"
    runs=$(grep -c 'VM triggered' "$WORK/stderr.txt" || true)
    skipped=$(grep -c 'VM skipped (too many pending threads)' "$WORK/stderr.txt" || true)
    echo "  interpreter runs: $runs, skipped for too many pending: $skipped"
    slowest=$(grep -o 'path=.* vm_ms=[0-9]*' "$WORK/stderr.txt" | \
      sed -e 's/ vm_result_len=[0-9]*//' -e 's/^path=\(.*\) vm_ms=\([0-9]*\)$/\2 \1/' | \
      sort -n | tail -1 || true)
    echo "  slowest first pass: ${slowest:-none} (ms path)"
  fi
} | tee "$OUT"
