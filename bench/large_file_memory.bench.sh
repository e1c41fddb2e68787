#!/usr/bin/env bash
# Peak resident memory of the scan of one large file, per kind of content: plain text, PHP
# code, base64-heavy PHP, HTML with entities and quotes, and random bytes. The multiple is what
# the scan added over a scan of a tiny file (start-up), divided by the file's size. Side by side for two builds when QV_BIN_BEFORE is given. The files are made in
# a temporary folder under /tmp and removed afterwards. Figures go to
# bench/out/large_file_memory.txt. Environment: QV_BIN (default build/quorvane), QV_BIN_BEFORE,
# SIZE_MB (default 100).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${QV_BIN:-build/quorvane}
BEFORE=${QV_BIN_BEFORE:-}
SIZE_MB=${SIZE_MB:-100}
OUT=bench/out/large_file_memory.txt
[ -x "$BIN" ] || { echo "missing $BIN (build first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (GNU time)" >&2; exit 1; }
mkdir -p bench/out
WORK=$(mktemp -d /tmp/qv_large_file_memory_XXXXXX)
trap 'rm -rf "$WORK"' EXIT

/usr/bin/python3 - "$WORK" "$SIZE_MB" <<'PY'
import base64, os, random, sys, zlib
out, size = sys.argv[1], int(sys.argv[2]) << 20
rnd = random.Random(7)
words = "quartz meadow lantern copper ripple harbor velvet tundra orchard ember".split()
def fill(name, piece):
    with open(os.path.join(out, name), "wb") as f:
        n = 0
        while n < size:
            b = piece()
            f.write(b)
            n += len(b)
        f.truncate(size)
fill("plain.txt", lambda: (" ".join(rnd.choice(words) for _ in range(12)) + ".\n").encode())
fill("code.php", lambda: ("<?php\n// helper\nfunction lantern_%d($a, $b) {\n  $x = $a . \"-%s-\" . $b;"
                          "  /* join */\n  return strtoupper($x) . '%s';\n}\n?>\n"
                          % (rnd.randint(1, 10**6), rnd.choice(words), rnd.choice(words))).encode())
blob = base64.b64encode(zlib.compress(os.urandom(3000))).decode()
fill("b64.php", lambda: ("<?php $q = '" + blob + "'; echo strlen(base64_decode($q)); ?>\n").encode())
fill("page.html", lambda: ('<div class="item"><a href=\'/%s.html\'>%s &amp; %s</a> <script>var s = '
                           '"%s" + \'-\';</script></div>\n'
                           % (rnd.choice(words), rnd.choice(words), rnd.choice(words),
                              rnd.choice(words))).encode())
with open(os.path.join(out, "random.bin"), "wb") as f:
    f.write(os.urandom(size))
with open(os.path.join(out, "tiny.txt"), "wb") as f:
    f.write(b"a few words\n")
PY

peak_kib() {
  /usr/bin/time -f "%M" "$1" --file "$2" --size 4G --memory 16G --quiet 2>&1 >/dev/null | tail -1
}

size_kib=$((SIZE_MB * 1024))
times() { awk -v p="$1" -v b="$2" -v s="$size_kib" 'BEGIN{printf "%.2f", (p - b) / s}'; }
base=$(peak_kib "$BIN" "$WORK/tiny.txt")
[ -n "$BEFORE" ] && base_before=$(peak_kib "$BEFORE" "$WORK/tiny.txt")
{
  echo "peak RSS of one scan, ${SIZE_MB} MiB files (KiB; x = (peak - start-up) / size)"
  printf "%-12s %12s %6s" file after x
  [ -n "$BEFORE" ] && printf " %12s %6s" before x
  echo
  printf "%-12s %12s %6s" "(start-up)" "$base" ""
  [ -n "$BEFORE" ] && printf " %12s %6s" "$base_before" ""
  echo
  for f in plain.txt code.php b64.php page.html random.bin; do
    a=$(peak_kib "$BIN" "$WORK/$f")
    printf "%-12s %12s %6s" "$f" "$a" "$(times "$a" "$base")"
    if [ -n "$BEFORE" ]; then
      b=$(peak_kib "$BEFORE" "$WORK/$f")
      printf " %12s %6s" "$b" "$(times "$b" "$base_before")"
    fi
    echo
  done
} | tee "$OUT"
