import { spawn, type ChildProcess } from "node:child_process";
import { EventEmitter } from "node:events";
import { constants as bufferConstants } from "node:buffer";
import { performance } from "node:perf_hooks";
import { ClientCodes, QorvaneError, WorkerCodes, type ErrorCode, type ErrorDetails } from "./errors.js";
import { Fifo } from "./fifo.js";
import { LineSplitter, type ParsedLine } from "./framing.js";
import { locateWorker } from "./locate.js";
import { CLIENT_VERSION } from "./version.js";
import type {
  Capabilities,
  CommandName,
  GlobArgs,
  GlobResult,
  Metrics,
  PingResult,
  Reply,
  SearchArgs,
  SearchResult,
  SnapshotArgs,
  SnapshotResult,
  VersionResult,
} from "./types.js";

/** Protocol versions this client speaks. */
export const KNOWN_PROTOCOL_VERSIONS: readonly number[] = [1];

/**
 * Default deadline of each command, in milliseconds. A deadline runs while
 * the worker is working on the request (from when it becomes the oldest
 * unanswered request of the worker), not while it waits behind others; while
 * the request waits for a worker to start, it bounds that wait too.
 */
export const DEFAULT_TIMEOUTS: Readonly<Record<CommandName, number>> = {
  ping: 10_000,
  capabilities: 10_000,
  version: 10_000,
  glob: 30_000,
  search: 60_000,
  snapshot: 600_000,
};

/** Deadline of commands without a default of their own (see `request`). */
export const DEFAULT_OTHER_TIMEOUT = 60_000;

/** The spelling of "no deadline" for `timeoutMs` and `timeouts`. */
export const NO_DEADLINE = Infinity;

/** The longest deadline: what a Node.js timer and the worker's `timeoutMs` can hold. */
export const MAX_TIMEOUT_MS = 2_147_483_647;

/** Large enough for a 500,000-entry snapshot (about 120 MB of JSON on a typical tree). */
export const DEFAULT_MAX_RESPONSE_BYTES = 256 * 1024 * 1024;

/** How long the client waits past a deadline it sent to the worker, or after a cancel, before it kills the worker. */
export const DEFAULT_DEADLINE_GRACE_MS = 2_000;

const STDERR_KEEP_BYTES = 4096;

/** A deadline that passes while an answer is still streaming in waits this much longer for each new piece. */
const STREAMING_GRACE_MS = 1_000;

/** The commands that take `timeoutMs` in their arguments when the worker has that extension. */
const DEADLINE_COMMANDS: ReadonlySet<string> = new Set(["glob", "search", "snapshot"]);

export interface WorkerOptions {
  /** The binary. Default: $QORVANE_NATIVE_PATH, else the platform package, else `qorvane-native` on PATH. */
  path?: string;
  /**
   * The whole command line instead of a binary, for a worker behind a
   * wrapper: `["ssh", "host", "qorvane-native"]`,
   * `["docker", "exec", "-i", "box", "qorvane-native"]`. Not with `path`.
   */
  command?: readonly string[];
  /** The worker's current directory (relative roots resolve against it). */
  cwd?: string;
  /** The worker's whole environment. Default: this process's environment. */
  env?: NodeJS.ProcessEnv;
  /** Per-command deadlines in ms (1..MAX_TIMEOUT_MS, or NO_DEADLINE), over DEFAULT_TIMEOUTS. */
  timeouts?: Partial<Record<CommandName, number>>;
  /** A response line longer than this kills the worker. Default DEFAULT_MAX_RESPONSE_BYTES. */
  maxResponseBytes?: number;
  /** This many unexpected exits or protocol failures inside `restartWindowMs` make the client unavailable. Default 5. */
  maxExits?: number;
  /** Default 60,000 ms. */
  restartWindowMs?: number;
  /** Wait before the first restart after an unexpected exit; doubles with every further exit in the window. Default 100 ms. */
  backoffInitialMs?: number;
  /** Default 5,000 ms. */
  backoffMaxMs?: number;
  /** How long close() waits for the worker to exit before killing it. Default 5,000 ms. */
  closeGraceMs?: number;
  /** With a worker that has the extensions: how long past a deadline it was sent, or after a cancel, it may take to answer. Default DEFAULT_DEADLINE_GRACE_MS. */
  deadlineGraceMs?: number;
}

export interface RequestOptions {
  /** Overrides the command's deadline, in ms: 1..MAX_TIMEOUT_MS, or NO_DEADLINE. */
  timeoutMs?: number;
  /** Cancels the request: dropped if not yet written, else cancelled in the worker (or the worker replaced, if it cannot cancel). */
  signal?: AbortSignal;
}

export interface StartEvent {
  pid: number;
}

export interface ExitEvent {
  pid: number;
  exitCode: number | null;
  signal: NodeJS.Signals | null;
  /** Why it ended: "close" (close() or the host ended it), "replaced" (the client killed it: timeout, abort, oversized or unusable response), "unexpected". */
  reason: "close" | "replaced" | "unexpected";
  /** The tail of its standard error. */
  stderr: string;
}

export interface RestartEvent {
  /** What ended the previous worker. */
  reason: "timeout" | "aborted" | "oversized" | "protocol" | "exit";
  /** How long the new worker waits to start (back-off). */
  delayMs: number;
  /** Requests written to the old worker that are sent again to the new one. */
  resent: number;
}

