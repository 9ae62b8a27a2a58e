export { Worker, DEFAULT_TIMEOUTS, DEFAULT_OTHER_TIMEOUT, DEFAULT_MAX_RESPONSE_BYTES, KNOWN_PROTOCOL_VERSIONS } from "./worker.js";
export type { WorkerOptions, RequestOptions, StartEvent, ExitEvent, RestartEvent, CloseResult } from "./worker.js";
export { QorvaneError, ClientCodes } from "./errors.js";
export type { ClientCode, ErrorDetails } from "./errors.js";
export { diffSnapshots } from "./diff.js";
export type { SnapshotDiff, ChangedEntry, UnknownEntry, MetadataField } from "./diff.js";
export type * from "./types.js";
