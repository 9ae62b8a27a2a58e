#!/usr/bin/env bash
# Search patterns whose counts or loops run side by side in many branches,
# over the 32 MiB budget of text that keeps every branch alive: whole-request
# time and peak memory, one request per process (`/usr/bin/time`), old
# binary against new in the same run, answers compared (without the
# duration). The old binary is stopped after CAP seconds.
#
# usage: bench/hostile_branches.sh <new qorvane-native> [<old qorvane-native>] [CAP]
#        (inputs: bench/make_hostile_branches.py; needs GNU time)
set -euo pipefail
cd "$(dirname "$0")/.."
new=$1 old=${2:-} cap=${3:-60}
dir=/tmp/qn-hostile-branches
python3 bench/make_hostile_branches.py "$dir"
out=$(mktemp -d)
run() {  # binary request tag -> "seconds KiB" (or "stopped -")
  if /usr/bin/time -f "%e %M" -o "$out/t" timeout "$cap" "$1" <"$2" >"$out/$3.out" 2>/dev/null; then
    cat "$out/t"
  else
    echo "stopped -"
  fi
}
echo "| row | new s | new peak KiB | old s | old peak KiB | same answer |"
echo "|---|---:|---:|---:|---:|---|"
for req in "$dir"/*.req; do
  row=$(basename "$req" .req)
  n=$(run "$new" "$req" new)
  o="- -"
  same=-
  if [[ -n $old ]]; then
    o=$(run "$old" "$req" old)
    if [[ ${o%% *} != stopped ]]; then
      if cmp -s <(sed 's/"durationMs":[0-9]*//' "$out/old.out") <(sed 's/"durationMs":[0-9]*//' "$out/new.out"); then
        same=yes
      else
        same=NO
      fi
    fi
  fi
  echo "| $row | ${n% *} | ${n#* } | ${o% *} | ${o#* } | $same |"
done
rm -rf "$out"
