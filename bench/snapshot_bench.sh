#!/bin/sh
# Snapshot benchmarks against their peers, in one run:
#   - cold evidence snapshot (empty digest cache, files in page cache) of a
#     tree of large files and of /usr/share, against `openssl speed -evp sha256`
#   - warm evidence snapshot (every file a cache hit) against
#     `find ROOT -printf '%p %m %U %G %s %T@ %C@\n'`, interleaved
#   - peak RSS of a 500,000-entry snapshot
# Usage: bench/snapshot_bench.sh [BUILD_DIR]   (generated trees go to /tmp and are removed)
set -eu
B=${1:-build}
cmake -S "$(dirname "$0")/.." -B "$B" -DQN_BUILD_BENCH=ON >/dev/null
cmake --build "$B" --target bench_snapshot qorvane-native -j2 >/dev/null
T=$(mktemp -d /tmp/qn-snapbench-XXXXXX)
trap 'rm -rf "$T"' EXIT

echo "== machine"
nproc
uptime
openssl speed -seconds 3 -evp sha256 2>/dev/null | tail -1 | sed 's/^/openssl speed (per CPU-second): /'
openssl speed -elapsed -seconds 3 -evp sha256 2>/dev/null | tail -1 | sed 's/^/openssl speed -elapsed (wall): /'

echo "== large files: 16 x 128 MiB"
mkdir "$T/large"
for i in $(seq 1 16); do head -c 134217728 /dev/urandom > "$T/large/f$i"; done
cat "$T"/large/* > /dev/null
for r in 1 2 3; do "$B/bench_snapshot" cold "$T/large"; done

echo "== /usr/share"
find /usr/share -type f -print0 | xargs -0 cat > /dev/null 2>&1 || true
"$B/bench_snapshot" cold /usr/share
"$B/bench_snapshot" warm /usr/share 9

echo "== generated tree: 500,001 entries"
python3 - "$T/t500k" <<'PY'
import os, sys
root = sys.argv[1]
os.makedirs(root)
for d in range(1000):
    dp = os.path.join(root, 'pkg%04d' % d, 'src')
    os.makedirs(dp)
    for f in range(498):
        with open(os.path.join(dp, 'module_%03d_%s.txt' % (f, 'x' * (f % 20))), 'w') as fh:
            fh.write('content of %d/%d\n' % (d, f))
PY
"$B/bench_snapshot" rss "$T/t500k"
# The worker itself, cold, answering one request with its own output writer.
printf '{"id":1,"command":"snapshot","args":{"root":"%s","max_entries":500000}}\n' "$T/t500k" |
  /usr/bin/time -f 'worker: peak RSS %M KiB, %e s' "$B/qorvane-native" > /dev/null
"$B/bench_snapshot" warm "$T/t500k" 5
