"""Peak memory of a host receiving one large snapshot answer, through the
client or through a bare loop (readline and json.loads, the answer kept as
decoded JSON), next to the size of the answer line.

    python3 snapshot_rss.py client|bare ROOT [MAX_ENTRIES]

Prints entries, the line's size and the host's peak RSS (its own, not the
worker's). The worker is $QORVANE_NATIVE_PATH.
"""

import json
import os
import resource
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))

from qorvane_native import Worker  # noqa: E402

BINARY = os.environ["QORVANE_NATIVE_PATH"]


def main() -> None:
    mode, root = sys.argv[1], sys.argv[2]
    max_entries = int(sys.argv[3]) if len(sys.argv) > 3 else 500000
    if mode == "client":
        w = Worker(BINARY, max_response_bytes=1 << 30)
        w.ping()
        before = w._core._proc.bytes_read  # type: ignore[union-attr]
        entries = len(w.snapshot(root, max_entries=max_entries, timeout=None).data.entries)
        line = w._core._proc.bytes_read - before  # type: ignore[union-attr]
        w.close()
    else:
        proc = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        request = {"id": 1, "command": "snapshot", "args": {"root": root, "max_entries": max_entries}}
        proc.stdin.write(json.dumps(request).encode() + b"\n")  # type: ignore[union-attr]
        proc.stdin.close()  # type: ignore[union-attr]
        raw = proc.stdout.readline()  # type: ignore[union-attr]
        line = len(raw)
        entries = len(json.loads(raw)["data"]["entries"])
        proc.wait()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(f"entries: {entries}")
    print(f"line_bytes: {line}")
    print(f"peak_rss_bytes: {peak}")
    print(f"peak_over_line: {peak / line:.2f}")


if __name__ == "__main__":
    main()
