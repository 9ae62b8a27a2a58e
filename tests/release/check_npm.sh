#!/usr/bin/env bash
# Checks the two npm tarballs of scripts/pack-npm.sh as a host would meet
# them: their files and manifests, an offline install into a fresh project,
# and `new Worker()` with neither option nor QORVANE_NATIVE_PATH, and no
# worker on PATH, finding the binary of the platform package and serving
# requests from CommonJS, from ESM, from TypeScript compiled as commonjs,
# node16 and nodenext, and through a wrapper command.
# Usage: tests/release/check_npm.sh TARBALL_DIR
set -euo pipefail
dir=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "check_npm: $*" >&2; exit 1; }
platform=qorvane-native-linux-x64
version=$(node -p "require('$repo/clients/node/package.json').version")
client_tgz="$dir/qorvane-native-$version.tgz"
platform_tgz="$dir/$platform-$version.tgz"
[[ -f $client_tgz && -f $platform_tgz ]] || fail "missing tarballs in $dir: $(ls "$dir")"

# Files: the client carries its build, the platform package its binary
# (executable) and the notices of what the binary contains.
client_files=$(tar tzf "$client_tgz" | sort)
others=$(grep -Ev '^package/(package\.json|README\.md|LICENSE|dist/[a-z]+\.(js|mjs|d\.ts|d\.mts))$' <<<"$client_files" || true)
[[ -z $others ]] || fail "unexpected files in the client: $others"
for f in package/dist/index.js package/dist/index.mjs package/dist/index.d.ts package/dist/index.d.mts package/LICENSE; do
  grep -qx "$f" <<<"$client_files" || fail "the client lacks $f"
done
platform_files=$(tar tzf "$platform_tgz" | sort | tr '\n' ' ')
[[ $platform_files == "package/LICENSE package/NOTICE package/README.md package/bin/qorvane-native package/package.json " ]] ||
  fail "platform package files: $platform_files"
[[ $(tar tvzf "$platform_tgz" package/bin/qorvane-native | cut -c1-10) == -rwxr-xr-x ]] || fail "the binary is not executable in the tarball"

# Manifests: no install script of any kind, the optional dependency at
# exactly the client's version, the platform package limited by os and cpu
# but not by libc (the binary is static).
manifest() { tar xzf "$1" -O package/package.json; }
manifest "$client_tgz" | node -e '
  const [version, platform] = process.argv.slice(1);
  const m = JSON.parse(require("fs").readFileSync(0, "utf8"));
  const check = (ok, what) => { if (!ok) { console.error("check_npm: client manifest: " + what); process.exit(1); } };
  check(JSON.stringify(m.optionalDependencies) === JSON.stringify({ [platform]: version }), "optionalDependencies " + JSON.stringify(m.optionalDependencies));
  check(!m.scripts, "has scripts");
  check(m.repository && m.license === "Apache-2.0", "repository or license");
  check(m.peerDependencies && m.peerDependencies["@types/node"], "@types/node not declared");
' "$version" "$platform"
manifest "$platform_tgz" | node -e '
  const m = JSON.parse(require("fs").readFileSync(0, "utf8"));
  const check = (ok, what) => { if (!ok) { console.error("check_npm: platform manifest: " + what); process.exit(1); } };
  check(JSON.stringify(m.os) === "[\"linux\"]" && JSON.stringify(m.cpu) === "[\"x64\"]", "os/cpu");
  check(m.libc === undefined, "has a libc field");
  check(m.bin && m.bin["qorvane-native"] === "bin/qorvane-native", "bin");
  check(m.preferUnplugged === true, "preferUnplugged");
  check(!m.scripts, "has scripts");
'

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
app="$tmp/app"
mkdir -p "$app"
echo '{"name":"app","private":true}' >"$app/package.json"
# Offline: nothing comes from a registry.
(cd "$app" && npm install --offline --no-audit --no-fund --silent "$client_tgz" "$platform_tgz")
[[ -x $app/node_modules/$platform/bin/qorvane-native ]] || fail "the installed binary is not executable"
[[ -x $app/node_modules/.bin/qorvane-native ]] || fail "no qorvane-native in node_modules/.bin"

