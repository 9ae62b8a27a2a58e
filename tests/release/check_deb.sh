#!/usr/bin/env bash
# Builds the Debian package from a build folder, unpacks it into a temporary
# folder and checks its name, file list and Depends (every shared library the
# binary needs must come from a package it depends on, and ICU from none),
# then runs the unpacked worker.
# Usage: tests/release/check_deb.sh BUILD_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "check_deb: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb="$tmp/out/qorvane-native_${version}_amd64.deb"
[[ -f $deb ]] || fail "no $(basename "$deb"): $(ls "$tmp/out")"

dpkg-deb -x "$deb" "$tmp/root"
files=$(cd "$tmp/root" && find . -type f | sort)
want=$( (printf '%s\n' ./usr/bin/qorvane-native ./usr/share/man/man1/qorvane-native.1.gz \
  ./usr/share/doc/qorvane-native/{CHANGELOG.md,LICENSE,NOTICE,README.md,performance.md,protocol.md,changelog.gz,copyright}
  cd "$here/../../clients/python/src" && find qorvane_native -type f ! -path '*/__pycache__/*' |
    sed 's|^|./usr/lib/python3/dist-packages/|') | sort)
[[ $files == "$want" ]] || fail "file list differs:"$'\n'"$files"

[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends != *libicu* ]] || fail "depends on ICU: $depends"
bin="$tmp/root/usr/bin/qorvane-native"
for lib in $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  # The readers take all their input: a reader that stops early would end
  # the writer with SIGPIPE, which pipefail turns into a failure.
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ && !found {print $NF; found = 1}')
  [[ -n $path ]] || fail "$lib not found"
  pkg=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | awk -F: 'NR == 1 {print $1}') ||
    pkg=$(dpkg -S "$path" | awk -F: 'NR == 1 {print $1}')
  [[ ",$depends," == *", $pkg "* || ",$depends," == *",$pkg "* || ",$depends," == *", $pkg,"* ||
     ",$depends," == *",$pkg,"* ]] || fail "$lib comes from $pkg, which Depends lacks: $depends"
done
echo "check_deb: $(basename "$deb") Depends: $depends"
# The manual page names this version and reads without a formatting warning.
man_text=$(MANWIDTH=80 man --warnings -l "$tmp/root/usr/share/man/man1/qorvane-native.1.gz" 2>"$tmp/man.err")
[[ ! -s $tmp/man.err ]] || fail "manual page warnings: $(cat "$tmp/man.err")"
[[ $man_text == *"qorvane-native $version"* ]] || fail "manual page does not name version $version"
[[ $(zcat "$tmp/root/usr/share/doc/qorvane-native/changelog.gz" | head -1) == "qorvane-native ($version) "* ]] ||
  fail "changelog.gz does not start with version $version"
# The Python client as installed, starting the unpacked worker.
python3 -I -c '
import sys
sys.path.insert(0, sys.argv[1])
from qorvane_native import Worker
with Worker(sys.argv[2]) as w:
    assert w.ping().data.pong
' "$tmp/root/usr/lib/python3/dist-packages" "$bin" || fail "the Python client does not run"
"$here/check_worker.sh" "$bin"
