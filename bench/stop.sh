#!/usr/bin/env bash
# How fast a request stops, and what the looks at the stop flag cost.
#
# Part 1, stop times: for each slow request (the slowest patterns of
# bench/hostile_patterns.sh on their worst texts, 2 MiB files of long lines
# and the whole 32 MiB; every request of bench/hostile_branches.sh (1 MB
# lines) and of bench/glob_hostile.sh (a 1 MiB ignore file among them); a
# snapshot hashing a 1 GiB file; the walk of one directory of 1,000,000
# entries), the time from the deadline to the answer (timeoutMs = AFTER),
# from a cancel written AFTER ms after the request to the answer, and from
# closing the worker's output AFTER ms after the request to its exit. One
# fresh worker per figure; median of RUNS (bench/stop_driver.py). A figure
# above 50 ms is a loop that does not look at the flag often enough; a row
# whose outcome is "finished" ended before the stop and says nothing; "no
# answer within 60 s" is a request that did not stop.
#
# Part 2, cost on ordinary requests: whole worker processes, old binary
# against new in the same run (hyperfine, alternating), for full-budget
# searches, globs, and cold and warm snapshots.
#
# usage: bench/stop.sh NEW_WORKER [OLD_WORKER] [AFTER_MS] [RUNS]
#   e.g. bench/stop.sh build/qorvane-native /tmp/old/qorvane-native 300 3
#   QN_STOP_ONLY=REGEX keeps the stop rows whose label matches.
#   QN_STOP_PARTS="1 2" (default) picks the parts.
set -euo pipefail
cd "$(dirname "$0")/.."
new=$1 old=${2:-} after=${3:-300} runs=${4:-3}
parts=${QN_STOP_PARTS:-1 2}
scripts/bootstrap.sh --bench >/dev/null
data=/tmp/qn-bench-stop
mkdir -p "$data"
req_dir=$(mktemp -d)
trap 'rm -rf "$req_dir"' EXIT

json() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }

# Writes a request file; prints its path.
request() {  # name command args-json
  printf '{"id":1,"command":"%s","args":%s}\n' "$2" "$3" >"$req_dir/$1.req"
  echo "$req_dir/$1.req"
}

row() {  # label request-file [no-deadline]
  local label=$1 req=$2 deadline
  [[ -z ${QN_STOP_ONLY:-} || $label =~ $QN_STOP_ONLY ]] || return 0
  deadline="-"
  [[ -z ${3:-} ]] && deadline=$(python3 bench/stop_driver.py "$new" "$req" deadline "$after" "$runs")
  printf '| %s | %s | %s | %s |\n' "$label" "$deadline" \
    "$(python3 bench/stop_driver.py "$new" "$req" cancel "$after" "$runs")" \
    "$(python3 bench/stop_driver.py "$new" "$req" gone "$after" "$runs")"
}

if [[ " $parts " == *" 1 "* ]]; then
  # Inputs, made once and kept in /tmp like the other benchmarks' inputs.
  hostile=/tmp/qn-bench-hostile
  mkdir -p "$hostile"
  [[ -d $hostile/word1499 ]] || python3 bench/make_hostile_text.py "$hostile/word1499" 1499 $'\u00e9' $'\u00a0'
  [[ -d $hostile/many999 ]] || python3 bench/make_hostile_text.py "$hostile/many999" 999 many $'\u00a0'
  [[ -d $hostile/nondigit11 ]] || python3 bench/make_hostile_text.py "$hostile/nondigit11" 11 $'\u00e9' $'\u0663'
  [[ -d $hostile/a5999b ]] || python3 bench/make_hostile_text.py "$hostile/a5999b" 5999 a b
  [[ -d $hostile/a99999b ]] || python3 bench/make_hostile_text.py "$hostile/a99999b" 99999 a b
  [[ -d $hostile/word1199x ]] || python3 bench/make_hostile_text.py "$hostile/word1199x" 1199 $'\u00e9' $'x\u00a0'
  if [[ ! -f $data/big/one-gib ]]; then
    mkdir -p "$data/big"
    head -c 1073741824 /dev/urandom >"$data/big/one-gib"
  fi
  if [[ ! -f $data/million.done ]]; then
    python3 - "$data/million" <<'PY'
import os, sys
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
for i in range(1000000):
    open(os.path.join(d, "e%07d" % i), "w").close()
