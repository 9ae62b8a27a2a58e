#!/usr/bin/env bash
# What the Node.js client costs on top of the worker, each figure next to the
# raw worker measured the same way in the same run (the protocol driver
# bench_protocol, as in bench/protocol.sh):
#   - pipelined pings per second, all requests issued at once and with at most
#     1000 in flight;
#   - one request at a time, median time of a glob and of two searches;
#   - the client's peak RSS while it receives a 500,000-entry snapshot, next
#     to the size of that response line.
# Rounds alternate raw and client runs (the machine is shared).
# Usage: clients/node/bench/run.sh [build-dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build}
rounds=${2:-3}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j2 --target qorvane-native bench_protocol >/dev/null
export QORVANE_NATIVE_PATH="$PWD/$build/qorvane-native"
driver="$PWD/$build/bench_protocol"
(cd clients/node && npm ci --no-audit --no-fund --silent && npx tsc -p tsconfig.json && npx tsc -p tsconfig.test.json)
client="node clients/node/dist-test/bench/client_bench.js"
figure() { awk -v k="$1:" '$1 == k {print $2}'; }

echo "== machine: $(nproc) cores, $(uptime | sed 's/.*load/load/')"
echo "== pipelined pings (requests/s)"
for r in $(seq "$rounds"); do
  for n_window in "1000000 0" "1000000 1000"; do
    set -- $n_window
    wflag=(); [[ $2 != 0 ]] && wflag=(--window "$2")
    raw=$("$driver" --worker "$QORVANE_NATIVE_PATH" -n "$1" "${wflag[@]}" | figure requests_per_second)
    ours=$($client pings "$1" "$2" | figure requests_per_second)
    echo "round $r, window $([[ $2 == 0 ]] && echo unlimited || echo "$2"): raw $raw, client $ours, ratio $(python3 -c "print(f'{$ours/$raw:.2f}')")"
  done
done

echo "== one request at a time: median of 21 (us)"
requests=(
  '{"id":1,"command":"glob","args":{"root":"/usr/include","pattern":"**/*"}}'
  '{"id":1,"command":"search","args":{"root":"/usr/include/linux","pattern":"SIGPIPE"}}'
  '{"id":1,"command":"search","args":{"root":"/usr/include","pattern":"SIGPIPE"}}'
)
for r in $(seq "$rounds"); do
  for req in "${requests[@]}"; do
    raw=$("$driver" --worker "$QORVANE_NATIVE_PATH" --window 1 -n 21 --request "$req" | figure latency_us_p50)
    ours=$($client request 21 "$req" | figure latency_us_p50)
    echo "round $r, $req: raw $raw, client $ours, added $(python3 -c "print(f'{$ours-$raw:.0f} us = {($ours-$raw)/$raw*100:.1f} %')")"
  done
done

echo "== 500,000-entry snapshot: client peak RSS against the response line"
tree=/tmp/qn-node-bench-500k
if [[ ! -d $tree/pkg0999 ]]; then
  python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(1000):
    dp = os.path.join(root, 'pkg%04d' % d, 'src')
    os.makedirs(dp, exist_ok=True)
    for f in range(498):
        with open(os.path.join(dp, 'module_%03d_%s.txt' % (f, 'x' * (f % 20))), 'w') as fh:
            fh.write('content of %d/%d\n' % (d, f))
PY
fi
req="{\"id\":1,\"command\":\"snapshot\",\"args\":{\"root\":\"$tree\",\"max_entries\":500000}}"
line=$(printf '%s\n' "$req" | "$QORVANE_NATIVE_PATH" | wc -c)
echo "response line: $line bytes"
for r in $(seq "$rounds"); do
  out=$($client snapshot-rss "$tree" 500000)
  peak=$(figure peak_rss_kib <<<"$out")
  base=$(figure baseline_rss_kib <<<"$out")
  echo "round $r: entries $(figure entries <<<"$out"), baseline $base KiB, peak $peak KiB," \
       "peak / line $(python3 -c "print(f'{$peak*1024/$line:.2f}')"), (peak - baseline) / line $(python3 -c "print(f'{($peak-$base)*1024/$line:.2f}')")"
done
echo "(generated tree left at $tree; remove it with rm -rf)"
