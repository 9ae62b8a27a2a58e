#!/usr/bin/env bash
# Hostile search patterns: patterns the worker accepts whose engine program
# would be huge (long counts of big Unicode classes). For each, the cost of
# compiling (a search of an empty tree), of searching the full 32 MiB budget
# of ordinary text (the search benchmark's corpus), and of searching 32 MiB
# of text built to be worst for it; then the cost of repeating a search in
# one worker. Each figure is one worker process run under /usr/bin/time:
# "ms" is the request's own durationMs, "rss" the process's peak memory.
# A run that takes longer than the timeout is cut and shown as ">N s".
# Worst texts come as one 2 MiB file and as the whole budget of 16.
#
# usage: bench/hostile_patterns.sh [worker [other-worker]] [timeout-seconds]
#   e.g. bench/hostile_patterns.sh build/qorvane-native /tmp/old/build/qorvane-native
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh --bench
workers=()
limit=120
for a in "$@"; do
  if [[ $a =~ ^[0-9]+$ ]]; then limit=$a; else workers+=("$a"); fi
done
if ((${#workers[@]} == 0)); then
  cmake -S . -B build >/dev/null
  cmake --build build -j2 --target qorvane-native >/dev/null
  workers=(build/qorvane-native)
fi

tmp=/tmp/qn-bench-hostile
mkdir -p "$tmp/empty"
budget=/tmp/qn-bench-search-budget
python3 bench/make_search_budget.py "$budget"
# é = U+00E9 (a word character), U+00A0 no-break space (not one), U+0663
# ARABIC-INDIC DIGIT THREE (a digit outside ASCII).
[[ -d $tmp/word999 ]] || python3 bench/make_hostile_text.py "$tmp/word999" 999 $'\u00e9' $'\u00a0'
[[ -d $tmp/word1499 ]] || python3 bench/make_hostile_text.py "$tmp/word1499" 1499 $'\u00e9' $'\u00a0'
[[ -d $tmp/nondigit11 ]] || python3 bench/make_hostile_text.py "$tmp/nondigit11" 11 $'\u00e9' $'\u0663'
[[ -d $tmp/many999 ]] || python3 bench/make_hostile_text.py "$tmp/many999" 999 many $'\u00a0'
# Large counts of one class: runs of the class one short of the count, or
# at the count but followed by the wrong character.
[[ -d $tmp/a2999b ]] || python3 bench/make_hostile_text.py "$tmp/a2999b" 2999 a b
[[ -d $tmp/a3000c ]] || python3 bench/make_hostile_text.py "$tmp/a3000c" 3000 a c
[[ -d $tmp/aA2999B ]] || python3 bench/make_hostile_text.py "$tmp/aA2999B" 2999 aA B
[[ -d $tmp/a5999b ]] || python3 bench/make_hostile_text.py "$tmp/a5999b" 5999 a b
[[ -d $tmp/a99999b ]] || python3 bench/make_hostile_text.py "$tmp/a99999b" 99999 a b
[[ -d $tmp/az1999Q ]] || python3 bench/make_hostile_text.py "$tmp/az1999Q" 1999 abcdefghijklmnopqrstuvwxyz Q
[[ -d $tmp/digit3999x ]] || python3 bench/make_hostile_text.py "$tmp/digit3999x" 3999 0123456789 x
# 1199 word characters, x, a no-break space: the x is one short.
[[ -d $tmp/word1199x ]] || python3 bench/make_hostile_text.py "$tmp/word1199x" 1199 $'\u00e9' $'x\u00a0'

request() {  # root pattern case_sensitive [path]
  python3 -c 'import json,sys; print(json.dumps({"id":1,"command":"search","args":{"root":sys.argv[1],"pattern":sys.argv[2],"case_sensitive":sys.argv[3]=="true","path":(sys.argv[4:] or ["."])[0]}}))' "$@"
}

# Runs `worker` on the request lines in file $2; prints "ms1[/ms2] rss-MiB".
measure() {
  local worker=$1 lines=$2 out
  out=$(mktemp)
  if ! timeout "$limit" /usr/bin/time -f '%M' -o "$out.time" "$worker" <"$lines" >"$out"; then
    echo ">${limit} s"
    rm -f "$out" "$out.time"
    return
  fi
  python3 - "$out" "$out.time" <<'PY'
import json, sys
ms = [str(json.loads(l)["metrics"]["durationMs"]) for l in open(sys.argv[1])]
rss = int(open(sys.argv[2]).read().split()[-1]) / 1024
print("%s ms, %.0f MiB" % ("/".join(ms), rss))
PY
  rm -f "$out" "$out.time"
}

row() {  # label root pattern case_sensitive repeats [path]
  local label=$1 root=$2 pattern=$3 cs=$4 repeats=$5 path=${6:-.} lines i w
  lines=$(mktemp)
  for ((i = 0; i < repeats; i++)); do request "$root" "$pattern" "$cs" "$path"; done >"$lines"
  printf '| `%s`%s | %s |' "$pattern" "$([[ $cs == false ]] && echo ' (ci)')" "$label"
  for w in "${workers[@]}"; do printf ' %s |' "$(measure "$w" "$lines")"; done
  echo
  rm -f "$lines"
}

printf '| pattern | work |'; for w in "${workers[@]}"; do printf ' %s |' "$w"; done; echo
printf '|---|---|'; for w in "${workers[@]}"; do printf -- '---|'; done; echo
# Each pattern with the texts built against it (space-separated).
patterns=('(?i)\w{1500}' '\w{1000}' '(?:(?:\D{3,29}){2,42}){2,14}'
  'a{3000}b' '(?i)a{3000}b' 'a{100000}b' '[a-z]{2000,}Q' '(?:x[0-9]{4000}){3}' '\w{1200}x'
  '(?:a{300}){20}b' '(?:a{300}){20,30}b')
worst=("word1499" "word999 many999" "nondigit11"
  "a2999b a3000c" "aA2999B" "a99999b" "az1999Q" "digit3999x" "word1199x"
  "a5999b" "a5999b")
# QN_HOSTILE_ONLY=REGEX keeps only the patterns it matches.
for i in "${!patterns[@]}"; do
  p=${patterns[$i]}
  [[ -z ${QN_HOSTILE_ONLY:-} || $p =~ $QN_HOSTILE_ONLY ]] || continue
  row "compile (empty tree), then the same again" "$tmp/empty" "$p" true 2
  row "32 MiB budget corpus" "$budget" "$p" true 1
  for text in ${worst[$i]}; do
    row "one 2 MiB file of the worst text ($text)" "$tmp/$text" "$p" true 1 f00.txt
    row "32 MiB worst text ($text)" "$tmp/$text" "$p" true 1
  done
done