export interface WarningEvent {
  /** "VERSION_MISMATCH": the worker's version is not this client's. */
  code: "VERSION_MISMATCH";
  message: string;
  workerVersion: string;
  clientVersion: string;
}

/** The events of a Worker and what each passes to its listeners. */
export interface WorkerEvents {
  start: [StartEvent];
  exit: [ExitEvent];
  restart: [RestartEvent];
  /** Emitted when something is off but nothing failed; without a listener it goes to process.emitWarning. */
  warning: [WarningEvent];
}

export interface CloseResult {
  exitCode: number | null;
  signal: NodeJS.Signals | null;
  /** True when the worker had to be killed after the grace period. */
  killed: boolean;
}

/** What a request is for: a caller's, the start-up check of a worker, or a cancel the client sent. */
type PendingKind = "call" | "startup" | "cancel";

/** One issued request, from request() until it is answered or failed. */
class Pending {
  /** Rejected after it was written: its answer is no longer wanted. */
  abandoned = false;
  /** A cancel for it went to the worker (performance.now() time). */
  cancelAt: number | null = null;
  /** The line written carried its deadline to the worker. */
  sentTimeout = false;
  /** Bounds the wait for a worker to start. */
  waitTimer: NodeJS.Timeout | null = null;
  settled = false;

  constructor(
    readonly id: number,
    readonly command: string,
    /** The arguments as JSON text, or undefined for none. */
    readonly argsText: string | undefined,
    /** The arguments are an object without `timeoutMs`, so a deadline may be added to them. */
    readonly deadlineFits: boolean,
    readonly timeoutMs: number,
    readonly signal: AbortSignal | undefined,
    readonly kind: PendingKind,
    private readonly resolve: (reply: Reply<unknown>) => void,
    private readonly reject: (error: QorvaneError) => void,
    private readonly cleanup: (p: Pending) => void,
  ) {}

  settle(error: QorvaneError | null, reply: Reply<unknown> | null): void {
    if (this.settled) return;
    this.settled = true;
    if (this.waitTimer) clearTimeout(this.waitTimer);
    this.waitTimer = null;
    this.cleanup(this);
    if (error) this.reject(error);
    else this.resolve(reply!);
  }
}

interface Proc {
  readonly child: ChildProcess;
  readonly pid: number;
  /** What was started, for messages. */
  readonly file: string;
  readonly splitter: LineSplitter;
  /** Written to this process, oldest first. */
  readonly inflight: Fifo<Pending>;
  /** The start-up check has passed. */
  ready: boolean;
  /** The protocol extensions its `version` listed (none for a worker without `version`). */
  extensions: ReadonlySet<string>;
  version: string | null;
  /** The client let go of it (replaced or closing); its exit is expected. */
  released: "close" | "replaced" | null;
  stderrTail: Buffer;
  headTimer: NodeJS.Timeout | null;
  /** When headTimer fires (performance.now() time). */
  timerAt: number;
  /** The request whose deadline runs, and when it passes (performance.now() time). */
  deadlineFor: Pending | null;
  deadline: number;
  /** Bytes received from it so far, and that count when a deadline last found an answer streaming in. */
  received: number;
  progressMark: number;
  /** Whether its handles keep the host's event loop alive. */
  referenced: boolean;
  readonly exited: Promise<{ exitCode: number | null; signal: NodeJS.Signals | null }>;
}

type ReplaceReason = "timeout" | "aborted" | "oversized" | "protocol";

/** Why a deadline is not one: undefined when it is fine. */
function timeoutProblem(value: unknown, what: string): string | undefined {
  if (value === NO_DEADLINE) return undefined;
  if (typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= MAX_TIMEOUT_MS) return undefined;
  return `${what} must be an integer from 1 to ${MAX_TIMEOUT_MS}, or NO_DEADLINE (Infinity) for none; got ${String(value)}`;
}

// Typed events: `on("exit", (e) => ...)` knows what `e` is.
export interface Worker {
  on<K extends keyof WorkerEvents>(event: K, listener: (...args: WorkerEvents[K]) => void): this;
  once<K extends keyof WorkerEvents>(event: K, listener: (...args: WorkerEvents[K]) => void): this;
  off<K extends keyof WorkerEvents>(event: K, listener: (...args: WorkerEvents[K]) => void): this;
  addListener<K extends keyof WorkerEvents>(event: K, listener: (...args: WorkerEvents[K]) => void): this;
  removeListener<K extends keyof WorkerEvents>(event: K, listener: (...args: WorkerEvents[K]) => void): this;
  prependListener<K extends keyof WorkerEvents>(event: K, listener: (...args: WorkerEvents[K]) => void): this;
  prependOnceListener<K extends keyof WorkerEvents>(event: K, listener: (...args: WorkerEvents[K]) => void): this;
  emit<K extends keyof WorkerEvents>(event: K, ...args: WorkerEvents[K]): boolean;
}

/**
 * One supervised worker process. Requests may be issued concurrently; they
 * are written in order, paired with their responses by order and checked by
 * id. A request that passes its deadline, is aborted while the worker works
 * on it, or gets an oversized or unreadable answer kills the worker; the
 * requests written behind it go, in order, to a new worker. Every command is
 * read-only, so sending one again is always safe. A worker whose `version`
 * lists the `timeoutMs` and `cancel` extensions is not killed for a deadline
 * or an abort: it is told, and answers with what it has.
 */