PY
    touch "$data/million.done"
  fi

  echo "Stop times in ms, deadline / cancel / output closed $after ms after the request ($runs runs each, median (min-max))"
  echo
  echo "| row | deadline: durationMs - timeoutMs | cancel: written to answered | output closed: to exit |"
  echo "|---|---|---|---|"
  patterns=('(?i)\w{1500}' '\w{1000}' '(?:(?:\D{3,29}){2,42}){2,14}' 'a{100000}b' '(?:a{300}){20,30}b' '\w{1200}x')
  texts=(word1499 many999 nondigit11 a99999b a5999b word1199x)
  for i in "${!patterns[@]}"; do
    p=${patterns[$i]} t=${texts[$i]}
    row "search \`$p\`, one 2 MiB file ($t)" \
      "$(request "p$i-one" search "{\"root\":$(json "$hostile/$t"),\"pattern\":$(json "$p"),\"path\":\"f00.txt\"}")"
    row "search \`$p\`, 32 MiB ($t)" \
      "$(request "p$i-all" search "{\"root\":$(json "$hostile/$t"),\"pattern\":$(json "$p")}")"
  done
  # Made only when missing: other benchmarks may be reading them.
  compgen -G "/tmp/qn-hostile-branches/*.req" >/dev/null ||
    python3 bench/make_hostile_branches.py /tmp/qn-hostile-branches >/dev/null
  for req in /tmp/qn-hostile-branches/*.req; do row "branches $(basename "$req" .req)" "$req"; done
  compgen -G "/tmp/qn-glob-hostile/*.req" >/dev/null ||
    python3 bench/make_hostile_glob_inputs.py /tmp/qn-glob-hostile >/dev/null
  for req in /tmp/qn-glob-hostile/*.req; do row "glob inputs $(basename "$req" .req)" "$req"; done
  row "snapshot hashing a 1 GiB file (cold)" "$(request big snapshot "{\"root\":$(json "$data/big")}")"
  row "glob of a directory of 1,000,000 entries" "$(request mglob glob "{\"root\":$(json "$data/million")}")"
  row "search of a directory of 1,000,000 entries" \
    "$(request msearch search "{\"root\":$(json "$data/million"),\"pattern\":\"x\"}")"
  row "__test_hang (takes no deadline)" "$(request hang __test_hang null)" no-deadline
  echo
fi

if [[ " $parts " == *" 2 "* && -n $old ]]; then
  budget=/tmp/qn-bench-search-budget
  python3 bench/make_search_budget.py "$budget" >/dev/null
  tree=/tmp/qn-glob-proj
  python3 bench/make_glob_tree.py "$tree" >/dev/null
  snap=$data/snap
  if [[ ! -d $snap ]]; then
    mkdir -p "$snap"
    cp -r /usr/include/linux "$snap/"
    head -c 268435456 /dev/urandom >"$snap/blob"
  fi
  lines() {  # name count request-args... -> a file of `count` copies of each request
    local name=$1 count=$2
    shift 2
    : >"$req_dir/$name.lines"
    for ((k = 0; k < count; k++)); do for r in "$@"; do cat "$r"; done >>"$req_dir/$name.lines"; done
    echo "$req_dir/$name.lines"
  }
  echo "Cost of the looks on ordinary requests: whole worker processes, old / new (hyperfine, median)"
  echo
  echo "| work | old ms | new ms | new / old |"
  echo "|---|---:|---:|---:|"
  cost() {  # label lines-file
    local label=$1 file=$2 out=$req_dir/h.json
    hyperfine -N --style none --warmup 2 --runs 15 --export-json "$out" \
      -n old "sh -c 'exec $old <$file >/dev/null'" -n new "sh -c 'exec $new <$file >/dev/null'" >/dev/null 2>&1
    python3 - "$out" "$label" <<'PY'
import json, sys
r = {x["command"]: x["median"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
print("| %s | %.1f | %.1f | %.3f |" % (sys.argv[2], r["old"], r["new"], r["new"] / r["old"]))
PY
  }
  for p in 'return' '[A-Z][a-z]+Buffer' '\w+_t\b'; do
    cost "search \`$p\`, 32 MiB budget, x5" \
      "$(lines "s$p" 5 "$(request "s-$RANDOM" search "{\"root\":$(json "$budget"),\"pattern\":$(json "$p")}")")"
  done
  cost "glob **/*.c of the generated tree, x20" \
    "$(lines g 20 "$(request g glob "{\"root\":$(json "$tree"),\"pattern\":\"**/*.c\"}")")"
  cost "glob of /usr/share (stops at 4000 files), x20" \
    "$(lines gu 20 "$(request gu glob "{\"root\":\"/usr/share\"}")")"
  cost "snapshot, cold (256 MiB + linux headers), x1" "$(lines sc 1 "$(request sc snapshot "{\"root\":$(json "$snap")}")")"
  cost "snapshot, cold then 9 warm, x10" "$(lines sw 10 "$(request sw snapshot "{\"root\":$(json "$snap")}")")"
fi
