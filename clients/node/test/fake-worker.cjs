#!/usr/bin/env node
// A stand-in for the worker that speaks the protocol with its extensions
// (`version`, `timeoutMs`, `cancel`), so the client's use of them can be
// tested before and apart from a real worker that has them. Behaviour comes
// from the JSON object in argv[2]:
//   version        the `version` answer's version; null: answers UNKNOWN_COMMAND
//   extensions     default ["timeoutMs", "cancel"]
//   ignoreCancel   cancels are answered but do not stop anything
//   ignoreDeadline timeoutMs does not stop anything
//   startDelayMs   nothing is answered before this
//   garbage        every line is answered with a line that is not JSON
//   record         a file that gets every line received
// Work commands (glob, search, snapshot) take `workMs` in their args: how long
// the work lasts; `__test_hang` never ends. Lines are read while it works, and
// answered one at a time, in order.
"use strict";
const fs = require("node:fs");
const readline = require("node:readline");

const config = { version: "0.1.0", extensions: ["timeoutMs", "cancel"], ...JSON.parse(process.argv[2] || "{}") };
const metrics = { durationMs: 0, filesScanned: 0, bytesScanned: 0 };
const queue = []; // read, not yet answered; queue[0] runs
let running = false;
const startAt = Date.now() + (config.startDelayMs || 0);

function answer(id, ok, body) {
  process.stdout.write(JSON.stringify(ok ? { id, ok, data: body, metrics } : { id, ok, error: body, metrics }) + "\n");
}

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  if (config.record) fs.appendFileSync(config.record, line + "\n");
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    req = { id: null, command: "" };
  }
  const item = { req, cancelled: false, wake: null, found: null };
  if (req.command === "cancel" && config.extensions.includes("cancel")) {
    const target = JSON.stringify(req.args && req.args.id);
    const hit = queue.find((q) => q.req.command !== "cancel" && JSON.stringify(q.req.id) === target);
    item.found = Boolean(hit);
    if (hit && !config.ignoreCancel) {
      hit.cancelled = true;
      if (hit.wake) hit.wake();
    }
  }
  queue.push(item);
  if (!running) run();
});
process.stdin.on("end", () => {
  if (!running && queue.length === 0) process.exit(0);
});

async function run() {
  running = true;
  const wait = startAt - Date.now();
  if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  while (queue.length > 0) {
    await serve(queue[0]);
    queue.shift();
  }
  running = false;
  if (process.stdin.readableEnded) process.exit(0);
}

async function serve(item) {
  const { id, command, args } = item.req;
  if (config.garbage) return void process.stdout.write("garbage\n");
  switch (command) {
    case "capabilities":
      return answer(id, true, { protocolVersion: config.protocolVersion ?? 1, commands: ["ping", "capabilities", "glob", "search", "snapshot"] });
    case "version":
      if (config.version === null) return answer(id, false, { code: "UNKNOWN_COMMAND", message: "command tidak dikenal: version" });
      return answer(id, true, { version: config.version, protocolVersion: 1, extensions: config.extensions });
    case "ping":
      return answer(id, true, { pong: true, protocolVersion: 1 });
    case "cancel":
      return answer(id, true, { found: item.found });
    case "__test_hang":
      return new Promise(() => {});
    case "glob":
    case "search":
    case "snapshot": {
      const workMs = (args && args.workMs) || 0;
      const deadline = config.ignoreDeadline || !(args && args.timeoutMs) ? Infinity : args.timeoutMs;
      let why = null;
      if (item.cancelled) why = "cancelled";
      else {
        await new Promise((resolve) => {
          const t = setTimeout(resolve, Math.min(workMs, deadline));
          item.wake = () => (clearTimeout(t), resolve());
        });
        item.wake = null;
        if (item.cancelled) why = "cancelled";
        else if (deadline < workMs) why = "deadline";
      }
      if (why) return answer(id, true, { complete: false, matches: [], interrupted: why });
      return answer(id, true, { complete: true, matches: ["done"] });
    }
    default:
      return answer(id, false, { code: "UNKNOWN_COMMAND", message: `command tidak dikenal: ${command}` });
  }
}