export class Worker extends EventEmitter {
  private readonly pathOption: string | undefined;
  private readonly commandLine: readonly string[] | undefined;
  private readonly opts: Required<Omit<WorkerOptions, "path" | "command" | "cwd" | "env" | "timeouts">>;
  private readonly cwd: string | undefined;
  private readonly env: NodeJS.ProcessEnv | undefined;
  private readonly timeouts: Record<CommandName, number>;

  private nextId = 1;
  /** Issued, not yet written, oldest first. */
  private queue: Pending[] = [];
  private proc: Proc | null = null;
  /** Times of unexpected exits and protocol failures inside the restart window. */
  private exits: number[] = [];
  private startTimer: NodeJS.Timeout | null = null;
  private startAt = 0;
  private pendingRestart: RestartEvent | null = null;
  private closing: Promise<CloseResult> | null = null;
  private caps: Capabilities | null = null;
  private versionInfo: VersionResult | null = null;
  private warnedVersion: string | null = null;
  private pumpScheduled = false;
  /** One listener per signal, however many requests share it (more than ten would warn of a leak). */
  private readonly signals = new Map<AbortSignal, { listener: () => void; pending: Set<Pending> }>();
  /** Called by every request as it settles; one function for all of them. */
  private readonly unwatchPending = (p: Pending): void => this.unwatch(p);

  constructor(options: WorkerOptions = {}) {
    super();
    if (options.command !== undefined) {
      if (options.path !== undefined) throw new TypeError("give either path or command, not both");
      const c = options.command;
      if (!Array.isArray(c) || c.length === 0 || !c.every((a) => typeof a === "string") || c[0] === "") {
        throw new TypeError("command must be a non-empty array of strings, the program first");
      }
    }
    this.pathOption = options.path;
    this.commandLine = options.command ? [...options.command] : undefined;
    this.cwd = options.cwd;
    this.env = options.env;
    this.timeouts = { ...DEFAULT_TIMEOUTS, ...options.timeouts };
    for (const [command, value] of Object.entries(this.timeouts)) {
      const problem = timeoutProblem(value, `timeouts.${command}`);
      if (problem) throw new RangeError(problem);
    }
    this.opts = {
      maxResponseBytes: options.maxResponseBytes ?? DEFAULT_MAX_RESPONSE_BYTES,
      maxExits: options.maxExits ?? 5,
      restartWindowMs: options.restartWindowMs ?? 60_000,
      backoffInitialMs: options.backoffInitialMs ?? 100,
      backoffMaxMs: options.backoffMaxMs ?? 5_000,
      closeGraceMs: options.closeGraceMs ?? 5_000,
      deadlineGraceMs: options.deadlineGraceMs ?? DEFAULT_DEADLINE_GRACE_MS,
    };
    // A line up to this size, or the part of a long one outside the arrays
    // that are parsed element by element, is held as one string; past this
    // length the engine could not hold it at all.
    if (!(this.opts.maxResponseBytes > 0 && this.opts.maxResponseBytes <= bufferConstants.MAX_STRING_LENGTH)) {
      throw new RangeError(`maxResponseBytes must be 1..${bufferConstants.MAX_STRING_LENGTH}`);
    }
    const grace = this.opts.deadlineGraceMs;
    if (!(Number.isInteger(grace) && grace >= 0 && grace <= MAX_TIMEOUT_MS)) {
      throw new RangeError(`deadlineGraceMs must be an integer from 0 to ${MAX_TIMEOUT_MS}`);
    }
  }

  /** The capabilities document checked when the current worker started; null before the first start. */
  get startCapabilities(): Capabilities | null {
    return this.caps;
  }

  /** The `version` answer of the current worker; null before the first start and for a worker without `version`. */
  get workerVersion(): VersionResult | null {
    return this.versionInfo;
  }

  /** The running worker's process id, or null. */
  get pid(): number | null {
    return this.proc?.pid ?? null;
  }

  /** Starts the worker now (requests start it on demand) and resolves once its capabilities are checked. */
  async start(): Promise<Capabilities> {
    await this.ping();
    return this.caps!;
  }

  ping(options?: RequestOptions): Promise<Reply<PingResult>> {
    return this.request("ping", undefined, options) as Promise<Reply<PingResult>>;
  }

  capabilities(options?: RequestOptions): Promise<Reply<Capabilities>> {
    return this.request("capabilities", undefined, options) as Promise<Reply<Capabilities>>;
  }

  /** The worker's version and extensions; a worker without the command rejects with UNKNOWN_COMMAND. */
  version(options?: RequestOptions): Promise<Reply<VersionResult>> {
    return this.request("version", undefined, options) as Promise<Reply<VersionResult>>;
  }

  glob(args: GlobArgs, options?: RequestOptions): Promise<Reply<GlobResult>> {
    return this.request("glob", args, options) as Promise<Reply<GlobResult>>;
  }

  search(args: SearchArgs, options?: RequestOptions): Promise<Reply<SearchResult>> {
    return this.request("search", args, options) as Promise<Reply<SearchResult>>;
  }

  snapshot(args: SnapshotArgs, options?: RequestOptions): Promise<Reply<SnapshotResult>> {
    return this.request("snapshot", args, options) as Promise<Reply<SnapshotResult>>;
  }

