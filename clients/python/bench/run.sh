#!/usr/bin/env bash
# What the Python client costs on top of the raw protocol: pipelined pings
# per second through Worker.submit, next to a bare host loop (one thread
# writes the request lines, one reads, parses and checks each answer), and
# through AsyncWorker, next to a bare asyncio host (asyncio's subprocess
# streams, a future per request), against the same worker in the same round,
# all requests issued at once and with at most 1000 in flight. Rounds alternate
# (the machine may be shared). Also prints the size of the wheel when
# scripts/build-wheel.sh has made one.
# Usage: clients/python/bench/run.sh [worker-binary] [rounds] [pings]
set -euo pipefail
cd "$(dirname "$0")/../../.."
export QORVANE_NATIVE_PATH=${1:-$PWD/build/qorvane-native}
rounds=${2:-3}
n=${3:-200000}
py=/usr/bin/python3
bench=clients/python/bench/ping_bench.py
rate() { "$py" "$bench" "$@" | awk '$1 == "requests_per_second:" {print $2}'; }

echo "== machine: $(nproc) cores, $(uptime | sed 's/.*load/load/')"
echo "== pipelined pings per second ($n per run)"
for r in $(seq "$rounds"); do
  for window in 0 1000; do
    raw=$(rate raw "$n" "$window")
    client=$(rate client "$n" "$window")
    raw_async=$(rate raw-async "$n" "$window")
    async=$(rate async "$n" "$window")
    echo "round $r, window $([[ $window == 0 ]] && echo unlimited || echo "$window"):" \
         "raw $raw, Worker $client ($("$py" -c "print(f'{$client/$raw:.2f}')") of raw);" \
         "raw asyncio $raw_async, AsyncWorker $async ($("$py" -c "print(f'{$async/$raw_async:.2f}')") of raw asyncio," \
         "$("$py" -c "print(f'{$async/$raw:.2f}')") of raw)"
  done
done
if compgen -G "dist/qorvane_native-*.whl" >/dev/null; then
  echo "== wheel"
  ls -l dist/qorvane_native-*.whl | awk '{print $NF ": " $5 " bytes"}'
fi
