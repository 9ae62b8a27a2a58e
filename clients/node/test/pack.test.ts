import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { it } from "node:test";
import { WORKER_PATH, tempDir } from "./helpers.js";

const PACKAGE_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const TSC = join(PACKAGE_DIR, "node_modules", "typescript", "bin", "tsc");

it("the packed tarball installs into a fresh project and serves a request, types included", (t) => {
  const dir = tempDir(t);
  // The build has just run; the tarball takes its dist/ as it is.
  execFileSync("npm", ["pack", "--ignore-scripts", "--silent", "--pack-destination", dir], { cwd: PACKAGE_DIR });
  const tarball = readdirSync(dir).find((f) => f.endsWith(".tgz"));
  assert.ok(tarball, "npm pack wrote a tarball");
  const files = execFileSync("tar", ["tzf", join(dir, tarball)], { encoding: "utf8" }).trim().split("\n").sort();
  assert.ok(files.includes("package/dist/index.js") && files.includes("package/dist/index.d.ts"), files.join(" "));
  assert.deepEqual(files.filter((f) => !/^package\/(dist\/[a-z]+\.(js|d\.ts)|package\.json|README\.md)$/.test(f)), []);

  const app = join(dir, "app");
  execFileSync("mkdir", [app]);
  writeFileSync(join(app, "package.json"), JSON.stringify({ name: "app", private: true, type: "module" }));
  // No runtime dependencies, so the install needs no network.
  execFileSync("npm", ["install", "--offline", "--no-audit", "--no-fund", "--silent", join(dir, tarball)], { cwd: app });
  writeFileSync(
    join(app, "main.ts"),
    `import { Worker, type Reply, type PingResult } from "qorvane-native";
const worker = new Worker();
const reply: Reply<PingResult> = await worker.ping();
console.log(JSON.stringify(reply.data));
await worker.close();
`,
  );
  execFileSync(
    process.execPath,
    [TSC, "--module", "nodenext", "--target", "es2022", "--strict", "--skipLibCheck", "--typeRoots", join(PACKAGE_DIR, "node_modules", "@types"), "main.ts"],
    { cwd: app },
  );
  const out = execFileSync(process.execPath, ["main.js"], {
    cwd: app,
    encoding: "utf8",
    env: { ...process.env, QORVANE_NATIVE_PATH: WORKER_PATH },
  });
  assert.equal(out.trim(), '{"pong":true,"protocolVersion":1}');
});
