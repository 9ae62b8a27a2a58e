import { spawn, type ChildProcess } from "node:child_process";
import { EventEmitter } from "node:events";
import { constants as bufferConstants } from "node:buffer";
import { performance } from "node:perf_hooks";
import { ClientCodes, QorvaneError, type ErrorDetails } from "./errors.js";
import { Fifo } from "./fifo.js";
import { LineSplitter, type ParsedLine } from "./framing.js";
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
} from "./types.js";

/** Protocol versions this client speaks. */
export const KNOWN_PROTOCOL_VERSIONS: readonly number[] = [1];

/**
 * Default deadline of each command, in milliseconds. A deadline runs while
 * the worker is working on the request (from when it becomes the oldest
 * unanswered request of the worker), not while it waits behind others.
 */
export const DEFAULT_TIMEOUTS: Readonly<Record<CommandName, number>> = {
  ping: 10_000,
  capabilities: 10_000,
  glob: 30_000,
  search: 60_000,
  snapshot: 600_000,
};

/** Deadline of commands without a default of their own (see `request`). */
export const DEFAULT_OTHER_TIMEOUT = 60_000;

/** Large enough for a 500,000-entry snapshot (about 120 MB of JSON on a typical tree). */
export const DEFAULT_MAX_RESPONSE_BYTES = 256 * 1024 * 1024;

const STDERR_KEEP_BYTES = 4096;

export interface WorkerOptions {
  /** The binary. Default: $QORVANE_NATIVE_PATH, else `qorvane-native` on PATH. */
  path?: string;
  /** The worker's current directory (relative roots resolve against it). */
  cwd?: string;
  /** The worker's whole environment. Default: this process's environment. */
  env?: NodeJS.ProcessEnv;
  /** Per-command deadlines in ms, over DEFAULT_TIMEOUTS. */
  timeouts?: Partial<Record<CommandName, number>>;
  /** A response line longer than this kills the worker. Default DEFAULT_MAX_RESPONSE_BYTES. */
  maxResponseBytes?: number;
  /** This many unexpected exits inside `restartWindowMs` make the client unavailable. Default 5. */
  maxExits?: number;
  /** Default 60,000 ms. */
  restartWindowMs?: number;
  /** Wait before the first restart after an unexpected exit; doubles with every further exit in the window. Default 100 ms. */
  backoffInitialMs?: number;
  /** Default 5,000 ms. */
  backoffMaxMs?: number;
  /** How long close() waits for the worker to exit before killing it. Default 5,000 ms. */
  closeGraceMs?: number;
}

export interface RequestOptions {
  /** Overrides the command's deadline, in ms. */
  timeoutMs?: number;
  /** Cancels the request: dropped if not yet written, else handled like a timeout. */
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

export interface CloseResult {
  exitCode: number | null;
  signal: NodeJS.Signals | null;
  /** True when the worker had to be killed after the grace period. */
  killed: boolean;
}

/** One issued request, from request() until it is answered or failed. */
class Pending {
  onAbort: (() => void) | null = null;
  /** Rejected after it was written: its answer is no longer wanted. */
  abandoned = false;
  settled = false;

  constructor(
    readonly id: number,
    readonly command: string,
    readonly line: string,
    readonly timeoutMs: number,
    readonly signal: AbortSignal | undefined,
    /** The start-up capabilities check, which no caller waits for. */
    readonly internal: boolean,
    private readonly resolve: (reply: Reply<unknown>) => void,
    private readonly reject: (error: QorvaneError) => void,
  ) {}

