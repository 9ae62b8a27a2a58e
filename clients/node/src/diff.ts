import type { SnapshotEntry, SnapshotResult } from "./types.js";

export type MetadataField = "kind" | "mode" | "size" | "uid" | "gid" | "mtimeNs" | "ctimeNs" | "target";

const METADATA_FIELDS: readonly MetadataField[] = ["kind", "mode", "size", "uid", "gid", "mtimeNs", "ctimeNs", "target"];

export interface ChangedEntry {
  path: string;
  before: SnapshotEntry;
  after: SnapshotEntry;
  /** The metadata fields that differ (empty when only the digest does). */
  fields: MetadataField[];
}

export interface UnknownEntry {
  path: string;
  /** Absent when the path is not in the first snapshot. */
  before?: SnapshotEntry;
  /** Absent when the path is not in the second snapshot. */
  after?: SnapshotEntry;
}

/** Every list is in path order (ascending byte order, as the worker sorts). */
export interface SnapshotDiff {
  added: SnapshotEntry[];
  removed: SnapshotEntry[];
  /** Both have a digest and the digests differ. */
  contentChanged: ChangedEntry[];
  /** Kind, mode, size, owner, times or link target differ. An entry can be in both changed lists. */
  metadataChanged: ChangedEntry[];
  /**
   * Differences that a snapshot's `errors` make untrustworthy: the path lies
   * under one that could not be read, listed or hashed, or the record limit
   * cut the walk short. Such a path is never reported as added, removed or
   * changed.
   */
  unknown: UnknownEntry[];
}

/**
 * Compares two snapshots of the same root. A directory's path ends in "/",
 * so a file that became a directory shows as one removed and one added entry.
 */
export function diffSnapshots(before: SnapshotResult, after: SnapshotResult): SnapshotDiff {
  const a = sortedEntries(before.entries);
  const b = sortedEntries(after.entries);
  const doubt = new Doubt(before, after, a, b);
  const diff: SnapshotDiff = { added: [], removed: [], contentChanged: [], metadataChanged: [], unknown: [] };
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    const order = i >= a.length ? 1 : j >= b.length ? -1 : comparePaths(a[i]!.path, b[j]!.path);
    if (order < 0) {
      const e = a[i++]!;
      if (doubt.covers(e.path) || doubt.afterCut) diff.unknown.push({ path: e.path, before: e });
      else diff.removed.push(e);
    } else if (order > 0) {
      const e = b[j++]!;
      if (doubt.covers(e.path) || doubt.beforeCut) diff.unknown.push({ path: e.path, after: e });
      else diff.added.push(e);
    } else {
      const x = a[i++]!;
      const y = b[j++]!;
      const fields = METADATA_FIELDS.filter((f) => x[f] !== y[f]);
      const content = x.kind === "file" && y.kind === "file" && x.sha256 !== y.sha256;
      if (!content && fields.length === 0) continue;
      if (doubt.covers(x.path)) {
        diff.unknown.push({ path: x.path, before: x, after: y });
        continue;
      }
      const change = { path: x.path, before: x, after: y, fields };
      // A digest missing on one side (integrity mode, a failed hash) says
      // nothing about the content.
      if (content && x.sha256 !== undefined && y.sha256 !== undefined) diff.contentChanged.push(change);
      else if (content && fields.length === 0) diff.unknown.push({ path: x.path, before: x, after: y });
      if (fields.length > 0) diff.metadataChanged.push(change);
    }
  }
  return diff;
}

/** The places where a snapshot's errors say its listing cannot be trusted. */
class Doubt {
  /** Root-relative paths (no trailing "/") below which nothing is certain; "" is the whole tree. */
  private readonly places = new Set<string>();
  /** The record limit stopped the walk: a path missing from that snapshot may still exist. */
  readonly beforeCut: boolean;
  readonly afterCut: boolean;

  constructor(before: SnapshotResult, after: SnapshotResult, a: SnapshotEntry[], b: SnapshotEntry[]) {
    const known = new Set<string>();
    for (const e of a) known.add(stripSlash(e.path));
    for (const e of b) known.add(stripSlash(e.path));
    this.beforeCut = before.errors.some(isLimitError);
    this.afterCut = after.errors.some(isLimitError);
    for (const item of [...before.errors, ...after.errors]) {
      if (isLimitError(item)) continue;
      const at = item.lastIndexOf(": ");
      const where = at < 0 ? item : item.slice(0, at);
      if (where === ".") {
        this.places.add("");
      } else if (where.startsWith("/")) {
        // An absolute path (a directory that could not be listed, a link that
        // could not be read). The result does not carry the resolved root, so
        // every entry the path ends with counts; with none, the root itself.
        let found = false;
        for (let k = where.indexOf("/"); k >= 0; k = where.indexOf("/", k + 1)) {
          const rel = where.slice(k + 1);
          if (rel.length > 0 && known.has(rel)) {
            this.places.add(rel);
            found = true;
          }
        }
        if (!found) this.places.add("");
      } else {
        this.places.add(where);
      }
    }
  }

  covers(path: string): boolean {
    if (this.places.size === 0) return false;
    if (this.places.has("")) return true;
    const p = stripSlash(path);
    for (let k = p.indexOf("/"); k >= 0; k = p.indexOf("/", k + 1)) {
      if (this.places.has(p.slice(0, k))) return true;
    }
    return this.places.has(p);
  }
}

function isLimitError(item: string): boolean {
  return /^batas \d+ entri tercapai$/.test(item);
}

function stripSlash(path: string): string {
  return path.endsWith("/") ? path.slice(0, -1) : path;
}

function sortedEntries(entries: SnapshotEntry[]): SnapshotEntry[] {
  for (let k = 1; k < entries.length; k++) {
    if (comparePaths(entries[k - 1]!.path, entries[k]!.path) > 0) {
      return [...entries].sort((x, y) => comparePaths(x.path, y.path));
    }
  }
  return entries;
}

/**
 * Orders paths as the worker does, by their UTF-8 bytes, which is code point
 * order. Plain string comparison orders by UTF-16 units and would put a
 * character above U+FFFF before U+E000..U+FFFF.
 */
export function comparePaths(x: string, y: string): number {
  if (x === y) return 0;
  const n = Math.min(x.length, y.length);
  for (let k = 0; k < n; k++) {
    const c = x.charCodeAt(k);
    const d = y.charCodeAt(k);
    if (c !== d) return unitRank(c) - unitRank(d);
  }
  return x.length - y.length;
}

function unitRank(unit: number): number {
  return unit >= 0xd800 && unit <= 0xdfff ? unit + 0x10000 : unit;
}
