#!/usr/bin/env bash
# The snapshot at scale: memory, warm and cold time, system calls per file,
# start-up, and the hostile trees, each against its peer or target.
#
# Usage: bench/snapshot_scale.sh [BUILD_DIR] [OLD_BINARY]
#   BUILD_DIR   the build to measure (default: build; built if needed)
#   OLD_BINARY  a worker to compare with, run after the new one on the
#               same work (optional; e.g. a Release build of the previous
#               version)
# The trees are made under $TREES (default /tmp/qn-scale) once and kept for
# later runs; remove that directory when done. Needs python3, strace and GNU
# time (scripts/bootstrap.sh --bench installs the last two).
#
# Every figure is a whole-process or per-request figure from one run; this
# machine is shared and noisy, so the worker and its peer run in turn and
# the median of $RUNS (default 3) is printed with the ratio.
set -euo pipefail
B=${1:-build}
OLD=${2:-}
T=${TREES:-/tmp/qn-scale}
RUNS=${RUNS:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
if [[ ! -x "$B/qorvane-native" ]]; then
  cmake -S "$HERE/.." -B "$B" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$B" --target qorvane-native -j2 >/dev/null
fi
NEW=$(cd "$B" && pwd)/qorvane-native
python3 "$HERE/make_snapshot_trees.py" "$T"
W=$(mktemp -d /tmp/qn-scalebench-XXXXXX)
trap 'rm -rf "$W"' EXIT

req() {  # id root mode
  printf '{"id":%s,"command":"snapshot","args":{"root":"%s","mode":"%s","max_entries":500000}}\n' "$1" "$2" "$3"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
# Whole-process wall seconds and peak RSS (KiB) of BIN reading FILE.
timed() {  # bin file -> "wall peak_kib"
  /usr/bin/time -f '%e %M' -o "$W/time" "$1" <"$2" >"$W/out"
  cat "$W/time"
}
# durationMs of the answer on line N of the last output.
duration_of() { sed -n "${1}p" "$W/out" | grep -o '"durationMs":[0-9]*' | cut -d: -f2; }

workers=("new:$NEW")
[[ -n "$OLD" ]] && workers+=("old:$OLD")

echo "== machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== peak RSS of one 500,001-entry snapshot (target: evidence <= 120 MiB, integrity <= 60 MiB)"
for mode in evidence integrity; do
  req 1 "$T/t500k" "$mode" >"$W/req"
  for w in "${workers[@]}"; do
    read -r wall peak < <(timed "${w#*:}" "$W/req")
    printf '%-4s %-9s peak %7.1f MiB, %6.2f s wall, answer %d bytes\n' "${w%%:*}" "$mode" \
      "$(awk -v k="$peak" 'BEGIN {print k / 1024}')" "$wall" "$(wc -c <"$W/out")"
  done
done

echo "== resident memory of the idle worker after it (target: <= the cache's size + 10%)"
for w in "${workers[@]}"; do
  coproc WORKER { exec "${w#*:}"; }
  req 1 "$T/t500k" evidence >&"${WORKER[1]}"
  head -n 1 <&"${WORKER[0]}" >/dev/null
  sleep 0.5
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$WORKER_PID/status")
  exec {WORKER[1]}>&-
  wait "$WORKER_PID" || true
  # The cache holds 497,999 records; its own size is what the new worker
  # reports for itself: about 96 bytes a record plus its index.
  printf '%-4s idle RSS %7.1f MiB (cache of 497,999 files: %.1f MiB at 96 B + index)\n' "${w%%:*}" \
    "$(awk -v k="$rss" 'BEGIN {print k / 1024}')" "$(awk 'BEGIN {print (497999 * 96 + 1048576 * 4) / 1048576}')"
done

warm_row() {  # label root
  local label=$1 root=$2
  { req 1 "$root" evidence; req 2 "$root" evidence; } >"$W/req"
  local w
  for w in "${workers[@]}"; do
    : >"$W/worker_ms"
    : >"$W/find_ms"
    for _ in $(seq "$RUNS"); do
      timed "${w#*:}" "$W/req" >/dev/null
      duration_of 2 >>"$W/worker_ms"
      local s e
      s=$(date +%s%N)
      find "$root" \( -name .git -o -name .qor -o -name node_modules \) -prune -o \
        -printf '%p %m %U %G %s %T@ %C@\n' >/dev/null 2>&1 || true
      e=$(date +%s%N)
      echo $(((e - s) / 1000000)) >>"$W/find_ms"
    done
    local a b
    a=$(median <"$W/worker_ms")
    b=$(median <"$W/find_ms")
    printf '%-4s warm evidence %-10s %6d ms, find -printf %6d ms, ratio %s (target <= 1.0)\n' "${w%%:*}" "$label" \
      "$a" "$b" "$(ratio "$a" "$b")"
  done
}
echo "== warm evidence snapshot (the second request of one process) against find -printf, median of $RUNS"
warm_row t500k "$T/t500k"
warm_row /usr/share /usr/share

echo "== cold evidence snapshot of 100,000 files of 4 KiB against find | xargs -P2 sha256sum, median of $RUNS"
find "$T/small" -type f -print0 | xargs -0 cat >/dev/null
req 1 "$T/small" evidence >"$W/req"
for w in "${workers[@]}"; do
  : >"$W/a"
  : >"$W/b"
  for _ in $(seq "$RUNS"); do
    read -r wall _ < <(timed "${w#*:}" "$W/req")
    echo "$wall" >>"$W/a"
    s=$(date +%s%N)
    find "$T/small" -type f -print0 | xargs -0 -P2 -n 1000 sha256sum >/dev/null
    e=$(date +%s%N)
    awk -v d=$((e - s)) 'BEGIN {print d / 1e9}' >>"$W/b"
  done
  a=$(median <"$W/a")
  b=$(median <"$W/b")
  printf '%-4s cold 100k x 4 KiB %6.2f s, peer %6.2f s, ratio %s (target <= 0.8)\n' "${w%%:*}" "$a" "$b" "$(ratio "$a" "$b")"
  strace -c -f -o "$W/strace" "${w#*:}" <"$W/req" >/dev/null
  calls=$(awk '$NF == "total" {print $(NF-2)}' "$W/strace")
  printf '%-4s   system calls: %d, %.2f per file (target <= 6); by call:' "${w%%:*}" "$calls" \
    "$(awk -v c="$calls" 'BEGIN {print c / 100000}')"
  awk '$NF ~ /^(newfstatat|openat|openat2|read|close|futex)$/ {printf " %s %s", $NF, $4}' "$W/strace"
  echo
done

echo "== start-up to the first ping answer against cat answering the same line (target <= 1.5), 300 runs each"
printf '{"id":1,"command":"ping"}\n' >"$W/ping"
for w in "${workers[@]}"; do
  for _ in 1 2 3; do
    s=$(date +%s%N)
    for _ in $(seq 300); do "${w#*:}" <"$W/ping" >/dev/null; done
    e=$(date +%s%N)
    echo $(((e - s) / 300000)) >>"$W/start_${w%%:*}"
    s=$(date +%s%N)
    for _ in $(seq 300); do cat <"$W/ping" >/dev/null; done
    e=$(date +%s%N)
    echo $(((e - s) / 300000)) >>"$W/cat_${w%%:*}"
  done
  a=$(median <"$W/start_${w%%:*}")
  b=$(median <"$W/cat_${w%%:*}")
  printf '%-4s start and first ping %5d us, cat %5d us, ratio %s\n' "${w%%:*}" "$a" "$b" "$(ratio "$a" "$b")"
done

echo "== hostile trees"
for w in "${workers[@]}"; do
  req 1 "$T/deep" integrity >"$W/req"
  read -r wall peak < <(timed "${w#*:}" "$W/req")
  printf '%-4s deep tree, integrity: %6.2f s, peak %7.1f MiB, answer %d bytes\n' "${w%%:*}" "$wall" \
    "$(awk -v k="$peak" 'BEGIN {print k / 1024}')" "$(wc -c <"$W/out")"
  req 1 "$T/links" evidence >"$W/req"
  read -r wall peak < <(timed "${w#*:}" "$W/req")
  printf '%-4s 64 MiB sparse file with 31 more links, evidence: %6.2f s, bytesScanned %s\n' "${w%%:*}" "$wall" \
    "$(grep -o '"bytesScanned":[0-9]*' "$W/out" | cut -d: -f2)"
  # A moved workspace: the deep tree renamed between three evidence
  # snapshots of one process; the idle worker's memory after each.
  coproc WORKER { exec "${w#*:}"; }
  printf '%-4s deep tree renamed between evidence snapshots, idle RSS after each:' "${w%%:*}"
  cur="$T/deep"
  for i in 1 2 3; do
    req "$i" "$cur" evidence >&"${WORKER[1]}"
    head -n 1 <&"${WORKER[0]}" >/dev/null
    sleep 0.5  # the answer is dropped, and memory handed back, after it is written
    printf ' %.1f MiB' "$(awk '/VmRSS/ {print $2 / 1024}' "/proc/$WORKER_PID/status")"
    mv "$cur" "$T/deep-moved-$i"
    cur="$T/deep-moved-$i"
  done
  mv "$cur" "$T/deep"
  exec {WORKER[1]}>&-
  wait "$WORKER_PID" || true
  echo
done
