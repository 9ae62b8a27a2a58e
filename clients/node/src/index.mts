// The ES module entry: the very objects of the CommonJS one, not copies, so
// that `instanceof QorvaneError` holds whichever way a host loads the package.
export {
  Worker,
  DEFAULT_TIMEOUTS,
  DEFAULT_OTHER_TIMEOUT,
  DEFAULT_MAX_RESPONSE_BYTES,
  DEFAULT_DEADLINE_GRACE_MS,
  KNOWN_PROTOCOL_VERSIONS,
  MAX_TIMEOUT_MS,
  NO_DEADLINE,
  QorvaneError,
  ClientCodes,
  WorkerCodes,
  diffSnapshots,
  locateWorker,
  platformPackageName,
  CLIENT_VERSION,
} from "./index.js";
export type * from "./index.js";
