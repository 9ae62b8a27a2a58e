#!/usr/bin/env bash
# Start-up and first-request cost in fresh processes: a ping, a literal
# search, a case-insensitive search (case folding) and a `\w` search (the
# word-character set), each as the first request of a new worker, on a
# one-file scope. With a second binary (an older build, say) both run
# interleaved in the same run.
# Usage: bench/startup.sh [build-dir] [runs] [other-worker]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-200}
other=${3:-}
cmake -S . -B "$build" -DQN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target qorvane-native bench_startup >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'struct Buffer { size_t len; };\nint main(void) { return 0; }\n' >"$dir/a.c"
requests=(
  '{"id":1,"command":"ping"}'
  "{\"id\":1,\"command\":\"search\",\"args\":{\"root\":\"$dir\",\"pattern\":\"buffer\"}}"
  "{\"id\":1,\"command\":\"search\",\"args\":{\"root\":\"$dir\",\"pattern\":\"buffer\",\"case_sensitive\":false}}"
  "{\"id\":1,\"command\":\"search\",\"args\":{\"root\":\"$dir\",\"pattern\":\"\\\\w+_t\\\\b\"}}"
)
pairs=()
for r in "${requests[@]}"; do
  [[ -n $other ]] && pairs+=("$other" "$r")
  pairs+=("$build/qorvane-native" "$r")
done
"$build/bench_startup" "$runs" "${pairs[@]}"
