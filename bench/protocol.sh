#!/usr/bin/env bash
# Protocol benchmarks: pipelined ping throughput and one-at-a-time latency of
# the worker, each next to `cat` echoing the same lines (the ceiling of the
# pipes and the driver), and peak memory while a 1 GiB line streams past.
# Usage: bench/protocol.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/bootstrap.sh --bench
cmake -S . -B "$build" -DQN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target qorvane-native bench_protocol >/dev/null
driver="$build/bench_protocol"
worker="$build/qorvane-native"
figures='requests_per_second|latency_us_p50|latency_us_p99|requests_per_worker_cpu_second'

for run in 1 2 3; do
  echo "== run $run: 1,000,000 pipelined pings"
  echo "-- worker"; "$driver" --worker "$worker" -n 1000000 | grep -E "$figures"
  echo "-- cat";    "$driver" -n 1000000 -- cat | grep -E "$figures"
done
echo "== 100,000 pings, one at a time"
echo "-- worker"; "$driver" --worker "$worker" -n 100000 --window 1 | grep -E "$figures"
echo "-- cat";    "$driver" -n 100000 --window 1 -- cat | grep -E "$figures"
echo "== one 1 GiB line, then a ping"
"$driver" --worker "$worker" --oversized 1073741824
echo "-- /usr/bin/time -v, ping only"
echo '{"id":1,"command":"ping"}' | /usr/bin/time -v "$worker" 2>&1 >/dev/null | grep "Maximum resident"
echo "-- /usr/bin/time -v, 1 GiB line then a ping"
{ head -c 1073741824 /dev/zero | tr '\0' ' '; printf '\n{"id":1,"command":"ping"}\n'; } |
  /usr/bin/time -v "$worker" 2>&1 >/dev/null | grep "Maximum resident"