  /**
   * Sends any command with any `args` (a command without a default deadline
   * gets DEFAULT_OTHER_TIMEOUT). Never throws: every failure, bad arguments
   * included, is a rejection.
   */
  request(command: string, args?: unknown, options: RequestOptions = {}): Promise<Reply<unknown>> {
    const refused = this.refusal(command, options.signal);
    if (refused) return Promise.reject(refused);
    const timeoutMs = options.timeoutMs ?? (this.timeouts as Record<string, number>)[command] ?? DEFAULT_OTHER_TIMEOUT;
    const problem = timeoutProblem(timeoutMs, "timeoutMs");
    if (problem) return Promise.reject(new QorvaneError(WorkerCodes.INVALID_ARGS, problem, { command }));
    let argsText: string | undefined;
    try {
      argsText = args === undefined ? undefined : JSON.stringify(args);
      if (args !== undefined && argsText === undefined) throw new TypeError(`${typeof args} is not JSON`);
    } catch (err) {
      const why = err instanceof Error ? err.message : String(err);
      return Promise.reject(new QorvaneError(WorkerCodes.INVALID_ARGS, `cannot encode the arguments of ${command}: ${why}`, { command, cause: err }));
    }
    const deadlineFits = typeof args === "object" && args !== null && !Array.isArray(args) && !Object.hasOwn(args, "timeoutMs");
    let resolve!: (reply: Reply<unknown>) => void;
    let reject!: (error: QorvaneError) => void;
    const promise = new Promise<Reply<unknown>>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    const pending = this.makePending(command, argsText, deadlineFits, timeoutMs, options.signal, "call", resolve, reject);
    this.queue.push(pending);
    // While no worker is ready to take it, the request's own deadline bounds
    // the wait for one to start.
    if (!this.proc?.ready && timeoutMs !== NO_DEADLINE) {
      pending.waitTimer = setTimeout(() => setImmediate(() => this.onWaitTimeout(pending)), timeoutMs);
    }
    // Requests issued in one go (a burst, or continuations of answers that
    // came in one chunk) are written with one write.
    if (!this.pumpScheduled) {
      this.pumpScheduled = true;
      process.nextTick(() => {
        this.pumpScheduled = false;
        this.pump();
      });
    }
    return promise;
  }

  /** Why a new request is failed at once, if it is. */
  private refusal(command: string, signal: AbortSignal | undefined): QorvaneError | null {
    if (this.closing) return new QorvaneError(ClientCodes.CLOSED, "worker is closed", { command });
    const retryAfterMs = this.unavailableFor();
    if (retryAfterMs > 0) {
      return new QorvaneError(ClientCodes.UNAVAILABLE, this.unavailableMessage(retryAfterMs), { command, retryAfterMs });
    }
    if (signal?.aborted) return abortError(command, signal);
    return null;
  }

  private unavailableMessage(retryAfterMs: number): string {
    return `worker unavailable: it exited or broke the protocol ${this.exits.length} times within ${this.opts.restartWindowMs} ms; retry in ${retryAfterMs} ms`;
  }

  /**
   * Ends the worker's standard input once every issued request has been
   * written, waits for it to exit, and kills it after `closeGraceMs`.
   * Requests issued later are rejected with CLOSED.
   */
  close(): Promise<CloseResult> {
    if (this.closing) return this.closing;
    this.pump(); // requests issued just before are written, starting a worker if need be
    this.clearStartTimer();
    const proc = this.proc;
    if (!proc) {
      this.rejectQueue(ClientCodes.CLOSED, "worker is closed");
      this.closing = Promise.resolve({ exitCode: null, signal: null, killed: false });
      return this.closing;
    }
    proc.released = "close";
    let killed = false;
    const grace = setTimeout(() => {
      killed = true;
      proc.child.kill("SIGKILL");
    }, this.opts.closeGraceMs);
    this.closing = proc.exited.then(({ exitCode, signal }) => {
      clearTimeout(grace);
      return { exitCode, signal, killed };
    });
    this.pump();
    return this.closing;
  }

  // ---- internals ----

  private makePending(
    command: string,
    argsText: string | undefined,
    deadlineFits: boolean,
    timeoutMs: number,
    signal: AbortSignal | undefined,
    kind: PendingKind,
    resolve: (reply: Reply<unknown>) => void,
    reject: (error: QorvaneError) => void,
  ): Pending {
    const pending = new Pending(this.nextId++, command, argsText, deadlineFits, timeoutMs, signal, kind, resolve, reject, this.unwatchPending);
    if (signal) {
      let entry = this.signals.get(signal);
      if (!entry) {
        const created = {
          pending: new Set<Pending>(),
          listener: () => {
            for (const p of [...created.pending]) this.abort(p);
          },
        };
        entry = created;
        this.signals.set(signal, entry);
        signal.addEventListener("abort", entry.listener, { once: true });
      }
      entry.pending.add(pending);
    }
    return pending;
  }

  private unwatch(p: Pending): void {
    if (!p.signal) return;
    const entry = this.signals.get(p.signal);
    if (!entry) return;
    entry.pending.delete(p);
    if (entry.pending.size === 0) {
      p.signal.removeEventListener("abort", entry.listener);
      this.signals.delete(p.signal);
    }
  }

