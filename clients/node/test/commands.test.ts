import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { dirname, join } from "node:path";
import { describe, it } from "node:test";
import {
  QorvaneError,
  Worker,
  type Capabilities,
  type GlobResult,
  type Reply,
  type SearchResult,
  type SnapshotResult,
} from "../src/index.js";
import { WORKER_PATH, openWorker, script, tempDir, writeTree } from "./helpers.js";

const TREE = {
  "a/one.txt": "hello\nworld\n",
  "a/two.md": "# Hello World\n",
  "b/three.txt": "nothing here\n",
};

describe("commands", () => {
  it("round-trips every command with its typed result and metrics", async (t) => {
    const root = tempDir(t);
    writeTree(root, TREE);
    const w = openWorker(t);

    const ping = await w.ping();
    assert.deepEqual(ping, { data: { pong: true, protocolVersion: 1 }, metrics: { durationMs: 0, filesScanned: 0, bytesScanned: 0 } });

    const caps: Reply<Capabilities> = await w.capabilities();
    assert.deepEqual(caps.data.commands, ["ping", "capabilities", "glob", "search", "snapshot"]);
    assert.equal(caps.data.glob.maxFiles, 4000);
    assert.deepEqual(caps.data.snapshot.modes, ["evidence", "integrity"]);
    assert.deepEqual(w.startCapabilities, caps.data);

    const glob: Reply<GlobResult> = await w.glob({ root, pattern: "**/*.txt" });
    assert.deepEqual(glob.data, { complete: true, matches: ["a/one.txt", "b/three.txt"], truncated: false });
    assert.equal(glob.metrics.filesScanned, 3);
    assert.deepEqual((await w.glob({ root, path: "a" })).data.matches, ["a/one.txt", "a/two.md"]);

    const search: Reply<SearchResult> = await w.search({ root, pattern: "wor" });
    assert.deepEqual(search.data, { complete: true, matches: [{ line: 2, path: "a/one.txt", text: "world" }] });
    assert.equal(search.metrics.filesScanned, 3);
    assert.equal(search.metrics.bytesScanned, 12 + 14 + 13);
    const folded = await w.search({ root, pattern: "hello", case_sensitive: false, include: "**/*.md" });
    assert.deepEqual(folded.data.matches, [{ line: 1, path: "a/two.md", text: "# Hello World" }]);

    const snap: Reply<SnapshotResult> = await w.snapshot({ root });
    assert.equal(snap.data.mode, "evidence");
    assert.equal(snap.data.maxEntries, 50000);
    assert.deepEqual(snap.data.cache, { hits: 0, misses: 3 });
    assert.deepEqual(
      snap.data.entries.map((e) => [e.path, e.kind]),
      [["./", "dir"], ["a/", "dir"], ["a/one.txt", "file"], ["a/two.md", "file"], ["b/", "dir"], ["b/three.txt", "file"]],
    );
    const one = snap.data.entries.find((e) => e.path === "a/one.txt")!;
    assert.equal(one.sha256, createHash("sha256").update(TREE["a/one.txt"]).digest("hex"));
    assert.equal(one.size, 12);
    assert.equal(typeof one.mtimeNs, "string");
    assert.equal(snap.metrics.filesScanned, 6);
    // The digest cache lives as long as the worker.
    assert.deepEqual((await w.snapshot({ root })).data.cache, { hits: 3, misses: 0 });
    const integrity = await w.snapshot({ root, mode: "integrity", max_entries: 3 });
    assert.equal(integrity.data.entries.length, 3);
    assert.equal(integrity.data.complete, false);
    assert.ok(integrity.data.entries.every((e) => e.sha256 === undefined));
  });

  it("rejects a failed command with the worker's code, message and metrics", async (t) => {
    const root = tempDir(t);
    writeTree(root, TREE);
    const w = openWorker(t);
    const cases: Array<[string, () => Promise<unknown>, string, RegExp]> = [
      ["glob root", () => w.glob({ root: join(root, "missing") }), "GLOB_FAILED", /^root tidak dapat dibuka: No such file or directory \(os error 2\)$/],
      ["search pattern", () => w.search({ root, pattern: "" }), "SEARCH_FAILED", /^pattern kosong$/],
      ["search regex", () => w.search({ root, pattern: "(?=x)" }), "SEARCH_FAILED", /^regex tidak valid: regex parse error:/],
      ["snapshot mode", () => w.snapshot({ root, mode: "fast" as "evidence" }), "SNAPSHOT_FAILED", /^mode snapshot tidak dikenal: fast$/],
      ["args shape", () => w.request("glob", { root: 5 }), "INVALID_ARGS", /^invalid type: integer `5`, expected a string$/],
      ["command", () => w.request("Ping"), "UNKNOWN_COMMAND", /^command tidak dikenal: Ping$/],
      // Answered with id null; still paired by order.
      ["request size", () => w.request("ping", "x".repeat(1_048_577)), "REQUEST_TOO_LARGE", /^request melebihi 1 MiB$/],
    ];
    for (const [name, call, code, message] of cases) {
      const err = await call().then(
        () => assert.fail(`${name}: resolved`),
        (e: unknown) => e,
      );
      assert.ok(err instanceof QorvaneError, name);
      assert.equal(err.code, code, name);
      assert.match(err.message, message, name);
      assert.deepEqual(err.metrics && { ...err.metrics, durationMs: 0 }, { durationMs: 0, filesScanned: 0, bytesScanned: 0 }, name);
    }
    const pid = w.pid;
    assert.deepEqual((await w.ping()).data, { pong: true, protocolVersion: 1 });
    assert.equal(w.pid, pid, "failures do not replace the worker");
  });

  it("answers a burst of concurrent requests in order", async (t) => {
    const root = tempDir(t);
    writeTree(root, TREE);
    const w = openWorker(t);
    const kinds = [
      () => w.glob({ root, pattern: "a/*" }).then((r) => r.data.matches.join(",")),
      () => w.glob({ root, pattern: "b/*" }).then((r) => r.data.matches.join(",")),
      () => w.search({ root, pattern: "here" }).then((r) => r.data.matches.map((m) => m.path).join(",")),
      () => w.ping().then((r) => String(r.data.pong)),
      () => w.request("nope").catch((e: QorvaneError) => e.message),
    ];
    const expected = ["a/one.txt,a/two.md", "b/three.txt", "b/three.txt", "true", "command tidak dikenal: nope"];
    const order = Array.from({ length: 400 }, (_, k) => (k * 7 + (k >> 3)) % kinds.length);
    const results = await Promise.all(order.map((k) => kinds[k]!()));
    assert.deepEqual(results, order.map((k) => expected[k]));
  });

  it("finds the binary by option, by QORVANE_NATIVE_PATH and on PATH", async (t) => {
    const saved = process.env["QORVANE_NATIVE_PATH"];
    t.after(() => {
      if (saved === undefined) delete process.env["QORVANE_NATIVE_PATH"];
      else process.env["QORVANE_NATIVE_PATH"] = saved;
    });
    const { QORVANE_NATIVE_PATH: _, ...envWithout } = process.env;
    const cases: Array<[string, () => Worker]> = [
      ["option", () => new Worker({ path: WORKER_PATH, env: envWithout })],
      ["variable", () => ((process.env["QORVANE_NATIVE_PATH"] = WORKER_PATH), new Worker({ env: envWithout }))],
      [
        "PATH",
        () => (
          delete process.env["QORVANE_NATIVE_PATH"], new Worker({ env: { ...envWithout, PATH: `${dirname(WORKER_PATH)}:/usr/bin:/bin` } })
        ),
      ],
    ];
    for (const [name, make] of cases) {
      const w = make();
      assert.equal((await w.ping()).data.pong, true, name);
      assert.equal((await w.close()).exitCode, 0, name);
    }
  });

  it("refuses a worker that speaks another protocol version or answers out of turn", async (t) => {
    const dir = tempDir(t);
    const metrics = `"metrics":{"durationMs":0,"filesScanned":0,"bytesScanned":0}`;
    // Stand-ins: each answers the start-up check (echoing its id) with
    // `version`, the `version` request as a worker without it does, then the
    // next line with `next`.
    const echoId = `read line; id=$(printf '%s' "$line" | sed 's/.*"id":\\([0-9]*\\).*/\\1/')`;
    const standIn = (name: string, version: number, next: string) =>
      script(
        dir,
        name,
        [
          echoId,
          `printf '{"id":%s,"ok":true,"data":{"protocolVersion":${version}},${metrics}}\\n' "$id"`,
          echoId,
          `printf '{"id":%s,"ok":false,"error":{"code":"UNKNOWN_COMMAND","message":"command tidak dikenal: version"},${metrics}}\\n' "$id"`,
          "read line",
          `printf '%s\\n' '${next}'`,
          "cat >/dev/null",
        ].join("\n"),
      );
    const cases: Array<[string, string, string, RegExp]> = [
      [standIn("v2", 2, ""), "ping", "PROTOCOL_MISMATCH", /speaks protocol version 2; this client knows 1$/],
      [standIn("wrong-id", 1, `{"id":999,"ok":true,"data":{},${metrics}}`), "ping", "PROTOCOL_ERROR", /^response does not answer request \d+: \{"id":999/],
      [standIn("not-json", 1, "hello"), "ping", "PROTOCOL_ERROR", /^the worker wrote a line that is not JSON: hello$/],
    ];
    for (const [path, command, code, message] of cases) {
      const w = new Worker({ path });
      t.after(() => w.close());
      await assert.rejects(w.request(command), (e: QorvaneError) => {
        assert.equal(e.code, code, path);
        assert.match(e.message, message, path);
        return true;
      });
    }
  });
});
