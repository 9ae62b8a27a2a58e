import { existsSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { delimiter, dirname, join, sep } from "node:path";

/** The name of the binary, on PATH and inside the platform package. */
export const BINARY_NAME = "qorvane-native";

/**
 * The npm package that carries the worker binary for a platform and an
 * architecture (default: this process's, or `npm_config_arch` when a package
 * manager builds for another target).
 */
export function platformPackageName(platform: string = process.platform, arch: string = targetArch()): string {
  return `qorvane-native-${platform}-${arch}`;
}

function targetArch(): string {
  return process.env["npm_config_arch"] || process.arch;
}

/** Where the worker binary was found, and how. */
export interface LocatedWorker {
  file: string;
  source: "option" | "environment" | "package" | "PATH";
}

/**
 * Finds the worker binary: the `path` option, then QORVANE_NATIVE_PATH, then
 * the platform package (resolved from this module, so a host's nested
 * node_modules work), then PATH (the Debian package). A path inside an
 * Electron app.asar becomes its app.asar.unpacked twin when that exists.
 * Returns why nothing was found, naming the platform package, when nothing
 * was.
 */
export function locateWorker(path: string | undefined, searchPath: string | undefined): LocatedWorker | string {
  if (path !== undefined) return { file: unpackedAsar(path), source: "option" };
  const fromEnv = process.env["QORVANE_NATIVE_PATH"];
  if (fromEnv) return { file: unpackedAsar(fromEnv), source: "environment" };
  const pkg = platformPackageName();
  const inPackage = fromPackage(pkg);
  if (inPackage) return { file: inPackage, source: "package" };
  for (const dir of (searchPath ?? "").split(delimiter)) {
    if (!dir) continue;
    const file = join(dir, BINARY_NAME);
    if (isFile(file)) return { file, source: "PATH" };
  }
  return (
    `cannot find the ${BINARY_NAME} worker: no path option, QORVANE_NATIVE_PATH is not set, ` +
    `the package ${pkg} is not installed and ${BINARY_NAME} is not on PATH. ` +
    `Usual causes: optional dependencies were left out (npm --omit=optional, --no-optional, ` +
    `yarn --ignore-optional), or the lock file was made on another system and lacks ${pkg}; ` +
    `install it, or install the Debian package, or pass the path`
  );
}

function fromPackage(pkg: string): string | null {
  let manifest: string;
  try {
    // Resolved from this file: in a bundle, from the bundle's own folder.
    manifest = createRequire(__filename).resolve(`${pkg}/package.json`);
  } catch {
    return null;
  }
  const file = unpackedAsar(join(dirname(manifest), "bin", BINARY_NAME));
  return isFile(file) ? file : null;
}

/**
 * Electron serves files inside app.asar from memory, but a program can only
 * be started from the real file system: packagers put such files in
 * app.asar.unpacked, next to the archive.
 */
export function unpackedAsar(file: string): string {
  const marker = `${sep}app.asar${sep}`;
  const at = file.indexOf(marker);
  if (at < 0) return file;
  const unpacked = `${file.slice(0, at)}${sep}app.asar.unpacked${sep}${file.slice(at + marker.length)}`;
  return existsSync(unpacked) ? unpacked : file;
}

function isFile(file: string): boolean {
  try {
    return statSync(file).isFile();
  } catch {
    return false;
  }
}
