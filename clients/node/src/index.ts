export {
  Worker,
  DEFAULT_TIMEOUTS,
  DEFAULT_OTHER_TIMEOUT,
  DEFAULT_MAX_RESPONSE_BYTES,
  DEFAULT_DEADLINE_GRACE_MS,
  KNOWN_PROTOCOL_VERSIONS,
  MAX_TIMEOUT_MS,
  NO_DEADLINE,
} from "./worker.js";
export type {
  WorkerOptions,
  RequestOptions,
  StartEvent,
  ExitEvent,
  RestartEvent,
  WarningEvent,
  WorkerEvents,
  CloseResult,
} from "./worker.js";
export { QorvaneError, ClientCodes, WorkerCodes } from "./errors.js";
export type { ClientCode, WorkerCode, ErrorCode, ErrorDetails } from "./errors.js";
export { diffSnapshots } from "./diff.js";
export type { SnapshotDiff, ChangedEntry, UnknownEntry, MetadataField } from "./diff.js";
export { locateWorker, platformPackageName } from "./locate.js";
export type { LocatedWorker } from "./locate.js";
export { CLIENT_VERSION } from "./version.js";
export type * from "./types.js";
