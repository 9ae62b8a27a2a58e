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
sources=(src/json/reader.cpp src/json/writer.cpp src/json/shape.cpp src/json/sink.cpp src/json/value.cpp
         src/protocol/request.cpp src/support/utf8.cpp)
for target in fuzz/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  clang++ -std=c++20 -O1 -g -Isrc -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    "$target" "${sources[@]}" -o "$out/$name"
  mkdir -p "$out/corpus-$name"
  "$out/$name" -max_total_time="$seconds" -max_len=4096 "$out/corpus-$name"
done
