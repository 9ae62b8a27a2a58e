#!/usr/bin/env bash
# Builds the worker and runs it on this terminal's stdin/stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh >&2
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target qorvane-native >&2
exec build/qorvane-native