  settle(error: QorvaneError | null, reply: Reply<unknown> | null): void {
    if (this.settled) return;
    this.settled = true;
    if (this.onAbort) this.signal!.removeEventListener("abort", this.onAbort);
    if (error) this.reject(error);
    else this.resolve(reply!);
  }
}

interface Proc {
  readonly child: ChildProcess;
  readonly pid: number;
  readonly splitter: LineSplitter;
  /** Written to this process, oldest first. */
  readonly inflight: Fifo<Pending>;
  /** The start-up capabilities check has passed. */
  ready: boolean;
  /** The client let go of it (replaced or closing); its exit is expected. */
  released: "close" | "replaced" | null;
  stderrTail: Buffer;
  headTimer: NodeJS.Timeout | null;
  /** When headTimer fires (performance.now() time). */
  timerAt: number;
  /** The request whose deadline runs, and when it passes (performance.now() time). */
  deadlineFor: Pending | null;
  deadline: number;
  /** Whether its handles keep the host's event loop alive. */
  referenced: boolean;
  readonly exited: Promise<{ exitCode: number | null; signal: NodeJS.Signals | null }>;
}

type ReplaceReason = "timeout" | "aborted" | "oversized" | "protocol";

/**
 * One supervised worker process. Requests may be issued concurrently; they
 * are written in order, paired with their responses by order and checked by
 * id. A request that passes its deadline, is aborted while the worker works
 * on it, or gets an oversized or unreadable answer kills the worker; the
 * requests written behind it go, in order, to a new worker. Every command is
 * read-only, so sending one again is always safe.
 */
export class Worker extends EventEmitter {
  private readonly binary: string;
  private readonly opts: Required<Omit<WorkerOptions, "path" | "cwd" | "env" | "timeouts">>;
  private readonly cwd: string | undefined;
  private readonly env: NodeJS.ProcessEnv | undefined;
  private readonly timeouts: Record<CommandName, number>;

  private nextId = 1;
  /** Issued, not yet written, oldest first. */
  private queue: Pending[] = [];
  private proc: Proc | null = null;
  /** Times of unexpected exits inside the restart window. */
  private exits: number[] = [];
  private startTimer: NodeJS.Timeout | null = null;
  private startAt = 0;
  private pendingRestart: RestartEvent | null = null;
  private closing: Promise<CloseResult> | null = null;
  private caps: Capabilities | null = null;
  private pumpScheduled = false;

  constructor(options: WorkerOptions = {}) {
    super();
    this.binary = options.path ?? process.env["QORVANE_NATIVE_PATH"] ?? "qorvane-native";
    this.cwd = options.cwd;
    this.env = options.env;
    this.timeouts = { ...DEFAULT_TIMEOUTS, ...options.timeouts };
    this.opts = {
      maxResponseBytes: options.maxResponseBytes ?? DEFAULT_MAX_RESPONSE_BYTES,
      maxExits: options.maxExits ?? 5,
      restartWindowMs: options.restartWindowMs ?? 60_000,
      backoffInitialMs: options.backoffInitialMs ?? 100,
      backoffMaxMs: options.backoffMaxMs ?? 5_000,
      closeGraceMs: options.closeGraceMs ?? 5_000,
    };
    // A line up to this size, or the part of a long one outside the arrays
    // that are parsed element by element, is held as one string; past this
    // length the engine could not hold it at all.
    if (!(this.opts.maxResponseBytes > 0 && this.opts.maxResponseBytes <= bufferConstants.MAX_STRING_LENGTH)) {
      throw new RangeError(`maxResponseBytes must be 1..${bufferConstants.MAX_STRING_LENGTH}`);
    }
  }

  /** The capabilities document checked when the current worker started; null before the first start. */
  get startCapabilities(): Capabilities | null {
    return this.caps;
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

  glob(args: GlobArgs, options?: RequestOptions): Promise<Reply<GlobResult>> {
    return this.request("glob", args, options) as Promise<Reply<GlobResult>>;
  }

  search(args: SearchArgs, options?: RequestOptions): Promise<Reply<SearchResult>> {
    return this.request("search", args, options) as Promise<Reply<SearchResult>>;
  }

  snapshot(args: SnapshotArgs, options?: RequestOptions): Promise<Reply<SnapshotResult>> {
    return this.request("snapshot", args, options) as Promise<Reply<SnapshotResult>>;
  }

  /** Sends any command with any `args` (a command without a default deadline gets DEFAULT_OTHER_TIMEOUT). */
  request(command: string, args?: unknown, options: RequestOptions = {}): Promise<Reply<unknown>> {
    const refused = this.refusal(command, options.signal);
    if (refused) return Promise.reject(refused);
    const timeoutMs = options.timeoutMs ?? (this.timeouts as Record<string, number>)[command] ?? DEFAULT_OTHER_TIMEOUT;
    let resolve!: (reply: Reply<unknown>) => void;
    let reject!: (error: QorvaneError) => void;
    const promise = new Promise<Reply<unknown>>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    this.queue.push(this.makePending(command, args, timeoutMs, options.signal, false, resolve, reject));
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
    if (signal?.aborted) return new QorvaneError(ClientCodes.ABORTED, "request aborted", { command, cause: signal.reason });
    return null;
  }

  private unavailableMessage(retryAfterMs: number): string {
    return `worker unavailable: it exited ${this.exits.length} times within ${this.opts.restartWindowMs} ms; retry in ${retryAfterMs} ms`;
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
    args: unknown,
    timeoutMs: number,
    signal: AbortSignal | undefined,
    internal: boolean,
    resolve: (reply: Reply<unknown>) => void,
    reject: (error: QorvaneError) => void,
  ): Pending {
    const id = this.nextId++;
    const tail = args === undefined ? "}\n" : `,"args":${JSON.stringify(args)}}\n`;
    const line = `{"id":${id},"command":${JSON.stringify(command)}${tail}`;
    const pending = new Pending(id, command, line, timeoutMs, signal, internal, resolve, reject);
    if (signal) {
      pending.onAbort = () => this.abort(pending);
      signal.addEventListener("abort", pending.onAbort, { once: true });
    }
    return pending;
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
        proc.inflight.push(p);
        text += p.line;
      }
      proc.child.stdin!.write(text);
      this.armHead(proc);
    }
    if (proc.released === "close" && proc.ready && this.queue.length === 0 && !proc.child.stdin!.writableEnded) {
      proc.child.stdin!.end();
    }
    this.updateRef();
  }

