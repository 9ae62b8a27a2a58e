import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { unpackedAsar } from "../src/locate.js";
import { tempDir } from "./helpers.js";

const LOCATE = join(__dirname, "..", "src", "locate.js");

/** locateWorker run in a fresh process, so that NODE_PATH and the environment are its own. */
function locateIn(env: NodeJS.ProcessEnv, path?: string): unknown {
  const code = `const r = require(${JSON.stringify(LOCATE)}).locateWorker(${JSON.stringify(path)}, process.env.PATH);
process.stdout.write(JSON.stringify(r));`;
  return JSON.parse(execFileSync(process.execPath, ["-e", code], { env, encoding: "utf8" }));
}

describe("finding the worker", () => {
  it("looks at the option, the variable, the platform package, then PATH, in that order", (t) => {
    const dir = tempDir(t);
    // A platform package where the module system finds it, and a worker on PATH.
    const pkg = join(dir, "modules", "qorvane-native-linux-x64");
    mkdirSync(join(pkg, "bin"), { recursive: true });
    writeFileSync(join(pkg, "package.json"), '{"name":"qorvane-native-linux-x64","version":"0.1.0"}');
    writeFileSync(join(pkg, "bin", "qorvane-native"), "", { mode: 0o755 });
    mkdirSync(join(dir, "path"));
    writeFileSync(join(dir, "path", "qorvane-native"), "", { mode: 0o755 });
    const base = { PATH: join(dir, "path"), NODE_PATH: join(dir, "modules") };
    const cases: Array<[string, NodeJS.ProcessEnv, string | undefined, unknown]> = [
      ["option first", { ...base, QORVANE_NATIVE_PATH: "/from/env" }, "/from/option", { file: "/from/option", source: "option" }],
      ["then the variable", { ...base, QORVANE_NATIVE_PATH: "/from/env" }, undefined, { file: "/from/env", source: "environment" }],
      ["then the package", base, undefined, { file: join(pkg, "bin", "qorvane-native"), source: "package" }],
      ["then PATH", { PATH: base.PATH }, undefined, { file: join(dir, "path", "qorvane-native"), source: "PATH" }],
      // npm_config_arch names the target an extension is packaged for.
      ["another target's package", { ...base, npm_config_arch: "arm64" }, undefined, { file: join(dir, "path", "qorvane-native"), source: "PATH" }],
    ];
    for (const [name, env, path, expected] of cases) assert.deepEqual(locateIn(env, path), expected, name);
    const none = locateIn({ PATH: "/nonexistent", npm_config_arch: "arm64" });
    assert.match(String(none), /the package qorvane-native-linux-arm64 is not installed/);
  });

  it("maps a file inside app.asar to app.asar.unpacked when it is there", (t) => {
    const dir = tempDir(t);
    const inside = join(dir, "app.asar", "node_modules", "p", "bin", "qorvane-native");
    const unpacked = join(dir, "app.asar.unpacked", "node_modules", "p", "bin", "qorvane-native");
    assert.equal(unpackedAsar(inside), inside, "left alone while nothing is unpacked");
    mkdirSync(join(unpacked, ".."), { recursive: true });
    writeFileSync(unpacked, "");
    assert.equal(unpackedAsar(inside), unpacked);
    const outside = join(dir, "app.asarx", "bin", "qorvane-native");
    assert.equal(unpackedAsar(outside), outside);
  });
});