  /** The request line for this worker: the deadline goes into the arguments when the worker takes it. */
  private lineFor(p: Pending, proc: Proc): string {
    let args = p.argsText;
    p.sentTimeout =
      p.deadlineFits && p.timeoutMs !== NO_DEADLINE && DEADLINE_COMMANDS.has(p.command) && proc.extensions.has("timeoutMs");
    if (p.sentTimeout) {
      const member = `"timeoutMs":${p.timeoutMs}`;
      args = args === "{}" ? `{${member}}` : `${args!.slice(0, -1)},${member}}`;
    }
    const tail = args === undefined ? "}\n" : `,"args":${args}}\n`;
    return `{"id":${p.id},"command":${JSON.stringify(p.command)}${tail}`;
  }

  private onWaitTimeout(p: Pending): void {
    p.waitTimer = null;
    const at = this.queue.indexOf(p);
    if (p.settled || at < 0) return; // written meanwhile: the deadline runs on in the worker
    this.queue.splice(at, 1);
    p.settle(new QorvaneError(ClientCodes.TIMEOUT, `${p.command} timed out after ${p.timeoutMs} ms waiting for the worker to start`, { command: p.command }), null);
    this.updateRef();
  }

  private unavailableFor(): number {
    const now = Date.now();
    const windowStart = now - this.opts.restartWindowMs;
    while (this.exits.length > 0 && this.exits[0]! <= windowStart) this.exits.shift();
    if (this.exits.length < this.opts.maxExits) return 0;
    return this.exits[0]! + this.opts.restartWindowMs - now;
  }

  /** Moves the work along: starts a worker when one is needed, writes what is queued, ends input when closing. */
  private pump(): void {
    const proc = this.proc;
    if (!proc) {
      if (this.queue.length === 0 || this.closing || this.startTimer) return;
      const wait = this.startAt - Date.now();
      if (wait > 0) {
        this.startTimer = setTimeout(() => {
          this.startTimer = null;
          this.pump();
        }, wait);
        return;
      }
      this.spawnWorker();
      return;
    }
    if (proc.ready && this.queue.length > 0) {
      const batch = this.queue;
      this.queue = [];
      let text = "";
      for (const p of batch) {
        if (p.waitTimer) clearTimeout(p.waitTimer);
        p.waitTimer = null;
        proc.inflight.push(p);
        text += this.lineFor(p, proc);
      }
      proc.child.stdin!.write(text);
      this.armHead(proc);
    }
    if (proc.released === "close" && proc.ready && this.queue.length === 0 && !proc.child.stdin!.writableEnded) {
      proc.child.stdin!.end();
    }
    this.updateRef();
  }

  /** What to start: the command line, or the binary found by the lookup; a text saying why not when nothing was found. */
  private launch(): { file: string; args: string[] } | string {
    if (this.commandLine) return { file: this.commandLine[0]!, args: this.commandLine.slice(1) };
    const found = locateWorker(this.pathOption, (this.env ?? process.env)["PATH"]);
    return typeof found === "string" ? found : { file: found.file, args: [] };
  }

  private spawnWorker(): void {
    const target = this.launch();
    if (typeof target === "string") {
      this.startFailed(target, undefined);
      return;
    }
    let child: ChildProcess;
    try {
      child = spawn(target.file, target.args, { cwd: this.cwd, env: this.env, stdio: ["pipe", "pipe", "pipe"] });
    } catch (err) {
      this.startFailed(`cannot start worker ${target.file}: ${err instanceof Error ? err.message : String(err)}`, err);
      return;
    }
    let resolveExit!: (v: { exitCode: number | null; signal: NodeJS.Signals | null }) => void;
    const exited = new Promise<{ exitCode: number | null; signal: NodeJS.Signals | null }>((r) => (resolveExit = r));
    const proc: Proc = {
      child,
      pid: child.pid ?? -1,
      file: target.file,
      splitter: new LineSplitter(
        this.opts.maxResponseBytes,
        (line) => this.onLine(proc, line),
        (bytes) => this.onOverflow(proc, bytes),
      ),
      inflight: new Fifo<Pending>(),
      ready: false,
      extensions: new Set(),
      version: null,
      released: null,
      stderrTail: Buffer.alloc(0),
      headTimer: null,
      timerAt: 0,
      deadlineFor: null,
      deadline: 0,
      received: 0,
      progressMark: 0,
      referenced: true,
      exited,
    };
    let spawnError: Error | null = null;
    child.on("error", (err) => {
      // Raised when the binary cannot be started; 'close' still follows.
      spawnError = err;
    });
    child.stdin!.on("error", () => {
      // A worker that died leaves a broken pipe; its exit is handled on 'close'.
    });
    child.stdout!.on("data", (chunk: Buffer) => {
      proc.received += chunk.length;
      proc.splitter.push(chunk);
    });
    child.stderr!.on("data", (chunk: Buffer) => {
      const joined = Buffer.concat([proc.stderrTail, chunk]);
      proc.stderrTail = joined.length > STDERR_KEEP_BYTES ? joined.subarray(joined.length - STDERR_KEEP_BYTES) : joined;
    });
    child.on("close", (code: number | null, signal: NodeJS.Signals | null) => {
      resolveExit({ exitCode: code, signal });
      this.onClose(proc, code, signal, spawnError);
    });
    this.proc = proc;
    if (child.pid === undefined) return; // 'error' and 'close' follow
    this.emit("start", { pid: proc.pid });
    if (this.pendingRestart) {
      this.emit("restart", this.pendingRestart);
      this.pendingRestart = null;
    }
    // The first requests of every worker check that it speaks our protocol
    // and ask what it can do (an older worker answers `version` with
    // UNKNOWN_COMMAND); everything else waits behind them.
    const check = this.makePending(
      "capabilities",
      undefined,
      false,
      this.timeouts.capabilities,
      undefined,
      "startup",
      (reply) => this.onStartCheck(proc, reply),
      () => {
        // The failure path that failed the check also fails what waits behind it.
      },
    );
    const version = this.makePending(
      "version",
      undefined,
      false,
      this.timeouts.version,
      undefined,
      "startup",
      (reply) => this.onVersion(proc, reply.data as VersionResult),
      (error) => {
        // Answered by the worker (an older one does not know the command): it
        // has no extensions. Any other failure failed the start-up already.
        if (error.metrics !== null) this.onVersion(proc, null);
      },
    );
    proc.inflight.push(check);
    proc.inflight.push(version);
    child.stdin!.write(this.lineFor(check, proc) + this.lineFor(version, proc));
    this.armHead(proc);
    this.updateRef();
  }

