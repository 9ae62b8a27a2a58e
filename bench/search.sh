#!/usr/bin/env bash
# Search benchmark: the worker's time for one search request, measured inside
# a running worker by the protocol driver, against `rg -j1 --no-config -n`
# doing the same work on the same files as a whole process.
#
# Equal work: the scopes hold no file above the worker's 2 MiB cap, fewer than
# 4000 files and less than 32 MiB, so the worker reads every file; ripgrep is
# told to visit hidden files and sort by path like the worker, and its output
# goes through `head -n 80`, so it stops where the worker stops (the worker
# ends a search at its 80th matching line).
# Usage: bench/search.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-20}
scripts/bootstrap.sh --bench
cmake -S . -B "$build" -DQN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target qorvane-native bench_protocol >/dev/null
driver="$build/bench_protocol"
worker="$build/qorvane-native"

# The full-budget scope: the first files of /usr/include in path order, copied
# until just under 32 MiB.
budget=/tmp/qn-bench-search-budget
python3 bench/make_search_budget.py "$budget"

json_escape() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }

bench_one() {  # scope pattern case_sensitive(true|false)
  local scope=$1 pattern=$2 cs=$3
  local req="{\"id\":1,\"command\":\"search\",\"args\":{\"root\":$(json_escape "$scope"),\"pattern\":$(json_escape "$pattern"),\"case_sensitive\":$cs}}"
  local ours
  ours=$("$driver" --worker "$worker" --window 1 -n "$runs" --request "$req" | awk '/latency_us_p50/ {printf "%.2f", $2/1000}')
  local flags=(-j1 --no-config -n --hidden --sort path)
  [[ $cs == false ]] && flags+=(-i)
  local rg_ms
  rg_ms=$(hyperfine -N --warmup 2 --runs "$runs" --export-json /tmp/qn-bench-rg.json \
            "bash -c 'rg ${flags[*]} -e \"\$0\" \"\$1\" | head -n 80 >/dev/null' $(printf %q "$pattern") $(printf %q "$scope")" \
            >/dev/null 2>&1; python3 -c 'import json; r=json.load(open("/tmp/qn-bench-rg.json"))["results"][0]; print("%.2f" % (r["median"]*1000))')
  local lines
  lines=$( { rg "${flags[@]}" -e "$pattern" "$scope" || true; } | head -n 80 | wc -l)
  printf '| %s | `%s`%s | %s | %s | %.2f | %s |\n' "$(basename "$scope")" "$pattern" \
    "$([[ $cs == false ]] && echo ' (-i)')" "$ours" "$rg_ms" "$(python3 -c "print($ours/$rg_ms)")" "$lines"
}

echo "| scope | pattern | worker request ms (p50) | rg -j1 ms (median) | ratio | lines (rg, <= 80) |"
echo "|---|---|---:|---:|---:|---:|"
for scope in /usr/include/linux "$budget"; do
  bench_one "$scope" 'SIGPIPE' true
  bench_one "$scope" 'return' true
  bench_one "$scope" '[A-Z][a-z]+Buffer' true
  bench_one "$scope" '\w+_t\b' true
  bench_one "$scope" 'buffer' false
  bench_one "$scope" '\d{3,}' true
  bench_one "$scope" 'qorvane_absent_literal' true
done
