#!/usr/bin/env bash
# Builds everything and runs every test. Usage: scripts/test.sh [--sanitize | --tsan]
#   --sanitize  the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   --tsan      the suites that run work on other threads (the pool itself,
#               search, snapshot, stopping requests) under ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build=build
extra=()
case "${1:-}" in
  --sanitize)
    build=build-asan
    extra=(-DQN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    ;;
  --tsan)
    cmake -S . -B build-tsan -DQN_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    suites=(unit_task_pool_test unit_search_scan_test unit_search_differential_test unit_snapshot_scale_test
            unit_snapshot_cache_test unit_snapshot_walk_test protocol_search_test protocol_snapshot_test
            unit_stop_points_test protocol_stop_test)
    cmake --build build-tsan -j"$(nproc)" --target qorvane-native "${suites[@]}"
    # A race report fails the run at once; the protocol suites start the
    # worker binary, which is built with ThreadSanitizer too. The permission
    # tests fork (to drop privileges) and run commands in the child, which
    # starts a fresh pool there: allowed with die_after_fork=0.
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0"
    for suite in "${suites[@]}"; do
      echo "== $suite"
      "build-tsan/$suite" --gtest_brief=1
    done
    exit 0
    ;;
esac
cmake -S . -B "$build" "${extra[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && ctest --output-on-failure -j"$(nproc)")
# The Node.js client, against the worker just built.
if [[ $build == build ]]; then
  export QORVANE_NATIVE_PATH="$PWD/build/qorvane-native"
  (cd clients/node && npm ci --no-audit --no-fund && npm test)
fi
# The Python client, against the worker just built (the system's Python, as CI has it).
if [[ $build == build ]]; then
  QORVANE_NATIVE_PATH="$PWD/build/qorvane-native" \
    /usr/bin/python3 -m unittest discover -s clients/python/tests -t clients/python/tests
fi
