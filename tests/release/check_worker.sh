#!/usr/bin/env bash
# Runs a built worker on a ping, a search with a Unicode class, a
# case-insensitive search (the case-folding tables) and a snapshot, and checks
# the answers, and its command line. With --self-contained it also checks
# that the binary is static: no shared library at all, no loader.
# Usage: tests/release/check_worker.sh BINARY [--self-contained]
set -euo pipefail
bin=$1
fail() { echo "check_worker: $*" >&2; exit 1; }
[[ -x $bin ]] || fail "$bin is not an executable"

if [[ "${2:-}" == "--self-contained" ]]; then
  # The readers take all their input (see check_deb.sh on pipefail).
  needed=$(readelf -d "$bin" | awk '/\(NEEDED\)/ {print $NF}')
  [[ -z $needed ]] || fail "needs shared libraries: $needed"
  interp=$(readelf -l "$bin" | awk '/Requesting program interpreter/ {print $NF}')
  [[ -z $interp ]] || fail "needs the loader $interp"
fi

# The command line: --version names the version, anything else is a usage
# error with status 2 and nothing on standard output.
[[ $("$bin" --version </dev/null) =~ ^qorvane-native\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version: $("$bin" --version 2>&1)"
status=0
usage_out=$("$bin" --bogus </dev/null 2>/dev/null) || status=$?
[[ $status -eq 2 && -z $usage_out ]] || fail "an unknown argument gave status $status and output '$usage_out'"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'alpha\nΣΊΣΥΦΟΣ ελληνικά\n' >"$dir/a.txt"
digest=$(sha256sum "$dir/a.txt" | cut -d' ' -f1)

out=$(printf '%s\n' \
  '{"id":1,"command":"ping"}' \
  "{\"id\":2,\"command\":\"search\",\"args\":{\"root\":\"$dir\",\"pattern\":\"\\\\p{Greek}+ά\"}}" \
  "{\"id\":3,\"command\":\"search\",\"args\":{\"root\":\"$dir\",\"pattern\":\"σίσυφος\",\"case_sensitive\":false}}" \
  "{\"id\":4,\"command\":\"snapshot\",\"args\":{\"root\":\"$dir\"}}" | "$bin")
expect() {
  local line
  line=$(sed -n "$1p" <<<"$out")
  [[ $line == *"$2"* ]] || fail "answer $1 lacks $2: $line"
}
expect 1 '"id":1,"ok":true,"data":{"pong":true,"protocolVersion":1}'
expect 2 '"matches":[{"line":2,"path":"a.txt","text":"ΣΊΣΥΦΟΣ ελληνικά"}]'
expect 3 '"matches":[{"line":2,"path":"a.txt","text":"ΣΊΣΥΦΟΣ ελληνικά"}]'
expect 4 "\"path\":\"a.txt\",\"sha256\":\"$digest\""
[[ $(wc -l <<<"$out") -eq 4 ]] || fail "expected 4 answers: $out"
if [[ "${2:-}" == "--self-contained" && $(id -u) -eq 0 ]] && command -v chroot >/dev/null; then
  # The binary alone in an empty root, as on a system with another C library
  # (musl) or none: no loader, no library, not even /proc or /dev.
  mkdir -p "$dir/root/w"
  cp "$bin" "$dir/root/qorvane-native"
  cp "$dir/a.txt" "$dir/root/w/a.txt"
  alone=$(printf '%s\n' '{"id":1,"command":"ping"}' \
    '{"id":2,"command":"search","args":{"root":"/w","pattern":"σίσυφος","case_sensitive":false}}' \
    '{"id":3,"command":"snapshot","args":{"root":"/w"}}' | chroot "$dir/root" /qorvane-native)
  [[ $alone == *'"matches":[{"line":2,"path":"a.txt","text":"ΣΊΣΥΦΟΣ ελληνικά"}]'*"\"sha256\":\"$digest\""* ]] ||
    fail "alone in an empty root: $alone"
fi
echo "check_worker: $bin answers ping, search and snapshot"
