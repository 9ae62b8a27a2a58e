#!/usr/bin/env python3
"""Times how fast a worker stops a request: from the deadline, the cancel or
the closing of its output to the answer (or, for the closing, to the
worker's exit). One fresh worker process per measurement.

usage: bench/stop_driver.py WORKER REQUEST_FILE MODE AFTER_MS [RUNS]
  REQUEST_FILE holds one request line (its id is replaced by 1).
  MODE deadline: args.timeoutMs = AFTER_MS; the figure is the answer's
       durationMs minus AFTER_MS (the deadline and the answer are both
       timed by the worker from the request's start), and the wall time
       from the deadline to the answer line read;
  MODE cancel: a cancel is written AFTER_MS after the request; the figure
       is the wall time from writing the cancel to reading the answer;
  MODE gone: the read end of the worker's output is closed AFTER_MS after
       the request; the figure is the wall time to the worker's exit.
Prints one line: "median-ms (min-max) outcome", outcome being the answer's
"interrupted" value, "finished" when it ended before the stop, or the
exit status for MODE gone.
"""
import json
import os
import select
import subprocess
import sys
import time

# The longest a figure waits for the answer (or exit) after the stop.
CAP_S = 60


class NoAnswer(Exception):
    pass


def read_line(proc, timeout):
    buf = b""
    end = time.monotonic() + timeout
    fd = proc.stdout.fileno()
    while b"\n" not in buf:
        left = end - time.monotonic()
        if left <= 0:
            return None
        r, _, _ = select.select([fd], [], [], left)
        if not r:
            continue
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return None
        buf += chunk
    return buf.split(b"\n", 1)[0]


def outcome_of(answer):
    if "error" in answer:
        return answer["error"]["code"]
    return answer["data"].get("interrupted", "finished")


def one(worker, request, mode, after_ms):
    req = json.loads(request)
    if isinstance(req, dict):
        req["id"] = 1
        if mode == "deadline":
            if not isinstance(req.get("args"), dict):
                req["args"] = {}
            req["args"]["timeoutMs"] = after_ms
    line = (json.dumps(req) + "\n").encode()
    env = dict(os.environ, QORVANE_NATIVE_FAULT_TEST="1")
    proc = subprocess.Popen([worker], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    try:
        start = time.monotonic()
        proc.stdin.write(line)
        proc.stdin.flush()
        if mode == "deadline":
            answer = read_line(proc, after_ms / 1000 + CAP_S)
            if answer is None:
                raise NoAnswer()
            wall = (time.monotonic() - start) * 1000 - after_ms
            data = json.loads(answer)
            took = data["metrics"]["durationMs"] - after_ms
            return max(took, 0), wall, outcome_of(data)
        time.sleep(after_ms / 1000)
        if mode == "cancel":
            t0 = time.monotonic()
            proc.stdin.write(b'{"id":"c","command":"cancel","args":{"id":1}}\n')
            proc.stdin.flush()
            answer = read_line(proc, CAP_S)
            if answer is None:
                raise NoAnswer()
            took = (time.monotonic() - t0) * 1000
            data = json.loads(answer)
            return took, took, outcome_of(data)
        # gone
        t0 = time.monotonic()
        proc.stdout.close()
        try:
            status = proc.wait(CAP_S)
        except subprocess.TimeoutExpired:
            raise NoAnswer()
        took = (time.monotonic() - t0) * 1000
        return took, took, "exit %d" % status
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    worker, request_file, mode, after_ms = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    runs = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    request = open(request_file).readline()
    figures, walls, outcome = [], [], None
    for _ in range(runs):
        try:
            took, wall, outcome = one(worker, request, mode, after_ms)
        except NoAnswer:
            print("no answer within %d s" % CAP_S)
            return
        figures.append(took)
        walls.append(wall)
    figures.sort()
    walls.sort()
    mid = figures[len(figures) // 2]
    if mode == "deadline":
        print("%.0f (%.0f-%.0f; wall %.0f) %s" % (mid, figures[0], figures[-1], walls[len(walls) // 2], outcome))
    else:
        print("%.0f (%.0f-%.0f) %s" % (mid, figures[0], figures[-1], outcome))


if __name__ == "__main__":
    main()
