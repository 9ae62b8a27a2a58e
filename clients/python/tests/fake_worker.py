"""A stand-in for the worker with the protocol extensions (version,
timeoutMs, cancel), for the client's tests of them. Speaks the wire protocol;
no file is read. glob, search and snapshot "work" for the number of
milliseconds in their root ("sleep:800"), stopping early at their timeoutMs
or a cancel with a partial answer. Settings, from the environment:

  FAKE_LOG              file that gets every line read, as read
  FAKE_NO_VERSION=1     answer version with UNKNOWN_COMMAND (no extensions)
  FAKE_IGNORE_STOP=1    list the extensions but never stop early
  FAKE_PROTOCOL=N       the protocolVersion to report
"""

import json
import os
import queue
import sys
import threading
import time

LOG = os.environ.get("FAKE_LOG")
NO_VERSION = os.environ.get("FAKE_NO_VERSION") == "1"
IGNORE_STOP = os.environ.get("FAKE_IGNORE_STOP") == "1"
PROTOCOL = int(os.environ.get("FAKE_PROTOCOL", "1"))

out_lock = threading.Lock()
work: "queue.Queue" = queue.Queue(maxsize=1000)
state_lock = threading.Lock()
running = None  # [id, stop event, reason list] of the request being worked on
waiting = []  # [request, cancelled flag] read and not yet started


def send(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def answer(req, data=None, error=None):
    msg = {"id": req.get("id"), "ok": error is None}
    if error is None:
        msg["data"] = data
    else:
        msg["error"] = {"code": error[0], "message": error[1]}
    msg["metrics"] = {"durationMs": 0, "filesScanned": 0, "bytesScanned": 0}
    send(msg)


def reader():
    global running
    log = open(LOG, "a") if LOG else None
    for raw in sys.stdin:
        if log:
            log.write(raw)
            log.flush()
        req = json.loads(raw)
        entry = [req, None]
        if req.get("command") == "cancel" and not NO_VERSION:
            target = (req.get("args") or {}).get("id")
            found = False
            with state_lock:
                if running is not None and running[0] == target:
                    running[2].append("cancelled")
                    running[1].set()
                    found = True
                else:
                    for item in waiting:
                        if item[0].get("id") == target and item[1] is None:
                            item[1] = "cancelled"
                            found = True
                            break
            entry[1] = ("found", found)
        with state_lock:
            waiting.append(entry)
        work.put(entry)
    work.put(None)


def main():
    global running
    threading.Thread(target=reader, daemon=True).start()
    while True:
        entry = work.get()
        if entry is None:
            return
        with state_lock:
            waiting.remove(entry)
        req, mark = entry
        cmd = req.get("command")
        args = req.get("args") or {}
        if isinstance(args, list):
            args = {"root": args[0]} if args else {}
        if cmd == "ping":
            answer(req, {"pong": True, "protocolVersion": PROTOCOL})
        elif cmd == "capabilities":
            answer(req, {
                "commands": ["ping", "capabilities", "glob", "search", "snapshot"],
                "glob": {"gitignore": True, "maxFiles": 4000, "maxMatches": 200, "symlinkPolicy": "skip"},
                "protocolVersion": PROTOCOL,
                "search": {"gitignore": True, "includeGlob": True, "literal": True, "regex": True, "symlinkPolicy": "skip"},
                "snapshot": {"modes": ["evidence", "integrity"], "sha256": True, "symlinkPolicy": "record-not-follow"},
            })
        elif cmd == "version" and not NO_VERSION:
            answer(req, {"version": "0.1.0", "protocolVersion": PROTOCOL, "extensions": ["timeoutMs", "cancel"]})
        elif cmd == "cancel" and mark is not None:
            answer(req, {"found": mark[1]})
        elif cmd in ("glob", "search", "snapshot"):
            ms = int(str(args.get("root", "sleep:0")).split(":")[1])
            stop = threading.Event()
            reasons = []
            if mark == "cancelled" and not IGNORE_STOP:
                reasons.append("cancelled")  # waited its turn: answered at once
            else:
                with state_lock:
                    running = [req.get("id"), stop, reasons]
                limit = ms / 1000
                deadline = args.get("timeoutMs")
                if deadline is not None and not NO_VERSION and not IGNORE_STOP and deadline / 1000 < limit:
                    if not stop.wait(deadline / 1000):
                        reasons.append("deadline")
                elif IGNORE_STOP:
                    time.sleep(limit)
                else:
                    stop.wait(limit)
                with state_lock:
                    running = None
            interrupted = reasons[0] if reasons and not IGNORE_STOP else None
            data = {"complete": interrupted is None, "matches": ["partial"] if interrupted else ["all", "of", "it"], "truncated": False}
            if cmd == "search":
                data = {"complete": interrupted is None, "matches": []}
            if cmd == "snapshot":
                data = {"cache": {"hits": 0, "misses": 0}, "complete": interrupted is None, "entries": [], "errors": [], "maxEntries": 50000, "mode": "evidence"}
            if interrupted:
                data["interrupted"] = interrupted
            answer(req, data)
        elif cmd == "slow_answer":
            # An answer that takes `ms` to arrive: its bytes trickle out.
            ms = int(args.get("ms", 1000))
            line = json.dumps({"id": req.get("id"), "ok": True, "data": {"pad": "y" * 2000}, "metrics": {"durationMs": 0, "filesScanned": 0, "bytesScanned": 0}}) + "\n"
            with out_lock:
                step = max(1, len(line) // 20)
                for k in range(0, len(line), step):
                    sys.stdout.write(line[k:k + step])
                    sys.stdout.flush()
                    time.sleep(ms / 20000)
        else:
            answer(req, error=("UNKNOWN_COMMAND", f"command tidak dikenal: {cmd}"))


if __name__ == "__main__":
    main()
