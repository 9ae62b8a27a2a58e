#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a while.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh --fuzz
seconds=${1:-60}
out=build-fuzz
mkdir -p "$out"
# The library is compiled once with the fuzzing instrumentation; every
# target links all of it and its dependencies.
FLAGS="-std=c++20 -O1 -g -Isrc $(pkg-config --cflags re2 libcrypto) \
-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
export FLAGS
mkdir -p "$out/obj"
# The Unicode tables, generated from ICU as the CMake build does.
if [[ ! -f $out/unicode_tables.cpp || tools/gen_unicode_tables.cpp -nt $out/unicode_tables.cpp ]]; then
  # shellcheck disable=SC2046
  clang++ -std=c++20 -O1 -Isrc tools/gen_unicode_tables.cpp $(pkg-config --cflags --libs icu-uc) -o "$out/gen_unicode_tables"
  "$out/gen_unicode_tables" "$out/unicode_tables.cpp"
fi
sources=$({ find src -name '*.cpp' ! -name main.cpp; echo "$out/unicode_tables.cpp"; } | sort)
# Objects of sources that were renamed or removed would be linked too.
for obj in "$out"/obj/*.o; do
  [[ -e $obj ]] || continue
  keep=0
  while read -r src; do
    [[ $obj == "$out/obj/$(echo "${src%.cpp}" | tr / _).o" ]] && keep=1
  done <<<"$sources"
  [[ $keep == 1 ]] || rm -f "$obj"
done
# An object is stale when its source or any header is newer (a changed
# declaration would otherwise link against objects built for the old one).
while read -r src; do
  obj="$out/obj/$(echo "${src%.cpp}" | tr / _).o"
  if [[ ! -f $obj || $src -nt $obj || -n $(find src -name '*.h' -newer "$obj" -print -quit) ]]; then
    echo "$src $obj"
  fi
done <<<"$sources" | xargs -r -P "$(nproc)" -n 2 sh -c 'clang++ $FLAGS -c "$1" -o "$2"' sh
for target in fuzz/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  # shellcheck disable=SC2086
  clang++ $FLAGS -fsanitize=fuzzer "$target" "$out"/obj/*.o $(pkg-config --libs re2 libcrypto) \
    -pthread -o "$out/$name"
  mkdir -p "$out/corpus-$name"
  "$out/$name" -max_total_time="$seconds" -max_len=4096 "$out/corpus-$name"
done
