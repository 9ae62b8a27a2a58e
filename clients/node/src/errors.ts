import type { Metrics } from "./types.js";

/** Codes the client itself raises. */
export const ClientCodes = {
  /** The request's deadline passed and the worker did not answer; it was killed and replaced. */
  TIMEOUT: "TIMEOUT",
  /** The request's AbortSignal fired (the error is named "AbortError"; `cause` is the signal's reason). */
  ABORTED: "ABORTED",
  /** The worker exited while it was working on this request. */
  WORKER_EXITED: "WORKER_EXITED",
  /** The worker exited, or broke the protocol, too often inside the restart window; retry later. */
  UNAVAILABLE: "UNAVAILABLE",
  /** The response line was longer than `maxResponseBytes`; the worker was killed. */
  RESPONSE_TOO_LARGE: "RESPONSE_TOO_LARGE",
  /** The worker speaks a protocol version this client does not know. */
  PROTOCOL_MISMATCH: "PROTOCOL_MISMATCH",
  /** The worker wrote something that is not a response to this request. */
  PROTOCOL_ERROR: "PROTOCOL_ERROR",
  /** The binary could not be found or started. */
  SPAWN_FAILED: "SPAWN_FAILED",
  /** close() was called before the request could be answered. */
  CLOSED: "CLOSED",
} as const;

/** Codes the worker answers with. INVALID_ARGS is also raised by the client for a request it cannot send as given. */
export const WorkerCodes = {
  INVALID_JSON: "INVALID_JSON",
  REQUEST_TOO_LARGE: "REQUEST_TOO_LARGE",
  UNKNOWN_COMMAND: "UNKNOWN_COMMAND",
  INVALID_ARGS: "INVALID_ARGS",
  GLOB_FAILED: "GLOB_FAILED",
  SEARCH_FAILED: "SEARCH_FAILED",
  SNAPSHOT_FAILED: "SNAPSHOT_FAILED",
  FAULT_TEST: "FAULT_TEST",
} as const;

export type ClientCode = (typeof ClientCodes)[keyof typeof ClientCodes];
export type WorkerCode = (typeof WorkerCodes)[keyof typeof WorkerCodes];
/** Every code a QorvaneError can carry. */
export type ErrorCode = ClientCode | WorkerCode;

export interface ErrorDetails {
  command: string;
  metrics?: Metrics | null;
  exitCode?: number | null;
  signal?: NodeJS.Signals | null;
  stderr?: string;
  retryAfterMs?: number;
  cause?: unknown;
}

/**
 * How every request fails. `code` is the worker's error code for a command
 * that failed, or one of `ClientCodes` when supervision failed it; act on it,
 * not on `message` (the worker's messages are Indonesian). `metrics` is the
 * worker's counters when the worker answered, else null.
 */
export class QorvaneError extends Error {
  readonly code: ErrorCode;
  readonly command: string;
  readonly metrics: Metrics | null;
  /** Exit status of the worker, for WORKER_EXITED. */
  readonly exitCode: number | null;
  /** Signal that ended the worker, for WORKER_EXITED. */
  readonly signal: NodeJS.Signals | null;
  /** The tail of the worker's standard error (a few KiB at most), for WORKER_EXITED. */
  readonly stderr: string;
  /** For UNAVAILABLE: when the restart window lets a new worker start. */
  readonly retryAfterMs: number;

  constructor(code: ErrorCode, message: string, details: ErrorDetails) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    // An abort is named as the platform names it, so that the usual
    // `err.name === "AbortError"` test works on it too.
    this.name = code === ClientCodes.ABORTED ? "AbortError" : "QorvaneError";
    this.code = code;
    this.command = details.command;
    this.metrics = details.metrics ?? null;
    this.exitCode = details.exitCode ?? null;
    this.signal = details.signal ?? null;
    this.stderr = details.stderr ?? "";
    this.retryAfterMs = details.retryAfterMs ?? 0;
  }
}
