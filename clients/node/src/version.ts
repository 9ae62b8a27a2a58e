/** This client's version; a worker of another version is reported at start-up. */
export const CLIENT_VERSION = "0.1.0";
