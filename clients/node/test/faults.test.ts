import assert from "node:assert/strict";
import { getEventListeners } from "node:events";
import { describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { Worker, type ErrorCode, type ExitEvent } from "../src/index.js";
import { FAULT_ENV, WORKER_PATH, openFake, openWorker, tempDir, failure } from "./helpers.js";

function busy(ms: number): void {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    // The host's event loop is held, as a busy extension host holds it.
  }
}

/** Collects the process warnings emitted while `body` runs. */
async function warningsDuring(body: () => Promise<void>): Promise<Error[]> {
  const seen: Error[] = [];
  const listener = (w: Error) => seen.push(w);
  process.on("warning", listener);
  try {
    await body();
    await sleep(10); // warnings are emitted on a later tick
  } finally {
    process.off("warning", listener);
  }
  return seen;
}

describe("client faults", () => {
  it("never fails a request whose answer arrived while the event loop was busy", async (t) => {
    const w = openWorker(t);
    await w.ping();
    const pid = w.pid;
    const exits: ExitEvent[] = [];
    w.on("exit", (e) => exits.push(e));
    const answered = w.ping({ timeoutMs: 100 });
    await new Promise((r) => setImmediate(r)); // written
    busy(300); // the answer comes meanwhile; the deadline passes unseen
    assert.equal((await answered).data.pong, true);
    assert.equal(w.pid, pid);
    assert.deepEqual(exits, []);
  });

  it("starts 256 workers at once without failing a start-up check", async (t) => {
    // Starting them holds the event loop for seconds, past the start-up
    // checks' deadline; their answers wait unread in the pipes meanwhile.
    const workers = Array.from({ length: 256 }, () => new Worker({ path: WORKER_PATH, timeouts: { capabilities: 1000 } }));
    t.after(() => Promise.all(workers.map((w) => w.close())));
    const results = await Promise.allSettled(workers.map((w) => w.ping()));
    const failed = results.filter((r) => r.status === "rejected").map((r) => (r as PromiseRejectedResult).reason.message);
    assert.deepEqual(failed.slice(0, 3), [], `${failed.length} of 256 failed`);
  });

  it("validates timeoutMs, and Infinity means no deadline", async (t) => {
    const w = openWorker(t, { env: FAULT_ENV });
    for (const bad of [NaN, 0, -1, 1.5, 2 ** 31, -Infinity, "100" as unknown as number]) {
      const err = await failure(w.ping({ timeoutMs: bad }), "INVALID_ARGS");
      assert.match(err.message, /timeoutMs must be an integer from 1 to 2147483647, or NO_DEADLINE \(Infinity\)/, String(bad));
    }
    assert.equal(w.pid, null, "nothing was started for them");
    for (const bad of [NaN, 0, 2 ** 31]) {
      assert.throws(() => new Worker({ timeouts: { search: bad } }), RangeError, String(bad));
    }
    // No deadline: a hang stays a hang, instead of a timer that fires at once.
    await w.ping();
    const pid = w.pid;
    let settled = false;
    const hang = w.request("__test_hang", undefined, { timeoutMs: Infinity }).finally(() => (settled = true));
    await sleep(300);
    assert.equal(settled, false);
    assert.equal(w.pid, pid);
    await w.close();
    await failure(hang, "CLOSED");
  });

  it("shares one AbortSignal among many calls without a listener-leak warning, and lets go of it", async (t) => {
    const w = openWorker(t);
    const ctl = new AbortController();
    const warnings = await warningsDuring(async () => {
      const calls = Array.from({ length: 40 }, () => w.ping({ signal: ctl.signal }));
      await Promise.all(calls);
    });
    assert.deepEqual(warnings.map((x) => x.name), []);
    assert.equal(getEventListeners(ctl.signal, "abort").length, 0, "no listener left on the signal");

    const queued = Array.from({ length: 20 }, () => w.ping({ signal: ctl.signal }));
    ctl.abort();
    for (const q of queued) await failure(q, "ABORTED");
    assert.equal(getEventListeners(ctl.signal, "abort").length, 0);
  });

  it("rejects an abort as AbortError carrying signal.reason", async (t) => {
    const w = openWorker(t);
    const reason = new Error("user pressed Escape");
    const early = await failure(w.ping({ signal: AbortSignal.abort(reason) }), "ABORTED");
    const ctl = new AbortController();
    const late = w.ping({ signal: ctl.signal });
    ctl.abort(reason);
    for (const err of [early, await failure(late, "ABORTED")]) {
      assert.equal(err.name, "AbortError");
      assert.equal(err.cause, reason);
    }
  });

  it("rejects, never throws, when the arguments cannot be encoded", async (t) => {
    const w = openWorker(t);
    const cyclic: Record<string, unknown> = {};
    cyclic["self"] = cyclic;
    for (const args of [{ root: 1n }, cyclic, () => 1]) {
      let p: Promise<unknown> | undefined;
      assert.doesNotThrow(() => (p = w.request("glob", args)));
      const err = await failure(p!, "INVALID_ARGS");
      assert.match(err.message, /^cannot encode the arguments of glob: /);
      assert.ok(err.cause instanceof Error);
    }
    assert.equal((await w.ping()).data.pong, true);
  });

  it("reports a binary that cannot be started with its cause, every time, never as a crash", async (t) => {
    const dir = tempDir(t);
    const w = new Worker({ path: `${dir}/missing`, maxExits: 2 });
    t.after(() => w.close());
    for (let k = 0; k < 6; k++) {
      const err = await failure(w.ping(), "SPAWN_FAILED");
      assert.match(err.message, /^cannot start worker .*missing: spawn .*missing ENOENT$/);
      assert.equal((err.cause as NodeJS.ErrnoException).code, "ENOENT");
    }
  });

  it("names the platform package and the usual causes when it finds no worker", async (t) => {
    const saved = process.env["QORVANE_NATIVE_PATH"];
    delete process.env["QORVANE_NATIVE_PATH"];
    t.after(() => {
      if (saved !== undefined) process.env["QORVANE_NATIVE_PATH"] = saved;
    });
    const w = new Worker({ env: { PATH: tempDir(t) } });
    t.after(() => w.close());
    const err = await failure(w.ping(), "SPAWN_FAILED");
    assert.match(err.message, /the package qorvane-native-linux-x64 is not installed/);
    assert.match(err.message, /optional dependencies were left out/);
    assert.match(err.message, /lock file was made on another system/);
  });

  it("backs off from a worker that writes garbage and counts it like a crash", async (t) => {
    const w = openFake(t, { garbage: true }, { maxExits: 3, backoffInitialMs: 80, restartWindowMs: 10_000 });
    const starts: number[] = [];
    w.on("start", () => starts.push(Date.now()));
    for (let k = 0; k < 3; k++) {
      const err = await failure(w.ping(), "PROTOCOL_ERROR");
      assert.match(err.message, /not JSON: garbage/);
    }
    const err = await failure(w.ping(), "UNAVAILABLE");
    assert.ok(err.retryAfterMs > 0);
    assert.equal(starts.length, 3);
    assert.ok(starts[1]! - starts[0]! >= 75, `${starts[1]! - starts[0]!} ms between the first restarts`);
    assert.ok(starts[2]! - starts[1]! >= 155, `${starts[2]! - starts[1]!} ms between the next`);
  });

  it("bounds a stalled start-up by the call's own deadline", async (t) => {
    const w = openFake(t, { startDelayMs: 8_000 });
    const started = Date.now();
    const err = await failure(w.ping({ timeoutMs: 300 }), "TIMEOUT");
    assert.match(err.message, /^ping timed out after 300 ms waiting for the worker to start$/);
    assert.ok(Date.now() - started < 3000, `${Date.now() - started} ms`);
  });

  it("types its events and error codes", () => {
    // Compile-time checks: each directive fails the build when its line compiles.
    const w = new Worker({ path: WORKER_PATH });
    // @ts-expect-error an ExitEvent has no such member
    w.on("exit", (e) => e.nonexistent);
    // @ts-expect-error no such event
    w.on("exits", () => {});
    w.on("restart", (e) => assert.equal(typeof e.delayMs, "number"));
    // @ts-expect-error not a code of the worker or the client
    const code: ErrorCode = "NOT_A_CODE";
    assert.equal(typeof code, "string");
  });
});
