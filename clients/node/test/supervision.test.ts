import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { type ExitEvent, type RestartEvent, type StartEvent } from "../src/index.js";
import { FAULT_ENV, WORKER_PATH, openWorker, script, tempDir, failure } from "./helpers.js";

/** The worker lists the cancel extension: an abort keeps it instead of replacing it. */
function cancels(w: import("../src/index.js").Worker): boolean {
  return w.workerVersion?.extensions.includes("cancel") ?? false;
}

/** Records the worker's events with the time they came. */
function record(w: import("../src/index.js").Worker) {
  const events: Array<{ name: string; at: number; e: StartEvent | ExitEvent | RestartEvent }> = [];
  for (const name of ["start", "exit", "restart"] as const) w.on(name, (e) => events.push({ name, at: Date.now(), e }));
  return events;
}

describe("supervision", () => {
  it("kills a hung worker at the deadline and re-sends what was written behind it", async (t) => {
    const w = openWorker(t, { env: FAULT_ENV });
    await w.ping();
    const events = record(w);
    const first = w.pid;
    const started = Date.now();
    // In front: a request with a long deadline, answered at once; the short
    // deadline of the one behind it still counts.
    const long = w.ping({ timeoutMs: 60_000 });
    const hang = w.request("__test_hang", undefined, { timeoutMs: 300 });
    const behind = [w.ping(), w.capabilities()] as const;
    await long;
    const err = await failure(hang, "TIMEOUT");
    assert.match(err.message, /__test_hang timed out after 300 ms/);
    assert.ok(Date.now() - started < 5000, "rejected long before the hang would end");
    assert.equal((await behind[0]!).data.pong, true);
    await behind[1];
    assert.notEqual(w.pid, first);
    const exit = events.find((x) => x.name === "exit")!.e as ExitEvent;
    assert.deepEqual([exit.pid, exit.signal, exit.reason], [first, "SIGKILL", "replaced"]);
    assert.deepEqual(events.find((x) => x.name === "restart")!.e, { reason: "timeout", delayMs: 0, resent: 2 });
  });

  it("reports a crash with its exit status and last standard-error line, then restarts", async (t) => {
    const dir = tempDir(t);
    // Standard error far beyond what is kept, its last line before the worker starts.
    const noisy = script(dir, "noisy-worker", `head -c 20000 /dev/zero | tr '\\0' e >&2; echo >&2; echo "last words" >&2; exec "${WORKER_PATH}"`);
    for (const [name, path] of [["plain", WORKER_PATH], ["with stderr", noisy]] as const) {
      const w = openWorker(t, { path, env: FAULT_ENV, backoffInitialMs: 20 });
      const events = record(w);
      const before = w.ping();
      const crash = w.request("__test_crash");
      const behind = w.ping();
      await before;
      const err = await failure(crash, "WORKER_EXITED");
      assert.equal(err.exitCode, 86, name);
      assert.equal(err.signal, null, name);
      if (path === noisy) {
        assert.equal(err.message, "worker exited (status 86): last words");
        assert.ok(err.stderr.endsWith("last words\n") && err.stderr.length <= 4096, `${err.stderr.length} bytes kept`);
      } else {
        assert.equal(err.message, "worker exited (status 86)");
      }
      assert.equal((await behind).data.pong, true, "the request behind the crash runs on a new worker");
      const restart = events.find((x) => x.name === "restart")!.e as RestartEvent;
      assert.deepEqual(restart, { reason: "exit", delayMs: 20, resent: 1 });
      assert.equal((events.find((x) => x.name === "exit")!.e as ExitEvent).reason, "unexpected");
    }
  });

  it("kills the worker when a response passes maxResponseBytes", async (t) => {
    const small = openWorker(t, { env: FAULT_ENV, maxResponseBytes: 1 << 20 });
    const events = record(small);
    const over = small.request("__test_oversized");
    const behind = small.ping();
    const err = await failure(over, "RESPONSE_TOO_LARGE");
    assert.match(err.message, /response exceeds maxResponseBytes \(1048576\)/);
    assert.equal((await behind).data.pong, true);
    assert.deepEqual(events.find((x) => x.name === "restart")!.e, { reason: "oversized", delayMs: 0, resent: 1 });
    // The default limit lets the 2 MiB answer through whole.
    const big = openWorker(t, { env: FAULT_ENV });
    const payload = ((await big.request("__test_oversized")).data as { payload: string }).payload;
    assert.equal(payload, "x".repeat(2_097_152));
  });

  it("drops a request aborted before it was written", async (t) => {
    const w = openWorker(t);
    const events = record(w);
    const already = await failure(w.ping({ signal: AbortSignal.abort("gone") }), "ABORTED");
    assert.equal(already.cause, "gone");
    // Issued while the worker is still starting: queued, not written.
    const ctl = new AbortController();
    const queued = w.ping({ signal: ctl.signal });
    const after = w.ping();
    ctl.abort();
    await failure(queued, "ABORTED");
    assert.equal((await after).data.pong, true);
    assert.deepEqual(events.map((x) => x.name), ["start"], "no worker was killed");
  });

  it("handles an abort after writing like a timeout: the worker is replaced when it reaches that request", async (t) => {
    const w = openWorker(t, { env: FAULT_ENV });
    await w.ping();
    if (cancels(w)) return t.skip("the worker cancels instead (test/extensions.test.ts)");
    const events = record(w);
    // The worker is working on it.
    const ctl = new AbortController();
    const hang = w.request("__test_hang", undefined, { signal: ctl.signal, timeoutMs: 60_000 });
    const behind = w.ping();
    await sleep(100);
    const started = Date.now();
    ctl.abort();
    await failure(hang, "ABORTED");
    assert.equal((await behind).data.pong, true);
    assert.ok(Date.now() - started < 5000);
    assert.deepEqual(events.filter((x) => x.name === "restart").map((x) => x.e), [{ reason: "aborted", delayMs: 0, resent: 1 }]);
  });

  it("rejects an aborted request that waits behind another at once, and replaces the worker when it gets to it", async (t) => {
    // Every answer reaches the client half a second late, so the requests
    // below are all written and still unanswered when one is aborted.
    const dir = tempDir(t);
    const slow = script(dir, "slow-worker", `"${WORKER_PATH}" | while IFS= read -r line; do sleep 0.5; printf '%s\\n' "$line"; done`);
    const w = openWorker(t, { path: slow });
    const events = record(w);
    await w.ping();
    if (cancels(w)) return t.skip("the worker cancels instead (test/extensions.test.ts)");
    const ctl = new AbortController();
    const first = w.ping();
    const waiting = w.ping({ signal: ctl.signal });
    const last = w.capabilities();
    await sleep(50);
    const started = Date.now();
    ctl.abort();
    await failure(waiting, "ABORTED");
    assert.ok(Date.now() - started < 300, "rejected before the answer in front of it came");
    await first;
    await last;
    assert.deepEqual(
      events.filter((x) => x.name === "restart").map((x) => x.e),
      [{ reason: "aborted", delayMs: 0, resent: 1 }],
    );
  });

  it("backs off between restarts and is unavailable after too many exits in the window", async (t) => {
    const w = openWorker(t, { env: FAULT_ENV, maxExits: 3, restartWindowMs: 1500, backoffInitialMs: 60, backoffMaxMs: 1000 });
    const events = record(w);
    for (let k = 0; k < 3; k++) await failure(w.request("__test_crash"), "WORKER_EXITED");
    const unavailable = await failure(w.ping(), "UNAVAILABLE");
    assert.ok(unavailable.retryAfterMs > 0 && unavailable.retryAfterMs <= 1500, String(unavailable.retryAfterMs));
    // Each start after an exit waited its back-off: 60 ms, then 120 ms.
    const starts = events.filter((x) => x.name === "start").map((x) => x.at);
    const exits = events.filter((x) => x.name === "exit").map((x) => x.at);
    assert.equal(starts.length, 3);
    assert.ok(starts[1]! - exits[0]! >= 55, `${starts[1]! - exits[0]!} ms`);
    assert.ok(starts[2]! - exits[1]! >= 115, `${starts[2]! - exits[1]! } ms`);
    await sleep(unavailable.retryAfterMs + 50);
    assert.equal((await w.ping()).data.pong, true, "the window passed");
  });

  it("close() lets written requests finish, waits for status 0, and kills after the grace period", async (t) => {
    const w = openWorker(t);
    const events = record(w);
    const answered = [w.ping(), w.capabilities()];
    const closed = w.close();
    await failure(w.ping(), "CLOSED");
    await Promise.all(answered);
    assert.deepEqual(await closed, { exitCode: 0, signal: null, killed: false });
    assert.equal((events.find((x) => x.name === "exit")!.e as ExitEvent).reason, "close");

    const stuck = openWorker(t, { env: FAULT_ENV, closeGraceMs: 200 });
    await stuck.ping();
    const hang = stuck.request("__test_hang");
    assert.deepEqual(await stuck.close(), { exitCode: null, signal: "SIGKILL", killed: true });
    await failure(hang, "CLOSED");
  });

  it("does not keep an idle host alive, and the worker exits with the host", async () => {
    const host = `
      import { Worker } from ${JSON.stringify(pathToFileURL(join(__dirname, "..", "src", "index.js")).href)};
      const w = new Worker({ path: ${JSON.stringify(WORKER_PATH)} });
      await w.ping();
      console.log(w.pid);`;
    const run = spawnSync(process.execPath, ["--input-type=module", "-e", host], { encoding: "utf8", timeout: 10_000 });
    assert.equal(run.status, 0, run.stderr);
    const pid = Number(run.stdout.trim());
    for (let k = 0; k < 50 && alive(pid); k++) await sleep(20);
    assert.equal(alive(pid), false, "worker gone after its host");
  });
});

/** Running, not merely a zombie waiting for a reaper that may not come. */
function alive(pid: number): boolean {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}