  private onStartCheck(proc: Proc, reply: Reply<unknown>): void {
    const caps = reply.data as Capabilities;
    if (!KNOWN_PROTOCOL_VERSIONS.includes(caps?.protocolVersion)) {
      this.release(proc, "replaced");
      this.rejectQueue(
        ClientCodes.PROTOCOL_MISMATCH,
        `worker ${proc.file} speaks protocol version ${JSON.stringify(caps?.protocolVersion)}; this client knows ${KNOWN_PROTOCOL_VERSIONS.join(", ")}`,
      );
      return;
    }
    this.caps = caps;
  }

  private onVersion(proc: Proc, info: VersionResult | null): void {
    if (this.proc !== proc) return;
    const extensions = info && Array.isArray(info.extensions) ? info.extensions : [];
    proc.extensions = new Set(extensions.filter((e) => typeof e === "string"));
    proc.version = info && typeof info.version === "string" ? info.version : null;
    this.versionInfo = info;
    if (proc.version !== null && proc.version !== CLIENT_VERSION && this.warnedVersion !== proc.version) {
      this.warnedVersion = proc.version;
      const message = `worker ${proc.file} is version ${proc.version}, this client is version ${CLIENT_VERSION}: install the same version of both`;
      const event: WarningEvent = { code: "VERSION_MISMATCH", message, workerVersion: proc.version, clientVersion: CLIENT_VERSION };
      if (this.listenerCount("warning") > 0) this.emit("warning", event);
      else process.emitWarning(message, { code: "QORVANE_VERSION_MISMATCH" });
    }
    proc.ready = true;
    this.pump();
  }

  private onLine(proc: Proc, line: ParsedLine): void {
    const head = proc.inflight.head;
    if (!line.ok) return this.replace(proc, "protocol", `the worker wrote a line that is not JSON: ${line.preview}`);
    const text = () => JSON.stringify(line.value).slice(0, 200);
    if (!head) return this.replace(proc, "protocol", `unexpected output from the worker: ${text()}`);
    const msg = line.value as {
      id?: unknown;
      ok?: unknown;
      data?: unknown;
      error?: { code?: unknown; message?: unknown };
      metrics?: Metrics;
    };
    const okShape = msg !== null && typeof msg === "object" && typeof msg.ok === "boolean";
    // A line the worker could not read is answered with id null; it still
    // answers this request, by order.
    const idOk =
      okShape &&
      (msg.id === head.id ||
        (msg.id === null && msg.ok === false && (msg.error?.code === "REQUEST_TOO_LARGE" || msg.error?.code === "INVALID_JSON")));
    if (!idOk) {
      return this.replace(proc, "protocol", `response does not answer request ${head.id}: ${text()}`);
    }
    proc.inflight.shift();
    if (msg.ok) {
      head.settle(null, { data: msg.data, metrics: msg.metrics! });
    } else {
      const code = String(msg.error?.code ?? "UNKNOWN") as ErrorCode;
      head.settle(new QorvaneError(code, String(msg.error?.message ?? ""), { command: head.command, metrics: msg.metrics ?? null }), null);
    }
    if (this.proc !== proc) return; // the answer showed the worker unusable
    if (proc.inflight.length === 0) this.clearHeadTimer(proc);
    else this.armHead(proc);
    this.updateRef();
  }

  private onOverflow(proc: Proc, bytes: number): void {
    this.replace(
      proc,
      "oversized",
      `response exceeds maxResponseBytes (${this.opts.maxResponseBytes}): ${bytes} bytes received before the line ended`,
    );
  }

