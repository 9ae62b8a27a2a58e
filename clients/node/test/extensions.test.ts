import assert from "node:assert/strict";
import { readFileSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { NO_DEADLINE, Worker, type ExitEvent, type RestartEvent, type WarningEvent } from "../src/index.js";
import { WORKER_PATH, openFake, openWorker, tempDir, failure } from "./helpers.js";

/** The request lines the stand-in received. */
function received(file: string): Array<{ id: unknown; command: string; args?: Record<string, unknown> }> {
  return readFileSync(file, "utf8")
    .trim()
    .split("\n")
    .map((l) => JSON.parse(l));
}

function watch(w: Worker) {
  const exits: ExitEvent[] = [];
  const restarts: RestartEvent[] = [];
  w.on("exit", (e) => exits.push(e));
  w.on("restart", (e) => restarts.push(e));
  return { exits, restarts };
}

// These run against the stand-in test/fake-worker.cjs, which has the
// extensions; the worker of this checkout is used where it has them too
// (see "against the real worker" below).
describe("protocol extensions", () => {
  it("sends the deadline to a worker that takes it and keeps that worker, with what it found", async (t) => {
    const record = join(tempDir(t), "lines");
    const w = openFake(t, { record });
    await w.ping();
    const pid = w.pid;
    const seen = watch(w);
    const cut = await w.search({ root: ".", pattern: "x", workMs: 5_000 } as never, { timeoutMs: 150 });
    assert.deepEqual(cut.data, { complete: false, matches: [], interrupted: "deadline" });
    // Arguments of other shapes, and commands without deadlines, go as given.
    await w.glob({ root: ".", workMs: 0 } as never, { timeoutMs: 1000 });
    await w.request("search", ["root", "x"], { timeoutMs: 1000 });
    await w.request("snapshot", {}, { timeoutMs: 1000 });
    await w.request("glob", { root: ".", timeoutMs: 7 }, { timeoutMs: 1000 });
    assert.equal(w.pid, pid);
    assert.deepEqual([seen.exits, seen.restarts], [[], []]);
    const lines = received(record).filter((l) => l.command !== "ping");
    assert.deepEqual(
      lines.map((l) => [l.command, l.args]),
      [
        ["capabilities", undefined],
        ["version", undefined],
        ["search", { root: ".", pattern: "x", workMs: 5000, timeoutMs: 150 }],
        ["glob", { root: ".", workMs: 0, timeoutMs: 1000 }],
        ["search", ["root", "x"]],
        ["snapshot", { timeoutMs: 1000 }],
        ["glob", { root: ".", timeoutMs: 7 }],
      ],
    );
    assert.deepEqual(w.workerVersion, { version: "0.1.0", protocolVersion: 1, extensions: ["timeoutMs", "cancel"] });
  });

  it("cancels an aborted request in the worker and keeps the worker, running or waiting its turn", async (t) => {
    const record = join(tempDir(t), "lines");
    const w = openFake(t, { record });
    await w.ping();
    const pid = w.pid;
    const seen = watch(w);
    const running = new AbortController();
    const waiting = new AbortController();
    const first = w.search({ root: ".", pattern: "a", workMs: 10_000 } as never, { signal: running.signal });
    const second = w.search({ root: ".", pattern: "b", workMs: 10_000 } as never, { signal: waiting.signal });
    const after = w.ping();
    await sleep(100);
    const started = Date.now();
    waiting.abort();
    running.abort();
    await failure(second, "ABORTED");
    await failure(first, "ABORTED");
    assert.equal((await after).data.pong, true);
    assert.ok(Date.now() - started < 2000, `${Date.now() - started} ms`);
    assert.equal(w.pid, pid);
    assert.deepEqual([seen.exits, seen.restarts], [[], []]);
    const ids = received(record);
    const search = ids.filter((l) => l.command === "search").map((l) => l.id);
    assert.deepEqual(
      ids.filter((l) => l.command === "cancel").map((l) => l.args),
      [{ id: search[1] }, { id: search[0] }],
    );
  });

  it("kills a worker that does not answer within the grace period after a deadline or a cancel", async (t) => {
    for (const [config, code, message, reason] of [
      [{ ignoreDeadline: true }, "TIMEOUT", /^search did not answer within 200 ms of its 100 ms deadline; the worker was killed$/, "timeout"],
      [{ ignoreCancel: true }, "ABORTED", /^request aborted$/, "aborted"],
    ] as const) {
      const w = openFake(t, config, { deadlineGraceMs: 200 });
      await w.ping();
      const seen = watch(w);
      const ctl = new AbortController();
      const timeoutMs = code === "ABORTED" ? NO_DEADLINE : 100;
      const p = w.search({ root: ".", pattern: "x", workMs: 60_000 } as never, { timeoutMs, signal: ctl.signal });
      if (code === "ABORTED") setTimeout(() => ctl.abort(), 50);
      const started = Date.now();
      const err = await failure(p, code);
      assert.match(err.message, message);
      assert.equal((await w.ping()).data.pong, true);
      assert.ok(Date.now() - started < 5000);
      assert.deepEqual(seen.restarts.map((r) => r.reason), [reason]);
    }
  });

  it("falls back to killing at the deadline with a worker whose version is unknown", async (t) => {
    const record = join(tempDir(t), "lines");
    const w = openFake(t, { version: null, record });
    await w.ping();
    const seen = watch(w);
    const err = await failure(w.search({ root: ".", pattern: "x", workMs: 60_000 } as never, { timeoutMs: 150 }), "TIMEOUT");
    assert.match(err.message, /^search timed out after 150 ms; the worker was killed$/);
    assert.equal(w.workerVersion, null);
    assert.equal((await w.ping()).data.pong, true); // on a new worker
    assert.deepEqual(seen.restarts.map((r) => r.reason), ["timeout"]);
    assert.ok(received(record).every((l) => l.args?.["timeoutMs"] === undefined), "no deadline sent");
  });

  it("reports a worker of another version once, as an event or a process warning", async (t) => {
    const w = openFake(t, { version: "9.9.9" });
    const events: WarningEvent[] = [];
    w.on("warning", (e) => events.push(e));
    await w.ping();
    assert.equal(events.length, 1);
    assert.equal(events[0]!.code, "VERSION_MISMATCH");
    assert.match(events[0]!.message, /is version 9\.9\.9, this client is version 0\.1\.0/);

    const unheard = openFake(t, { version: "9.9.8" });
    const warned = new Promise<Error>((resolve) => process.once("warning", resolve));
    await unheard.ping();
    const warning = await warned;
    assert.equal((warning as Error & { code?: string }).code, "QORVANE_VERSION_MISMATCH");
  });
});

// With a worker that lists the extensions in `version`; skipped with one
// that does not (the worker of a checkout without them).
describe("protocol extensions against the real worker", () => {
  async function extended(t: import("node:test").TestContext): Promise<Worker | null> {
    const w = openWorker(t);
    await w.ping();
    const ext = w.workerVersion?.extensions ?? [];
    if (!ext.includes("timeoutMs") || !ext.includes("cancel")) {
      t.skip(`the worker at ${WORKER_PATH} does not list the timeoutMs and cancel extensions`);
      return null;
    }
    return w;
  }

  /** A tree whose evidence snapshot hashes 4 GiB (a sparse file: no disk is used). */
  function bigTree(t: import("node:test").TestContext): string {
    const root = tempDir(t);
    writeFileSync(join(root, "small.txt"), "hello\n");
    writeFileSync(join(root, "big.bin"), "");
    truncateSync(join(root, "big.bin"), 4 * 1024 ** 3);
    return root;
  }

  it("a deadline cuts a snapshot short and keeps the worker", async (t) => {
    const w = await extended(t);
    if (!w) return;
    const root = bigTree(t);
    const pid = w.pid;
    const cut = await w.snapshot({ root }, { timeoutMs: 200 });
    assert.equal(cut.data.interrupted, "deadline");
    assert.equal(cut.data.complete, false);
    assert.ok(cut.data.errors.length > 0, "the file left without a digest is named");
    assert.equal(w.pid, pid);
  });

  it("an abort cancels a snapshot in the worker and keeps the worker", async (t) => {
    const w = await extended(t);
    if (!w) return;
    const root = bigTree(t);
    const pid = w.pid;
    const exits: ExitEvent[] = [];
    w.on("exit", (e) => exits.push(e));
    const ctl = new AbortController();
    const snap = w.snapshot({ root }, { signal: ctl.signal });
    setTimeout(() => ctl.abort(), 200);
    await failure(snap, "ABORTED");
    assert.equal((await w.ping()).data.pong, true);
    assert.equal(w.pid, pid);
    assert.deepEqual(exits, []);
  });
});
