import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { diffSnapshots, type SnapshotDiff } from "../src/index.js";
import { WORKER_PATH, openWorker, script, tempDir, writeTree } from "./helpers.js";

function paths(diff: SnapshotDiff) {
  return {
    added: diff.added.map((e) => e.path),
    removed: diff.removed.map((e) => e.path),
    contentChanged: diff.contentChanged.map((e) => e.path),
    metadataChanged: diff.metadataChanged.map((e) => `${e.path} ${e.fields.join(",")}`),
    unknown: diff.unknown.map((e) => e.path),
  };
}

/**
 * A worker without root's privileges, so that a directory without read
 * permission cannot be listed; the reason when they cannot be dropped.
 */
function unprivilegedWorkerPath(dir: string): string | { skip: string } {
  if (process.getuid?.() !== 0) return WORKER_PATH;
  // A copy the unprivileged user can run wherever the checkout lives.
  const binary = join(dir, "qorvane-native");
  copyFileSync(WORKER_PATH, binary);
  chmodSync(binary, 0o755);
  const wrapper = script(dir, "as-nobody", `exec setpriv --reuid=65534 --regid=65534 --clear-groups "${binary}"`);
  const probe = spawnSync(wrapper, [], { input: "", encoding: "utf8" });
  if (probe.status !== 0) return { skip: `cannot drop root's privileges with setpriv: ${probe.stderr || probe.error}` };
  return wrapper;
}

describe("diffSnapshots", () => {
  it("reports what changed between two snapshots of a real tree", async (t) => {
    const dir = tempDir(t);
    const worker = unprivilegedWorkerPath(dir);
    const root = join(dir, "tree");
    writeTree(root, {
      "keep.txt": "kept\n",
      "gone.txt": "removed later\n",
      "same-size.txt": "aaaa\n",
      "mode.txt": "chmod later\n",
      "locked/inner.txt": "listed only before\n",
      "sub/deep/file.txt": "unchanged\n",
    });
    utimesSync(join(root, "same-size.txt"), 1_600_000_000, 1_600_000_000);
    const w = openWorker(t, typeof worker === "string" ? { path: worker } : {});
    const before = (await w.snapshot({ root })).data;
    assert.deepEqual(before.errors, []);

    writeFileSync(join(root, "new.txt"), "added\n");
    rmSync(join(root, "gone.txt"));
    // Same size, modification time put back: only the digest (and the
    // status-change time, which no one can set) tells.
    writeFileSync(join(root, "same-size.txt"), "bbbb\n");
    utimesSync(join(root, "same-size.txt"), 1_600_000_000, 1_600_000_000);
    chmodSync(join(root, "mode.txt"), 0o444);

    const expected = {
      added: ["new.txt"],
      removed: ["gone.txt"],
      contentChanged: ["same-size.txt"],
      metadataChanged: ["./ mtimeNs,ctimeNs", "mode.txt mode,ctimeNs", "same-size.txt ctimeNs"],
      unknown: [] as string[],
    };
    assert.deepEqual(paths(diffSnapshots(before, (await w.snapshot({ root })).data)), expected);

    if (typeof worker !== "string") {
      t.diagnostic(`unreadable directory not checked: ${worker.skip}`);
      return;
    }
    chmodSync(join(root, "locked"), 0o000);
    const after = (await w.snapshot({ root })).data;
    assert.equal(after.errors.length, 1);
    assert.match(after.errors[0]!, /\/tree\/locked: Permission denied \(os error 13\)$/);
    // The directory and what it held are unknown, never removed or changed.
    assert.deepEqual(paths(diffSnapshots(before, after)), { ...expected, unknown: ["locked/", "locked/inner.txt"] });
  });

  it("does not call paths removed or added where the record limit cut a walk short", async (t) => {
    const root = tempDir(t);
    writeTree(root, { "a/1": "1", "a/2": "2", "b/3": "3", "c/4": "4" });
    const w = openWorker(t);
    const full = (await w.snapshot({ root })).data;
    const cut = (await w.snapshot({ root, max_entries: 4 })).data;
    assert.deepEqual(cut.errors, ["batas 4 entri tercapai"]);
    const missing = full.entries.map((e) => e.path).filter((p) => !cut.entries.some((e) => e.path === p));
    assert.ok(missing.length > 0);
    for (const [name, diff, side] of [
      ["cut after", diffSnapshots(full, cut), "before"],
      ["cut before", diffSnapshots(cut, full), "after"],
    ] as const) {
      const d = paths(diff);
      assert.deepEqual([d.added, d.removed], [[], []], name);
      assert.deepEqual(d.unknown, missing, name);
      assert.ok(diff.unknown.every((u) => u[side] !== undefined), name);
    }
  });

  it("lists paths in the worker's byte order", async (t) => {
    const root = tempDir(t);
    const w = openWorker(t);
    const before = (await w.snapshot({ root })).data;
    // U+E000 is EE 80 80 in UTF-8, before U+1F600 (F0 9F 98 80); UTF-16 order is the reverse.
    writeTree(root, { "\u{1F600}": "", "\u{E000}": "", z: "" });
    const diff = diffSnapshots(before, (await w.snapshot({ root })).data);
    assert.deepEqual(diff.added.map((e) => e.path), ["z", "\u{E000}", "\u{1F600}"]);
  });
});
