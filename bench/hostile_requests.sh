#!/usr/bin/env bash
# Runs every request a generator writes, one worker process per request:
# whole-request time and peak memory (`/usr/bin/time`, wall seconds and peak
# resident KiB), old binary against new in the same run. The new binary is
# run three times and the median is shown, the old one once, each stopped
# after CAP seconds. The answers of both (without the duration) are
# compared.
#
# usage: bench/hostile_requests.sh GENERATOR DIR <new qorvane-native> [<old qorvane-native>] [CAP]
#        (GENERATOR DIR writes DIR/*.req; needs GNU time)
set -euo pipefail
cd "$(dirname "$0")/.."
gen=$1 dir=$2 new=$3 old=${4:-} cap=${5:-120}
python3 "$gen" "$dir"
out=$(mktemp -d)
run() {  # binary request tag -> "seconds KiB" (or "stopped -")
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
  if [[ -n $old && ${o%% *} != stopped && ${n%% *} != stopped ]]; then
    if cmp -s <(sed 's/"durationMs":[0-9]*//' "$out/old.out") <(sed 's/"durationMs":[0-9]*//' "$out/new.out"); then
      same=yes
    else
      same=NO
    fi
  fi
  echo "| $row | ${o%% *} | ${o##* } | ${n%% *} | ${n##* } | $same |"
done
rm -rf "$out"
