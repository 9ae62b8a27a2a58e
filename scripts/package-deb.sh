#!/usr/bin/env bash
# Builds the worker and makes the Debian package
# dist/qorvane-native_<version>_amd64.deb; its Depends comes from the shared
# libraries the binary needs. Usage: scripts/package-deb.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build="build-release"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qorvane-native
(cd "$build" && cpack -G DEB -B "$PWD/../dist" >/dev/null)
ls dist/qorvane-native_*_amd64.deb
