import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { LineSplitter, type ParsedLine } from "../src/framing.js";

function split(chunks: Buffer[], maxBytes: number, streamFrom?: number) {
  const lines: ParsedLine[] = [];
  const overflows: number[] = [];
  const s = new LineSplitter(maxBytes, (l) => lines.push(l), (n) => overflows.push(n), streamFrom);
  for (const c of chunks) s.push(c);
  return { lines, overflows };
}

/** The stream cut into pieces of `size` bytes. */
function pieces(stream: Buffer, size: number): Buffer[] {
  const out: Buffer[] = [];
  for (let k = 0; k < stream.length; k += size) out.push(stream.subarray(k, k + size));
  return out;
}

// Lines with what could confuse a scanner: escaped quotes and backslashes,
// brackets and commas inside strings, nested and empty arrays, arrays in
// `id`, and characters of two to four bytes.
const LINES = [
  '{"id":1,"ok":true,"data":{"pong":true,"protocolVersion":1},"metrics":{"durationMs":0}}',
  '{"id":2,"ok":true,"data":{"a":[],"b":["x\\\\\\"],[y",{"k":[1,[2,{}]],"s":"}{\\\\"},"é€😀",-1.5e3,null],"c":{"d":[3]},"n":"]"}}',
  '{"id":[1,[2,3]],"ok":false,"error":{"code":"X","message":"a, [b]"},"metrics":{}}',
  '{"id":3,"ok":true,"data":{"entries":[{"path":"😀/\\u00e9","size":1},{"path":"a,b","size":2}],"errors":["x: y"]}}',
  "[]",
];

describe("line framing", () => {
  it("parses the same lines however the stream is cut, whole or piece by piece", () => {
    const stream = Buffer.from(LINES.map((l) => l + "\n").join(""));
    const expected = LINES.map((l) => ({ ok: true, value: JSON.parse(l) }));
    for (const streamFrom of [undefined, 0, 40]) {
      for (let size = 1; size <= stream.length; size++) {
        assert.deepEqual(split(pieces(stream, size), 10_000, streamFrom).lines, expected, `from ${streamFrom}, pieces of ${size}`);
      }
    }
  });

  it("reports a line that is not JSON, whole or piece by piece", () => {
    for (const streamFrom of [undefined, 0]) {
      for (const bad of ["hello", '{"id":1,"data":{"a":[1,}]}}', '{"id":1,"data":{"a":["open]}}']) {
        const [line] = split([Buffer.from(`${bad}\n`)], 1000, streamFrom).lines;
        assert.equal(line!.ok, false, `${bad}, from ${streamFrom}`);
        assert.equal(line!.ok === false && line!.preview, bad);
      }
    }
  });

  it("drops a line longer than the limit as soon as it passes it, and everything after", () => {
    const cases: Array<[string, string, number, unknown[], number]> = [
      // name, stream, limit, values, overflow reports
      ["at the limit", '"01234567"\n[1]\n', 10, ["01234567", [1]], 0],
      ["one byte over", '[1]\n"012345678"\n[2]\n', 10, [[1]], 1],
      ["over without an end", "x".repeat(50), 10, [], 1],
    ];
    for (const [name, stream, limit, values, overflows] of cases) {
      for (const size of [1, 3, 64]) {
        const got = split(pieces(Buffer.from(stream), size), limit);
        assert.deepEqual(got.lines.map((l) => l.ok && l.value), values, `${name}, pieces of ${size}`);
        assert.equal(got.overflows.length, overflows, `${name}, pieces of ${size}`);
        // Reported before a line much longer than the limit was read: at most one piece past it.
        if (overflows) assert.ok(got.overflows[0]! <= limit + size, `${name}: reported at ${got.overflows[0]} bytes`);
      }
    }
  });
});
