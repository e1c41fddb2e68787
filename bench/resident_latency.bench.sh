#!/usr/bin/env bash
# Upload-job latency of the resident daemon: from the moment a job file appears in the spool to
# the moment the submitting process holds its verdict signal. Measured with the daemon idle and
# while a 10,000-file notify job runs (the upload must pre-empt it). Median and 99th percentile
# per case; targets: median under 50 ms idle, under 200 ms busy. Figures go to
# bench/out/resident_latency.txt.
# Environment: QV_BIN (default build/quorvane), LAT_SAMPLES (default 200 per case), LAT_KEEP=1
# to keep the daemon's log as /tmp/qv_bench_daemon.log.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${QV_BIN:-build/quorvane}
SAMPLES=${LAT_SAMPLES:-200}
OUT=bench/out/resident_latency.txt
mkdir -p bench/out
[ -x "$BIN" ] || { echo "missing $BIN (build first)" >&2; exit 1; }
WORK=$(mktemp -d /tmp/qv_bench_resident_XXXXXX)
DAEMON=""
cleanup() {
  if [ -n "$DAEMON" ]; then
    kill -INT "$DAEMON" 2>/dev/null || true
    wait "$DAEMON" 2>/dev/null || true
  fi
  [ -n "${LAT_KEEP:-}" ] && cp "$WORK/daemon.log" /tmp/qv_bench_daemon.log; rm -rf "$WORK"
}
trap cleanup EXIT

"$BIN" --resident --resident-dir "$WORK/spool" --resident-stay-alive 0 \
  --resident-sensor-socket "$WORK/none.sock" >"$WORK/daemon.log" 2>&1 &
DAEMON=$!

python3 - "$WORK" "$SAMPLES" "$OUT" <<'PY'
import base64, os, signal, statistics, sys, time

work, samples, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
spool = os.path.join(work, "spool")
up = os.path.join(spool, "in", "upload-jobs")
nt = os.path.join(spool, "in", "notify-jobs")
for _ in range(300):
    if os.path.isdir(up) and os.path.isdir(nt):
        break
    time.sleep(0.05)
else:
    sys.exit("daemon did not create its spool")

files = os.path.join(work, "files")
os.makedirs(files)
upload_file = os.path.join(files, "upload.php")
with open(upload_file, "w") as f:
    f.write("<?php echo 'uploaded';\n")
many = []
for i in range(10000):
    p = os.path.join(files, "f%05d.php" % i)
    with open(p, "w") as f:
        f.write("<?php function f%d($a) { return $a * %d; }\n" % (i, i))
    many.append(p)

def job(paths):
    return '{"files": [%s]}' % ",".join('"%s"' % base64.b64encode(p.encode()).decode() for p in paths)

def put(path, text):
    tmp = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".part")
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)

signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGUSR2})
body = job([upload_file])
pid = os.getpid()

def one():
    t0 = time.monotonic()
    put(os.path.join(up, "%d.upload_job" % pid), body)
    if signal.sigtimedwait({signal.SIGUSR1, signal.SIGUSR2}, 30) is None:
        sys.exit("no verdict signal within 30 s")
    return (time.monotonic() - t0) * 1000.0

def summary(name, xs):
    xs = sorted(xs)
    p99 = xs[min(len(xs) - 1, int(round(0.99 * (len(xs) - 1))))]
    return "%-28s n=%d median=%.1f ms p99=%.1f ms" % (name, len(xs), statistics.median(xs), p99)

idle = [one() for _ in range(samples)]
busy = []
big = job(many)
rounds = 0
while len(busy) < samples and rounds < 50:
    rounds += 1
    put(os.path.join(nt, "bench%d.notify_job" % rounds), big)
    time.sleep(0.05)
    for _ in range(20):
        if len(busy) >= samples:
            break
        busy.append(one())
lines = [summary("idle", idle), summary("during 10,000-file notify", busy),
         "targets: median idle < 50 ms, median busy < 200 ms"]
with open(out, "w") as f:
    f.write("\n".join(lines) + "\n")
print("\n".join(lines))
PY
