import { StringDecoder } from "node:string_decoder";

/**
 * Cuts the worker's standard output into lines. The cost is linear in the
 * bytes received: only a newly arrived chunk is searched for the line feed,
 * each piece of a line is decoded once as it arrives, and the pieces are
 * joined once when the line ends, so a 120 MB line is never re-scanned or
 * re-copied per chunk. A line that grows past `maxBytes` is dropped as soon
 * as it does, never held whole.
 */
export class LineSplitter {
  private parts: string[] = []; // decoded pieces of the current line
  private bytes = 0; // bytes of the current line so far
  private readonly decoder = new StringDecoder("utf8");
  private stopped = false;

  constructor(
    private readonly maxBytes: number,
    private readonly onLine: (line: string) => void,
    private readonly onOverflow: (bytes: number) => void,
  ) {}

  /** After stop() every further chunk is ignored (the worker is being replaced). */
  stop(): void {
    this.stopped = true;
    this.parts = [];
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
      if (nl === -1) {
        const piece = this.decoder.write(chunk.subarray(start));
        if (piece.length > 0) this.parts.push(piece);
        return;
      }
      let line: string;
      if (this.parts.length === 0 && this.bytes === end - start) {
        // The whole line is in this chunk: decode it straight from the chunk.
        line = chunk.toString("utf8", start, end);
      } else {
        const piece = this.decoder.write(chunk.subarray(start, end)) + this.decoder.end();
        if (piece.length > 0) this.parts.push(piece);
        line = this.parts.length === 1 ? this.parts[0]! : this.parts.join("");
        this.parts = [];
      }
      this.bytes = 0;
      start = nl + 1;
      this.onLine(line);
    }
  }
}
