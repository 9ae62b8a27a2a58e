import { execFileSync } from "node:child_process";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import type { TestContext } from "node:test";
import { QorvaneError, Worker, type ErrorCode, type WorkerEvents, type WorkerOptions } from "../src/index.js";

/** The worker under test: $QORVANE_NATIVE_PATH, else the CMake build of this checkout. */
export const WORKER_PATH =
  process.env["QORVANE_NATIVE_PATH"] ??
  join(__dirname, "..", "..", "..", "..", "build", "qorvane-native");

/** The package's own folder (tests run from dist-test/test). */
export const PACKAGE_DIR = join(__dirname, "..", "..");

if (!existsSync(WORKER_PATH)) {
  throw new Error(`worker binary not found at ${WORKER_PATH}: build it with CMake or set QORVANE_NATIVE_PATH`);
}

export const FAULT_ENV: NodeJS.ProcessEnv = { ...process.env, QORVANE_NATIVE_FAULT_TEST: "1" };

/** A worker that is closed when the test ends. */
export function openWorker(t: TestContext, options: WorkerOptions = {}): Worker {
  const w = new Worker({ path: WORKER_PATH, ...options });
  t.after(() => w.close());
  return w;
}

/** A fresh directory, world-readable (the unprivileged worker must read it), removed when the test ends. */
export function tempDir(t: TestContext, prefix = "qn-node-"): string {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  chmodSync(dir, 0o755);
  t.after(() => {
    execFileSync("chmod", ["-R", "u+rwx", dir]);
    rmSync(dir, { recursive: true, force: true });
  });
  return dir;
}

/** Writes files (path -> content) under root, making directories on the way. */
export function writeTree(root: string, files: Record<string, string>): void {
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), content);
  }
}

/** An executable shell script, for wrappers around the worker and stand-ins for it. */
export function script(dir: string, name: string, body: string): string {
  const path = join(dir, name);
  writeFileSync(path, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  return path;
}

/** Resolves with the first emission of `event`. */
export function once<K extends keyof WorkerEvents>(w: Worker, event: K): Promise<WorkerEvents[K][0]> {
  return new Promise((resolve) => w.once(event, ((e: WorkerEvents[K][0]) => resolve(e)) as never));
}

/** The stand-in worker with the protocol extensions (test/fake-worker.cjs). */
export const FAKE_WORKER = join(PACKAGE_DIR, "test", "fake-worker.cjs");

export interface FakeConfig {
  version?: string | null;
  extensions?: string[];
  ignoreCancel?: boolean;
  ignoreDeadline?: boolean;
  startDelayMs?: number;
  garbage?: boolean;
  record?: string;
  protocolVersion?: number;
}

/** A worker that runs the stand-in through the `command` option, closed when the test ends. */
export function openFake(t: TestContext, config: FakeConfig = {}, options: WorkerOptions = {}): Worker {
  const w = new Worker({ command: [process.execPath, FAKE_WORKER, JSON.stringify(config)], ...options });
  t.after(() => w.close());
  return w;
}

/** Rejection of `p`, which must reject with a QorvaneError of `code`. */
export async function failure(p: Promise<unknown>, code: ErrorCode): Promise<QorvaneError> {
  const err = await p.then(
    () => assert.fail(`resolved; expected ${code}`),
    (e: unknown) => e,
  );
  assert.ok(err instanceof QorvaneError, String(err));
  assert.equal(err.code, code, err.message);
  return err;
}
