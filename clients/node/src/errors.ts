import type { Metrics } from "./types.js";

/**
 * Codes the client itself raises; every other code comes from the worker
 * (INVALID_ARGS, GLOB_FAILED, SEARCH_FAILED, ...).
 */
export const ClientCodes = {
  /** The request's deadline passed; the worker was killed and replaced. */
  TIMEOUT: "TIMEOUT",
  /** The request's AbortSignal fired. */
  ABORTED: "ABORTED",
  /** The worker exited while it was working on this request. */
  WORKER_EXITED: "WORKER_EXITED",
  /** The worker exited too often inside the restart window; retry later. */
  UNAVAILABLE: "UNAVAILABLE",
  /** The response line was longer than `maxResponseBytes`; the worker was killed. */
  RESPONSE_TOO_LARGE: "RESPONSE_TOO_LARGE",
  /** The worker speaks a protocol version this client does not know. */
  PROTOCOL_MISMATCH: "PROTOCOL_MISMATCH",
  /** The worker wrote something that is not a response to this request. */
  PROTOCOL_ERROR: "PROTOCOL_ERROR",
  /** The binary could not be started. */
  SPAWN_FAILED: "SPAWN_FAILED",
  /** close() was called before the request could be answered. */
  CLOSED: "CLOSED",
} as const;

export type ClientCode = (typeof ClientCodes)[keyof typeof ClientCodes];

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
 * that failed, or one of `ClientCodes` when supervision failed it. `metrics`
 * is the worker's counters when the worker answered, else null.
 */
export class QorvaneError extends Error {
  readonly code: string;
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

  constructor(code: string, message: string, details: ErrorDetails) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = "QorvaneError";
    this.code = code;
    this.command = details.command;
    this.metrics = details.metrics ?? null;
    this.exitCode = details.exitCode ?? null;
    this.signal = details.signal ?? null;
    this.stderr = details.stderr ?? "";
    this.retryAfterMs = details.retryAfterMs ?? 0;
  }
}
