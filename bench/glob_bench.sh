#!/usr/bin/env bash
# Glob request time against fd-find and ripgrep, each single-threaded, on the
# same scopes (warm cache). Every command is one process listing one scope,
# so all three pay process start-up alike; the in-process time of a request
# is reported next to it. Times are medians (the machine is shared).
#
# usage: bench/glob_bench.sh [build-dir]     (needs: hyperfine fd-find ripgrep)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
cmake -S . -B "$B" -DQN_BUILD_BENCH=ON >/dev/null
cmake --build "$B" --target bench_glob_bench >/dev/null
TREE=/tmp/qn-glob-proj
python3 bench/make_glob_tree.py "$TREE" >/dev/null
OUT=$(mktemp -d)
SCOPES=(/usr/include/linux /usr/share/zoneinfo /usr/lib/python3 /usr/share/cmake-3.25 /usr/share/locale
        "$TREE" /usr/include /usr/share)
# The peers list hidden files like the worker, and leave out the two of the
# worker's always-skipped names that occur in these trees (.git, build), so
# that every scope under the limit yields the same files from all three.
i=0
for s in "${SCOPES[@]}"; do
  hyperfine -N --style none --warmup 3 --min-runs 30 --export-json "$OUT/$i.json" \
    -n ours "$B/bench_glob_bench $s" \
    -n fd "fdfind -j1 --hidden --no-follow --type f -E .git -E build . $s" \
    -n rg "rg --files -j1 --hidden -g !.git -g !build $s" >/dev/null 2>&1
  "$B/bench_glob_bench" "$s" --repeat 50 > "$OUT/$i.inproc"
  fdfind -j1 --hidden --no-follow --type f -E .git -E build . "$s" | wc -l > "$OUT/$i.count"
  i=$((i + 1))
done
python3 - "$OUT" "${SCOPES[@]}" <<'PY'
import json, re, sys
out, scopes = sys.argv[1], sys.argv[2:]
print("| scope | files in scope | files examined | worker | fd -j1 | rg -j1 | ratio vs fd | ratio vs rg | worker in-process |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for i, s in enumerate(scopes):
    r = {x["command"]: x for x in json.load(open(f"{out}/{i}.json"))["results"]}
    ms = {k: v["median"] * 1000 for k, v in r.items()}
    inproc = open(f"{out}/{i}.inproc").read()
    files = re.search(r"files=(\d+)", inproc).group(1)
    median = re.search(r"median (\d+) us", inproc).group(1)
    count = open(f"{out}/{i}.count").read().strip()
    name = "generated project" if s.startswith("/tmp/") else s
    print(f"| {name} | {count} | {files} | {ms['ours']:.2f} ms | {ms['fd']:.2f} ms | {ms['rg']:.2f} ms "
          f"| {ms['ours'] / ms['fd']:.2f} | {ms['ours'] / ms['rg']:.2f} | {int(median) / 1000:.2f} ms |")
PY
rm -rf "$OUT"