  private spawnWorker(): void {
    let child: ChildProcess;
    try {
      child = spawn(this.binary, [], { cwd: this.cwd, env: this.env, stdio: ["pipe", "pipe", "pipe"] });
    } catch (err) {
      this.startFailed(err);
      return;
    }
    let resolveExit!: (v: { exitCode: number | null; signal: NodeJS.Signals | null }) => void;
    const exited = new Promise<{ exitCode: number | null; signal: NodeJS.Signals | null }>((r) => (resolveExit = r));
    const proc: Proc = {
      child,
      pid: child.pid ?? -1,
      splitter: new LineSplitter(
        this.opts.maxResponseBytes,
        (line) => this.onLine(proc, line),
        (bytes) => this.onOverflow(proc, bytes),
      ),
      inflight: new Fifo<Pending>(),
      ready: false,
      released: null,
      stderrTail: Buffer.alloc(0),
      headTimer: null,
      timerAt: 0,
      deadlineFor: null,
      deadline: 0,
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
    child.stdout!.on("data", (chunk: Buffer) => proc.splitter.push(chunk));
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
    this.emit("start", { pid: proc.pid } satisfies StartEvent);
    if (this.pendingRestart) {
      this.emit("restart", this.pendingRestart);
      this.pendingRestart = null;
    }
    // The first request of every worker checks that it speaks our protocol;
    // everything else waits behind it.
    const check = this.makePending(
      "capabilities",
      undefined,
      this.timeouts.capabilities,
      undefined,
      true,
      (reply) => this.onStartCheck(proc, reply),
      () => {
        // The failure path that failed the check also fails what waits behind it.
      },
    );
    proc.inflight.push(check);
    child.stdin!.write(check.line);
    this.armHead(proc);
    this.updateRef();
  }

  private onStartCheck(proc: Proc, reply: Reply<unknown>): void {
    const caps = reply.data as Capabilities;
    if (!KNOWN_PROTOCOL_VERSIONS.includes(caps?.protocolVersion)) {
      this.release(proc, "replaced");
      this.rejectQueue(
        ClientCodes.PROTOCOL_MISMATCH,
        `worker ${this.binary} speaks protocol version ${JSON.stringify(caps?.protocolVersion)}; this client knows ${KNOWN_PROTOCOL_VERSIONS.join(", ")}`,
      );
      return;
    }
    this.caps = caps;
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
      const code = String(msg.error?.code ?? "UNKNOWN");
      head.settle(new QorvaneError(code, String(msg.error?.message ?? ""), { command: head.command, metrics: msg.metrics ?? null }), null);
    }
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
   * abandoned one ends the worker at once. One timer serves every request of
   * a busy worker: when it fires early it is set again for what is left.
   */
  private armHead(proc: Proc): void {
    if (this.proc !== proc) return;
    const head = proc.inflight.head;
    if (!head) return;
    if (head.abandoned) {
      this.replace(proc, "aborted", "");
      return;
    }
    if (proc.deadlineFor !== head) {
      proc.deadlineFor = head;
      proc.deadline = performance.now() + head.timeoutMs;
    }
    // A timer set for a later deadline (a long request before this one) is set again.
    if (proc.headTimer && proc.timerAt <= proc.deadline) return;
    if (proc.headTimer) clearTimeout(proc.headTimer);
    proc.timerAt = proc.deadline;
    proc.headTimer = setTimeout(() => this.onDeadline(proc), proc.deadline - performance.now());
  }

  private onDeadline(proc: Proc): void {
    proc.headTimer = null;
    const head = proc.inflight.head;
    if (this.proc !== proc || !head) return;
    if (proc.deadlineFor === head && performance.now() >= proc.deadline) {
      this.replace(proc, "timeout", `${head.command} timed out after ${head.timeoutMs} ms; the worker was killed`);
    } else {
      this.armHead(proc);
    }
  }

  private clearHeadTimer(proc: Proc): void {
    if (proc.headTimer) clearTimeout(proc.headTimer);
    proc.headTimer = null;
    proc.deadlineFor = null;
  }

  private abort(pending: Pending): void {
    if (pending.settled) return;
    const reason = pending.signal?.reason;
    const queued = this.queue.indexOf(pending);
    if (queued >= 0) this.queue.splice(queued, 1);
    else pending.abandoned = true;
    pending.settle(new QorvaneError(ClientCodes.ABORTED, "request aborted", { command: pending.command, cause: reason }), null);
    const proc = this.proc;
    if (proc && proc.inflight.head === pending) {
      this.clearHeadTimer(proc);
      this.armHead(proc);
    } else {
      this.updateRef();
    }
  }

  /**
   * Kills the worker on behalf of its oldest request, fails that request
   * (unless it already is), and puts the requests written behind it back at
   * the front of the queue for a new worker.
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
    if (head?.internal) {
      // The new worker never proved it speaks our protocol: nothing waits on it.
      this.rejectQueue(code, `worker start-up check failed: ${message}`);
      return;
    }
    if (this.closing) {
      this.rejectQueue(ClientCodes.CLOSED, "worker is closed");
      return;
    }
    this.pendingRestart = { reason, delayMs: 0, resent };
    this.pump();
  }

  /** Lets go of a worker: kills it, and requeues what it was given (returns how many). */
  private release(proc: Proc, why: "replaced" | "close"): number {
    proc.released = why;
    proc.splitter.stop();
    this.clearHeadTimer(proc);
    proc.child.kill("SIGKILL");
    if (this.proc === proc) this.proc = null;
    const back = proc.inflight.take().filter((p) => !p.settled && !p.internal);
    this.queue = back.concat(this.queue);
    return back.length;
  }

  private onClose(proc: Proc, exitCode: number | null, signal: NodeJS.Signals | null, spawnError: Error | null): void {
    this.clearHeadTimer(proc);
    proc.splitter.stop();
    const stderr = proc.stderrTail.toString("utf8");
    const reason = proc.released ?? "unexpected";
    this.emit("exit", { pid: proc.pid, exitCode, signal, reason, stderr } satisfies ExitEvent);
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
      proc.inflight.take();
      this.recordExit();
      this.startFailed(spawnError);
      return;
    }
    // The oldest request is the one the worker was working on; the ones
    // behind it were never read and go to the next worker.
    const head = proc.inflight.shift();
    const lastLine = lastStderrLine(stderr);
    const message = `worker exited (${describeExit(exitCode, signal)})` + (lastLine ? `: ${lastLine}` : "");
    const error = head ? new QorvaneError(ClientCodes.WORKER_EXITED, message, { command: head.command, exitCode, signal, stderr }) : null;
    if (head) head.settle(error, null);
    const resent = proc.inflight.take().filter((p) => !p.settled && !p.internal);
    this.queue = resent.concat(this.queue);
    const delay = this.recordExit();
    if (head?.internal) {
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

  private startFailed(err: unknown): void {
    this.proc = null;
    const message = `cannot start worker ${this.binary}: ${err instanceof Error ? err.message : String(err)}`;
    this.rejectQueue(ClientCodes.SPAWN_FAILED, message, { cause: err });
  }

  private rejectQueue(code: string, message: string, extra: Omit<ErrorDetails, "command"> = {}): void {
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

function describeExit(exitCode: number | null, signal: NodeJS.Signals | null): string {
  return signal ? `signal ${signal}` : `status ${exitCode}`;
}

function lastStderrLine(text: string): string {
  const lines = text.split("\n").filter((l) => l.trim().length > 0);
  return lines.length > 0 ? lines[lines.length - 1]!.trim() : "";
}
