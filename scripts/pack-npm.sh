#!/usr/bin/env bash
# Packs the two npm packages into dist/npm:
#   qorvane-native-<version>.tgz            the Node.js client (clients/node),
#                                            built from its sources
#   qorvane-native-linux-x64-<version>.tgz  the static worker of
#                                            scripts/build-static.sh
# The client lists the platform package as an optional dependency at exactly
# its own version. That field is written only into the packed package.json:
# in the repository it would send `npm ci` to the registry for a package that
# is built here, not downloaded.
# Usage: scripts/pack-npm.sh [--binary PATH] [--out DIR] [--no-build]
#   --binary    the worker to pack (default build-static/dist/qorvane-native)
#   --out       where the tarballs go (default dist/npm)
#   --no-build  pack the client's dist/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "pack-npm: $*" >&2; exit 1; }
binary=build-static/dist/qorvane-native
out=dist/npm
build=1
while (($#)); do
  case $1 in
    --binary) binary=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    *) fail "unknown argument $1 (usage: scripts/pack-npm.sh [--binary PATH] [--out DIR] [--no-build])" ;;
  esac
done
[[ -x $binary ]] || fail "no worker binary at $binary: run scripts/build-static.sh"
mkdir -p "$out"
out=$(cd "$out" && pwd)

if ((build)); then
  (cd clients/node && npm ci --no-audit --no-fund --silent && rm -rf dist && npx tsc -p tsconfig.json)
fi
[[ -f clients/node/dist/index.js && -f clients/node/dist/index.mjs ]] || fail "clients/node/dist is not built"

platform=qorvane-native-linux-x64
version=$(node -p 'require("./clients/node/package.json").version')
platform_version=$(node -p "require('./clients/$platform/package.json').version")
[[ $platform_version == "$version" ]] || fail "$platform is version $platform_version, the client $version"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage/$platform/bin"
cp "clients/$platform/package.json" "clients/$platform/README.md" LICENSE NOTICE "$stage/$platform/"
install -m 755 "$binary" "$stage/$platform/bin/qorvane-native"

mkdir -p "$stage/client"
cp -r clients/node/README.md clients/node/LICENSE clients/node/dist "$stage/client/"
# The packed manifest: the platform package at exactly this version; what
# only building and testing need is left out.
node -e '
  const [from, to, platform] = process.argv.slice(1);
  const pkg = require(from);
  delete pkg.scripts;
  delete pkg.devDependencies;
  pkg.optionalDependencies = { [platform]: pkg.version };
  require("node:fs").writeFileSync(to, JSON.stringify(pkg, null, 2) + "\n");
' "$PWD/clients/node/package.json" "$stage/client/package.json" "$platform"

rm -f "$out/$platform-$version.tgz" "$out/qorvane-native-$version.tgz"
(cd "$stage/$platform" && npm pack --ignore-scripts --silent --pack-destination "$out" >/dev/null)
(cd "$stage/client" && npm pack --ignore-scripts --silent --pack-destination "$out" >/dev/null)
for f in "$out/qorvane-native-$version.tgz" "$out/$platform-$version.tgz"; do
  [[ -f $f ]] || fail "npm pack did not write $f"
  echo "pack-npm: $f $(stat -c %s "$f") bytes"
done
