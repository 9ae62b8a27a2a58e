import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { LineSplitter } from "../src/framing.js";

function split(chunks: Buffer[], maxBytes: number) {
  const lines: string[] = [];
  const overflows: number[] = [];
  const s = new LineSplitter(maxBytes, (l) => lines.push(l), (n) => overflows.push(n));
  for (const c of chunks) s.push(c);
  return { lines, overflows };
}

/** The stream cut into pieces of `size` bytes. */
function pieces(stream: Buffer, size: number): Buffer[] {
  const out: Buffer[] = [];
  for (let k = 0; k < stream.length; k += size) out.push(stream.subarray(k, k + size));
  return out;
}

describe("line framing", () => {
  it("gives the same lines however the stream is cut, multi-byte characters included", () => {
    const lines = ['{"a":"é€😀"}', "", "plain", "😀".repeat(40), '{"b":1}'];
    const stream = Buffer.from(lines.map((l) => l + "\n").join(""));
    for (let size = 1; size <= stream.length; size++) {
      assert.deepEqual(split(pieces(stream, size), 1000).lines, lines, `pieces of ${size} bytes`);
    }
  });

  it("drops a line longer than the limit as soon as it passes it, and everything after", () => {
    const cases: Array<[string, string, number, string[], number]> = [
      // name, stream, limit, lines, overflow reports
      ["at the limit", "0123456789\nok\n", 10, ["0123456789", "ok"], 0],
      ["one byte over", "ok\n01234567890\nlater\n", 10, ["ok"], 1],
      ["over without an end", "x".repeat(50), 10, [], 1],
    ];
    for (const [name, stream, limit, lines, overflows] of cases) {
      for (const size of [1, 3, 64]) {
        const got = split(pieces(Buffer.from(stream), size), limit);
        assert.deepEqual(got.lines, lines, `${name}, pieces of ${size}`);
        assert.equal(got.overflows.length, overflows, `${name}, pieces of ${size}`);
        // Reported before a line much longer than the limit was read: at most one piece past it.
        if (overflows) assert.ok(got.overflows[0]! <= limit + size, `${name}: reported at ${got.overflows[0]} bytes`);
      }
    }
  });
});
