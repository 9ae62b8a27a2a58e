/** Above this many bytes a response line is parsed piece by piece as it arrives. */
export const STREAM_PARSE_BYTES = 4 * 1024 * 1024;

/** A parsed response line, or why it could not be parsed. */
export type ParsedLine = { ok: true; value: unknown } | { ok: false; error: string; preview: string };

/**
 * Cuts the worker's standard output into lines and parses each. The cost is
 * linear in the bytes received: only a newly arrived chunk is searched for
 * the line feed, and no byte is copied or scanned again per chunk. A line
 * that grows past `maxBytes` is dropped as soon as it does, never held whole.
 *
 * A short line is joined once and handed to JSON.parse. A long one (a large
 * snapshot is a single line of 100 MB and more) is never held as one string:
 * see ArrayCutter.
 */
export class LineSplitter {
  private pieces: Buffer[] = []; // the current line so far, while it is short
  private bytes = 0; // bytes of the current line so far
  private cutter: ArrayCutter | null = null; // the current line, once it is long
  private stopped = false;

  constructor(
    private readonly maxBytes: number,
    private readonly onLine: (line: ParsedLine) => void,
    private readonly onOverflow: (bytes: number) => void,
    private readonly streamFrom: number = STREAM_PARSE_BYTES,
  ) {}

  /** Bytes of a line that has begun to arrive and not yet ended. */
  get pendingBytes(): number {
    return this.bytes;
  }

  /** After stop() every further chunk is ignored (the worker is being replaced). */
  stop(): void {
    this.stopped = true;
    this.pieces = [];
    this.cutter = null;
  }

  push(chunk: Buffer): void {
    let start = 0;
    while (!this.stopped && start < chunk.length) {
      const nl = chunk.indexOf(10, start);
      const end = nl === -1 ? chunk.length : nl;
      this.bytes += end - start;
      if (this.bytes > this.maxBytes) {
        this.stop();
        this.onOverflow(this.bytes);
        return;
      }
      const piece = chunk.subarray(start, end);
      if (!this.cutter && this.bytes > this.streamFrom) {
        this.cutter = new ArrayCutter();
        for (const p of this.pieces) this.cutter.feed(p);
        this.pieces = [];
      }
      if (this.cutter) this.cutter.feed(piece);
      else if (nl === -1 || this.pieces.length > 0) this.pieces.push(piece);
      if (nl === -1) return;

      let line: ParsedLine;
      if (this.cutter) {
        line = this.cutter.finish();
        this.cutter = null;
      } else {
        // Most lines arrive whole in one chunk: decoded straight from it.
        const text = this.pieces.length === 0 ? chunk.toString("utf8", start, end) : Buffer.concat(this.pieces).toString("utf8");
        this.pieces = [];
        line = parseText(text);
      }
      this.bytes = 0;
      start = nl + 1;
      this.onLine(line);
    }
  }
}

function parseText(text: string): ParsedLine {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch (e) {
    return { ok: false, error: (e as Error).message, preview: text.slice(0, 200) };
  }
}

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const COMMA = 0x2c;
const OPEN_ARRAY = 0x5b;
const CLOSE_ARRAY = 0x5d;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;

/**
 * Parses one long JSON line as it streams in. Every array two levels down
 * (in a response: the members of `data`, such as a snapshot's `entries`) is
 * cut out of the text: each of its elements is parsed on its own as soon as
 * its last byte arrives, and the array is replaced by a marker in the
 * remaining "skeleton", which is parsed at the end. Peak memory is the parsed
 * result plus one element, instead of the result plus the whole line as text.
 */
class ArrayCutter {
  private depth = 0;
  private inString = false;
  private escaped = false;
  private skeleton: Buffer[] = []; // copied bytes outside the cut arrays
  private readonly cut: unknown[][] = []; // the cut arrays' elements, in the order met
  private current: unknown[] | null = null; // the array being cut
  private element: Buffer[] = []; // earlier pieces of the element being read
  private error: string | null = null;
  private preview = "";

  feed(piece: Buffer): void {
    if (this.preview.length < 200) this.preview += piece.toString("utf8", 0, 200 - this.preview.length);
    let from = 0; // start of the bytes not yet given to the skeleton or the element
    for (let i = 0; i < piece.length; i++) {
      if (this.inString) {
        i = this.skipString(piece, i) - 1;
        continue;
      }
      const b = piece[i]!;
      if (b === QUOTE) {
        this.inString = true;
      } else if (b === OPEN_ARRAY && this.depth === 2) {
        // The marker names the cut array by its number: "[k]".
        this.skeleton.push(Buffer.from(piece.subarray(from, i + 1)), Buffer.from(String(this.cut.length)));
        this.current = [];
        this.cut.push(this.current);
        this.depth = 3;
        from = i + 1;
      } else if (b === OPEN_ARRAY || b === OPEN_OBJECT) {
        this.depth++;
      } else if (b === CLOSE_ARRAY || b === CLOSE_OBJECT) {
        this.depth--;
        if (this.current && this.depth === 2) {
          this.endElement(piece.subarray(from, i));
          this.current = null;
          from = i;
        }
      } else if (b === COMMA && this.current && this.depth === 3) {
        this.endElement(piece.subarray(from, i));
        from = i + 1;
      }
    }
    const rest = piece.subarray(from);
    if (this.current) this.element.push(rest);
    else this.skeleton.push(Buffer.from(rest));
  }

  finish(): ParsedLine {
    if (this.error === null && (this.depth !== 0 || this.inString)) this.error = "the line ends inside a value";
    if (this.error !== null) return { ok: false, error: this.error, preview: this.preview };
    const skeleton = parseText(Buffer.concat(this.skeleton).toString("utf8"));
    if (!skeleton.ok) return { ok: false, error: skeleton.error, preview: this.preview };
    // Every array whose parent is two levels down is a marker.
    const top = skeleton.value as Record<string, unknown>;
    for (const key of Object.keys(top)) {
      const parent = top[key];
      if (parent === null || typeof parent !== "object") continue;
      const members = parent as Record<string, unknown>;
      for (const k of Object.keys(members)) {
        const marker = members[k];
        if (Array.isArray(marker)) members[k] = this.cut[marker[0] as number];
      }
    }
    return skeleton;
  }

  /**
   * Inside a string from `i`: returns where it ends (just past its closing
   * quote), or the piece's length when it goes on into the next piece. Jumps
   * from quote to quote; a quote is escaped when an odd run of backslashes
   * stands before it.
   */
  private skipString(piece: Buffer, i: number): number {
    if (this.escaped) {
      this.escaped = false;
      i++;
    }
    for (;;) {
      const q = piece.indexOf(QUOTE, i);
      const stop = q === -1 ? piece.length : q;
      let run = 0;
      while (stop - run - 1 >= i && piece[stop - run - 1] === BACKSLASH) run++;
      if (q === -1) {
        this.escaped = run % 2 === 1;
        return piece.length;
      }
      if (run % 2 === 0) {
        this.inString = false;
        return q + 1;
      }
      i = q + 1;
    }
  }

  private endElement(last: Buffer): void {
    const bytes = this.element.length === 0 ? last : Buffer.concat([...this.element, last]);
    this.element = [];
    const text = bytes.toString("utf8").trim();
    if (text.length === 0) return; // an empty array
    try {
      this.current!.push(JSON.parse(text));
    } catch (e) {
      this.error ??= (e as Error).message;
    }
  }
}
