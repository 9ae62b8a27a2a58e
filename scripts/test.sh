#!/usr/bin/env bash
# Builds everything and runs every test. Usage: scripts/test.sh [--sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build=build
extra=()
if [[ "${1:-}" == "--sanitize" ]]; then
  build=build-asan
  extra=(-DQN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
cmake -S . -B "$build" "${extra[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && ctest --output-on-failure -j"$(nproc)")
# The Node.js client, against the worker just built.
if [[ $build == build ]]; then
  export QORVANE_NATIVE_PATH="$PWD/build/qorvane-native"
  (cd clients/node && npm ci --no-audit --no-fund && npm test)
fi
