#!/usr/bin/env bash
# Builds the self-contained worker (fully static: the C library, libstdc++,
# libgcc, RE2 and libcrypto linked in; it runs on glibc and musl systems),
# strips it into
# build-static/dist/qorvane-native, checks its size and runs it on real
# requests. Usage: scripts/build-static.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build="build-static"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQN_STATIC=ON -DQN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qorvane-native
mkdir -p "$build/dist"
strip -o "$build/dist/qorvane-native" "$build/qorvane-native"
size=$(stat -c %s "$build/dist/qorvane-native")
limit=$((8 * 1024 * 1024))
echo "build-static: $build/dist/qorvane-native is $size bytes stripped"
if ((size >= limit)); then
  echo "build-static: larger than $limit bytes" >&2
  exit 1
fi
tests/release/check_worker.sh "$build/dist/qorvane-native" --self-contained