  /**
   * Starts the deadline of the request the worker is now working on; an
   * abandoned one the worker cannot be told about ends the worker at once.
   * One timer serves every request of a busy worker: when it fires early it
   * is set again for what is left.
   */
  private armHead(proc: Proc): void {
    if (this.proc !== proc) return;
    const head = proc.inflight.head;
    if (!head) return;
    if (head.abandoned && head.cancelAt === null) {
      this.replace(proc, "aborted", "");
      return;
    }
    if (proc.deadlineFor !== head) {
      proc.deadlineFor = head;
      const now = performance.now();
      const grace = this.opts.deadlineGraceMs;
      if (head.cancelAt !== null) proc.deadline = Math.max(now, head.cancelAt) + grace;
      else proc.deadline = now + head.timeoutMs + (head.sentTimeout ? grace : 0);
    }
    if (proc.deadline === Infinity) {
      if (proc.headTimer) clearTimeout(proc.headTimer);
      proc.headTimer = null;
      return;
    }
    // A timer set for a later deadline (a long request before this one) is set again.
    if (proc.headTimer && proc.timerAt <= proc.deadline) return;
    this.setHeadTimer(proc);
  }

  private setHeadTimer(proc: Proc): void {
    if (proc.headTimer) clearTimeout(proc.headTimer);
    proc.timerAt = proc.deadline;
    proc.headTimer = setTimeout(() => this.onDeadline(proc), Math.max(0, proc.deadline - performance.now()));
  }

  private onDeadline(proc: Proc): void {
    proc.headTimer = null;
    const head = proc.inflight.head;
    if (this.proc !== proc || !head) return;
    if (proc.deadlineFor !== head || performance.now() < proc.deadline) {
      this.armHead(proc);
      return;
    }
    // The answer may already wait in the pipe, unread because the event
    // loop was busy: setImmediate runs after the loop has polled the pipes,
    // so what came is read before the deadline is judged.
    setImmediate(() => this.confirmDeadline(proc, head));
  }

  private confirmDeadline(proc: Proc, head: Pending): void {
    if (this.proc !== proc || proc.inflight.head !== head) return; // answered
    if (proc.splitter.pendingBytes > 0 && proc.received !== proc.progressMark) {
      // The answer is streaming in: the worker has finished its work.
      proc.progressMark = proc.received;
      proc.deadline = performance.now() + STREAMING_GRACE_MS;
      this.setHeadTimer(proc);
      return;
    }
    const grace = this.opts.deadlineGraceMs;
    if (head.cancelAt !== null) {
      this.replace(proc, "aborted", `${head.command} was cancelled and the worker did not answer within ${grace} ms; the worker was killed`);
    } else if (head.sentTimeout) {
      this.replace(
        proc,
        "timeout",
        `${head.command} did not answer within ${grace} ms of its ${head.timeoutMs} ms deadline; the worker was killed`,
      );
    } else {
      this.replace(proc, "timeout", `${head.command} timed out after ${head.timeoutMs} ms; the worker was killed`);
    }
  }

  private clearHeadTimer(proc: Proc): void {
    if (proc.headTimer) clearTimeout(proc.headTimer);
    proc.headTimer = null;
    proc.deadlineFor = null;
  }

  private abort(pending: Pending): void {
    if (pending.settled) return;
    const queued = this.queue.indexOf(pending);
    if (queued >= 0) this.queue.splice(queued, 1);
    else pending.abandoned = true;
    pending.settle(abortError(pending.command, pending.signal!), null);
    const proc = this.proc;
    if (!pending.abandoned || !proc) {
      this.updateRef();
      return;
    }
    if (proc.extensions.has("cancel")) {
      // The worker stops it and answers at once (or at its turn); the answer
      // is read and dropped, and the worker with its cache lives on.
      pending.cancelAt = performance.now();
      const cancel = this.makePending(
        "cancel",
        `{"id":${pending.id}}`,
        false,
        this.timeouts.ping,
        undefined,
        "cancel",
        () => {},
        () => {},
      );
      proc.inflight.push(cancel);
      proc.child.stdin!.write(this.lineFor(cancel, proc));
    }
    if (proc.inflight.head === pending) {
      this.clearHeadTimer(proc);
      this.armHead(proc);
    } else {
      this.updateRef();
    }
  }

  /**
   * Kills the worker on behalf of its oldest request, fails that request
   * (unless it already is), and puts the requests written behind it back at
   * the front of the queue for a new worker. A worker that broke the
   * protocol counts like one that crashed: it is restarted after a back-off,
   * and too many in the window make the client unavailable.
   */
  private replace(proc: Proc, reason: ReplaceReason, message: string): void {
    if (this.proc !== proc) return;
    const head = proc.inflight.shift();
    const code = {
      timeout: ClientCodes.TIMEOUT,
      aborted: ClientCodes.ABORTED,
      oversized: ClientCodes.RESPONSE_TOO_LARGE,
      protocol: ClientCodes.PROTOCOL_ERROR,
    }[reason];
    const error = head ? new QorvaneError(code, message, { command: head.command }) : null;
    if (head) head.settle(error, null);
    const resent = this.release(proc, "replaced");
    const delayMs = reason === "protocol" ? this.recordExit() : 0;
    if (head?.kind === "startup") {
      // The new worker never proved it speaks our protocol: nothing waits on it.
      this.rejectQueue(code, `worker start-up check failed: ${message}`);
      return;
    }
    if (this.closing) {
      this.rejectQueue(ClientCodes.CLOSED, "worker is closed");
      return;
    }
    const retryAfterMs = this.unavailableFor();
    if (retryAfterMs > 0) {
      this.rejectQueue(ClientCodes.UNAVAILABLE, this.unavailableMessage(retryAfterMs), { retryAfterMs });
      return;
    }
    this.pendingRestart = { reason, delayMs, resent };
    this.pump();
  }

