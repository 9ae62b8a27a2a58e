#!/usr/bin/env bash
# Builds the Python client's wheel carrying the self-contained worker
# (scripts/build-static.sh, run first if its binary is missing) into
# dist/qorvane_native-<version>-py3-none-manylinux_2_<N>_x86_64.whl, offline,
# with the system's setuptools. Usage: scripts/build-wheel.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
binary="$PWD/build-static/dist/qorvane-native"
[[ -x $binary ]] || scripts/build-static.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Built from a copy: an in-tree build leaves build/ and egg-info behind.
cp -r clients/python "$tmp/src"
rm -rf "$tmp/src/build" "$tmp/src"/src/*.egg-info
mkdir -p dist
rm -f dist/qorvane_native-*.whl
QORVANE_NATIVE_WHEEL_BINARY="$binary" /usr/bin/python3 -m pip wheel -q --no-deps --no-build-isolation --no-index \
  -w dist "$tmp/src"
ls -l dist/qorvane_native-*.whl
