// The worker's request arguments and result documents, as they travel on the
// wire: argument keys as the worker reads them, result keys as it writes them.

/** Counters every response carries, failures included. */
export interface Metrics {
  /** Time the worker spent on the request, whole milliseconds. */
  durationMs: number;
  /** What the command examined (0 for ping, capabilities and every failure). */
  filesScanned: number;
  bytesScanned: number;
}

/** A successful answer: the command's result document and its counters. */
export interface Reply<T> {
  data: T;
  metrics: Metrics;
}

/**
 * Set on a result the worker cut short (a worker whose `version` lists the
 * extensions): "deadline" when the request's `timeoutMs` passed, "cancelled"
 * when it was cancelled. `complete` is then false and the result holds what
 * was found until then.
 */
export type Interrupted = "deadline" | "cancelled";

/** The answer of `version` (workers that have it; older ones answer UNKNOWN_COMMAND). */
export interface VersionResult {
  version: string;
  protocolVersion: number;
  /** The protocol extensions it understands, such as "timeoutMs" and "cancel". */
  extensions: string[];
}

export interface PingResult {
  pong: true;
  protocolVersion: number;
}

export interface Capabilities {
  commands: string[];
  glob: {
    gitignore: boolean;
    maxFiles: number;
    maxMatches: number;
    symlinkPolicy: string;
  };
  protocolVersion: number;
  search: {
    gitignore: boolean;
    includeGlob: boolean;
    literal: boolean;
    regex: boolean;
    symlinkPolicy: string;
  };
  snapshot: {
    modes: string[];
    sha256: boolean;
    symlinkPolicy: string;
  };
}

export interface GlobArgs {
  /** Workspace root, absolute or relative to the worker's current directory. */
  root: string;
  /** Scope relative to the root, a directory or a file. Default ".". */
  path?: string;
  /** Glob matched against each file's root-relative path. Default "**\/*". */
  pattern?: string;
}

export interface GlobResult {
  /** False when a directory could not be read or the 4000-file limit stopped the walk. */
  complete: boolean;
  /** Root-relative paths in walk order, at most 200. */
  matches: string[];
  /** True when more than 200 files matched. */
  truncated: boolean;
  interrupted?: Interrupted;
}

export interface SearchArgs {
  root: string;
  /** Default ".". */
  path?: string;
  /** A regular expression; never escaped or trimmed. */
  pattern: string;
  /** Default true. */
  case_sensitive?: boolean;
  /** A glob a file's root-relative path must match; null or absent: no filter. */
  include?: string | null;
}

export interface SearchMatch {
  /** 1-based line number. */
  line: number;
  path: string;
  /** The line trimmed of Unicode white space, at most 240 characters. */
  text: string;
}

export interface SearchResult {
  complete: boolean;
  /** At most 80 records, files in walk order, lines ascending. */
  matches: SearchMatch[];
  interrupted?: Interrupted;
}

export type SnapshotMode = "evidence" | "integrity";

export interface SnapshotArgs {
  root: string;
  /** Default "evidence". */
  mode?: SnapshotMode;
  /** 1..500000, default 50000. */
  max_entries?: number;
}

export type EntryKind = "dir" | "file" | "link" | "other";

export interface SnapshotEntry {
  /** Status-change time, nanoseconds since the epoch, as a signed decimal string. */
  ctimeNs: string;
  gid: number;
  uid: number;
  kind: EntryKind;
  /** Type and permission bits. */
  mode: number;
  mtimeNs: string;
  /** Root-relative, "/" separated, "./" for the root, a trailing "/" on directories. */
  path: string;
  /** Evidence mode, files only; absent when the digest could not be computed. */
  sha256?: string;
  size: number;
  /** Links only: the target text as stored. */
  target?: string;
}

export interface SnapshotResult {
  cache: { hits: number; misses: number };
  /** True exactly when `errors` is empty. */
  complete: boolean;
  /** Sorted by path in ascending byte order. */
  entries: SnapshotEntry[];
  errors: string[];
  maxEntries: number;
  mode: string;
  interrupted?: Interrupted;
}

/** The public commands, with the default deadline of each. */
export type CommandName = "ping" | "capabilities" | "version" | "glob" | "search" | "snapshot";
