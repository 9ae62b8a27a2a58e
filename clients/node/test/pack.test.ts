import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "node:test";
import { PACKAGE_DIR, WORKER_PATH, tempDir } from "./helpers.js";

const REPO = join(PACKAGE_DIR, "..", "..");

it("the packed tarballs install offline and serve CommonJS, ESM, TypeScript and a wrapper without any path given", (t) => {
  const dir = tempDir(t);
  // The build has just run: its dist/ is packed as it is, with the worker
  // under test standing in for the static one.
  execFileSync(join(REPO, "scripts", "pack-npm.sh"), ["--no-build", "--binary", WORKER_PATH, "--out", dir], { stdio: "pipe" });
  const out = execFileSync(join(REPO, "tests", "release", "check_npm.sh"), [dir], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  assert.match(out, /install offline and serve CommonJS, ESM, TypeScript and a wrapper/);
});

it("ships the licence, the ES module entry exports what the CommonJS one does, and the versions agree", async () => {
  const esm = Object.keys(await import(join(PACKAGE_DIR, "dist", "index.mjs"))).sort();
  const cjs = Object.keys(require(join(PACKAGE_DIR, "dist", "index.js"))).filter((k) => k !== "__esModule").sort();
  assert.deepEqual(esm, cjs);
  assert.equal(readFileSync(join(PACKAGE_DIR, "LICENSE"), "utf8"), readFileSync(join(REPO, "LICENSE"), "utf8"));
  const client = JSON.parse(readFileSync(join(PACKAGE_DIR, "package.json"), "utf8"));
  const platform = JSON.parse(readFileSync(join(REPO, "clients", "qorvane-native-linux-x64", "package.json"), "utf8"));
  const cmake = /project\(qorvane_native VERSION ([0-9.]+)/.exec(readFileSync(join(REPO, "CMakeLists.txt"), "utf8"))?.[1];
  const { CLIENT_VERSION } = require("../src/version.js") as typeof import("../src/version.js");
  assert.deepEqual([client.version, platform.version, CLIENT_VERSION], [cmake, cmake, cmake]);
});
