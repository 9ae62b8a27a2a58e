#!/usr/bin/env bash
# Builds the worker and makes the Debian package
# dist/qorvane-native_<version>_amd64.deb, then checks it with lintian. Its
# Depends comes from the shared libraries the binary needs; what goes into it
# is whatever `cmake --install` installs (add install() rules in
# CMakeLists.txt to ship more). Usage: scripts/package-deb.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh --package
build="build-release"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qorvane-native
(cd "$build" && cpack -G DEB -B "$PWD/../dist" >/dev/null)
deb=$(ls dist/qorvane-native_*_amd64.deb)
echo "$deb"
# No error and no warning. The one exception: the maintainer address, which
# stays a placeholder on localhost until the project has a real one.
lintian --fail-on error,warning --suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog "$deb"
echo "package-deb: lintian reports nothing but the placeholder maintainer address"