  /** Lets go of a worker: kills it, and requeues the callers' requests it was given (returns how many). */
  private release(proc: Proc, why: "replaced" | "close"): number {
    proc.released = why;
    proc.splitter.stop();
    this.clearHeadTimer(proc);
    proc.child.kill("SIGKILL");
    if (this.proc === proc) this.proc = null;
    const back = proc.inflight.take().filter((p) => !p.settled && p.kind === "call");
    this.queue = back.concat(this.queue);
    return back.length;
  }

  private onClose(proc: Proc, exitCode: number | null, signal: NodeJS.Signals | null, spawnError: Error | null): void {
    this.clearHeadTimer(proc);
    proc.splitter.stop();
    const stderr = proc.stderrTail.toString("utf8");
    const reason = proc.released ?? "unexpected";
    this.emit("exit", { pid: proc.pid, exitCode, signal, reason, stderr });
    if (this.proc !== proc) return;
    this.proc = null;
    if (proc.released === "close") {
      const left = proc.inflight.take();
      for (const p of left) {
        p.settle(new QorvaneError(ClientCodes.CLOSED, `worker closed before answering (${describeExit(exitCode, signal)})`, { command: p.command, exitCode, signal, stderr }), null);
      }
      this.rejectQueue(ClientCodes.CLOSED, "worker is closed");
      return;
    }
    if (spawnError) {
      // Not a crash: nothing ran. The next request tries again at once, so a
      // binary installed meanwhile is found.
      proc.inflight.take(); // only its start-up check was written to it
      this.startFailed(`cannot start worker ${proc.file}: ${spawnError.message}`, spawnError);
      return;
    }
    // The oldest request is the one the worker was working on; the ones
    // behind it were never read and go to the next worker.
    const head = proc.inflight.shift();
    const lastLine = lastStderrLine(stderr);
    const message = `worker exited (${describeExit(exitCode, signal)})` + (lastLine ? `: ${lastLine}` : "");
    const error = head ? new QorvaneError(ClientCodes.WORKER_EXITED, message, { command: head.command, exitCode, signal, stderr }) : null;
    if (head) head.settle(error, null);
    const resent = proc.inflight.take().filter((p) => !p.settled && p.kind === "call");
    this.queue = resent.concat(this.queue);
    const delay = this.recordExit();
    if (head?.kind === "startup") {
      this.rejectQueue(ClientCodes.WORKER_EXITED, `worker exited during its start-up check (${describeExit(exitCode, signal)})` + (lastLine ? `: ${lastLine}` : ""), { exitCode, signal, stderr });
      return;
    }
    const retryAfterMs = this.unavailableFor();
    if (retryAfterMs > 0) {
      this.rejectQueue(ClientCodes.UNAVAILABLE, this.unavailableMessage(retryAfterMs), { retryAfterMs });
      return;
    }
    this.pendingRestart = { reason: "exit", delayMs: delay, resent: resent.length };
    this.pump();
  }

  /** Counts an unexpected exit and sets when the next worker may start; returns that wait. */
  private recordExit(): number {
    this.unavailableFor(); // drops exits that left the window
    this.exits.push(Date.now());
    const delay = Math.min(this.opts.backoffMaxMs, this.opts.backoffInitialMs * 2 ** (this.exits.length - 1));
    this.startAt = Date.now() + delay;
    return delay;
  }

  private startFailed(message: string, cause: unknown): void {
    this.proc = null;
    this.rejectQueue(ClientCodes.SPAWN_FAILED, message, cause === undefined ? {} : { cause });
  }

  private rejectQueue(code: ErrorCode, message: string, extra: Omit<ErrorDetails, "command"> = {}): void {
    const queue = this.queue;
    this.queue = [];
    for (const p of queue) p.settle(new QorvaneError(code, message, { command: p.command, ...extra }), null);
    this.updateRef();
  }

  private clearStartTimer(): void {
    if (this.startTimer) clearTimeout(this.startTimer);
    this.startTimer = null;
  }

  /**
   * An idle worker does not keep the host's event loop alive: a host that
   * exits without close() closes the worker's input, and the worker exits 0.
   */
  private updateRef(): void {
    const proc = this.proc;
    const busy = this.queue.length > 0 || (proc !== null && (proc.inflight.length > 0 || proc.released === "close"));
    if (this.startTimer) busy ? this.startTimer.ref() : this.startTimer.unref();
    if (!proc || proc.referenced === busy) return;
    proc.referenced = busy;
    const handles = [proc.child, proc.child.stdin, proc.child.stdout, proc.child.stderr] as unknown as Array<{
      ref?: () => void;
      unref?: () => void;
    } | null>;
    for (const h of handles) busy ? h?.ref?.() : h?.unref?.();
  }
}

function abortError(command: string, signal: AbortSignal): QorvaneError {
  return new QorvaneError(ClientCodes.ABORTED, "request aborted", { command, cause: signal.reason });
}

function describeExit(exitCode: number | null, signal: NodeJS.Signals | null): string {
  return signal ? `signal ${signal}` : `status ${exitCode}`;
}

function lastStderrLine(text: string): string {
  const lines = text.split("\n").filter((l) => l.trim().length > 0);
  return lines.length > 0 ? lines[lines.length - 1]!.trim() : "";
}
