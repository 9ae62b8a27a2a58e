#!/usr/bin/env bash
# Hostile glob patterns and ignore files: whole-request time and peak memory
# of the worker for one request each, old binary against new in the same run.
# Every request is one process reading one JSON line (`/usr/bin/time`, wall
# seconds and peak resident KiB); the new binary is run three times and the
# median is shown, the old one once, stopped after CAP seconds. The answers
# of both (without the duration) are compared.
#
# usage: bench/glob_hostile.sh <new qorvane-native> [<old qorvane-native>] [CAP]
#        (inputs: bench/make_hostile_glob_inputs.py; needs GNU time)
set -euo pipefail
cd "$(dirname "$0")/.."
new=$1 old=${2:-} cap=${3:-120}
dir=/tmp/qn-glob-hostile
python3 bench/make_hostile_glob_inputs.py "$dir"
out=$(mktemp -d)
run() {  # binary request tag -> "seconds KiB" (or "stopped")
  if /usr/bin/time -f "%e %M" -o "$out/t" timeout "$cap" "$1" <"$2" >"$out/$3.out" 2>/dev/null; then
    cat "$out/t"
  else
    echo "stopped -"
  fi
}
echo "| row | old s | old peak KiB | new s (median of 3) | new peak KiB | same answer |"
echo "|---|---:|---:|---:|---:|---|"
for req in "$dir"/*.req; do
  row=$(basename "$req" .req)
  o="- -"
  [[ -n $old ]] && o=$(run "$old" "$req" old)
  times=()
  for k in 1 2 3; do times+=("$(run "$new" "$req" new)"); done
  n=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
  same=-
  if [[ -n $old && ${o%% *} != stopped ]]; then
    if cmp -s <(sed 's/"durationMs":[0-9]*//' "$out/old.out") <(sed 's/"durationMs":[0-9]*//' "$out/new.out"); then
      same=yes
    else
      same=NO
    fi
  fi
  echo "| $row | ${o%% *} | ${o##* } | ${n%% *} | ${n##* } | $same |"
done
rm -rf "$out"