# Each host prints the lookup's source and the ping answer.
cat >"$app/host.cjs" <<'JS'
const { Worker, locateWorker } = require("qorvane-native");
(async () => {
  const w = new Worker();
  const found = locateWorker(undefined, process.env.PATH);
  const reply = await w.ping();
  console.log(`${found.source} ${JSON.stringify(reply.data)}`);
  await w.close();
})();
JS
cat >"$app/host.mjs" <<'JS'
import { Worker, locateWorker, QorvaneError } from "qorvane-native";
const cjs = (await import("node:module")).createRequire(import.meta.url)("qorvane-native");
if (cjs.QorvaneError !== QorvaneError) throw new Error("two copies of QorvaneError");
const w = new Worker();
const reply = await w.ping();
console.log(`${locateWorker(undefined, process.env.PATH).source} ${JSON.stringify(reply.data)}`);
await w.close();
JS
# A wrapper command, as `ssh host qorvane-native` or `docker exec -i box
# qorvane-native` would be: here `env` finds the worker on a PATH of its own.
cat >"$app/wrapper.mjs" <<JS
import { Worker } from "qorvane-native";
const w = new Worker({ command: ["env", "PATH=$app/node_modules/.bin:/usr/bin:/bin", "qorvane-native"] });
const reply = await w.ping();
console.log(\`wrapper \${JSON.stringify(reply.data)}\`);
await w.close();
JS
ts_host='import { Worker, QorvaneError, type Reply, type PingResult, type ErrorCode } from "qorvane-native";
async function main(): Promise<void> {
  const w = new Worker();
  w.on("exit", (e) => { const status: number | null = e.exitCode; void status; });
  const reply: Reply<PingResult> = await w.ping();
  const code: ErrorCode = "TIMEOUT";
  console.log(`ts ${JSON.stringify(reply.data)} ${code} ${typeof QorvaneError}`);
  await w.close();
}
void main();'
tsc="$repo/clients/node/node_modules/typescript/bin/tsc"
types="$repo/clients/node/node_modules/@types"
for mode in commonjs node16 nodenext; do
  mkdir -p "$app/ts-$mode"
  printf '%s\n' "$ts_host" >"$app/ts-$mode/host.ts"
  # nodenext here: an ES module project (type module); the others CommonJS.
  [[ $mode == nodenext ]] && echo '{"type":"module"}' >"$app/ts-$mode/package.json"
  [[ $mode == nodenext ]] || echo '{"type":"commonjs"}' >"$app/ts-$mode/package.json"
  (cd "$app/ts-$mode" && node "$tsc" --module "$mode" --target es2022 --strict --typeRoots "$types" --types node host.ts) ||
    fail "TypeScript ($mode) does not compile against the package"
done

node_bin=$(command -v node)
run() {
  (cd "$app" && env -u QORVANE_NATIVE_PATH PATH=/usr/bin:/bin "$node_bin" "$@")
}
if PATH=/usr/bin:/bin bash -c 'command -v qorvane-native' >/dev/null; then
  fail "a qorvane-native on /usr/bin:/bin would hide the lookup"
fi
pong='{"pong":true,"protocolVersion":1}'
[[ $(run host.cjs) == "package $pong" ]] || fail "CommonJS: $(run host.cjs 2>&1)"
[[ $(run host.mjs) == "package $pong" ]] || fail "ESM: $(run host.mjs 2>&1)"
[[ $(run wrapper.mjs) == "wrapper $pong" ]] || fail "wrapper: $(run wrapper.mjs 2>&1)"
for mode in commonjs node16 nodenext; do
  [[ $(run "ts-$mode/host.js") == "ts $pong TIMEOUT function" ]] || fail "TypeScript ($mode): $(run "ts-$mode/host.js" 2>&1)"
done
echo "check_npm: $(basename "$client_tgz") ($(stat -c %s "$client_tgz") bytes) and $(basename "$platform_tgz")" \
     "($(stat -c %s "$platform_tgz") bytes) install offline and serve CommonJS, ESM, TypeScript and a wrapper"
