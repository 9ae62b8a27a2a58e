"""A 500,000-entry snapshot through the client: every entry arrives, and the
host's peak memory stays under three times the answer line."""

import json
import subprocess
import sys
import unittest

from helpers import SRC, WORKER_PATH, TestCase, big_tree

HOST = """
import json, resource, sys
sys.path.insert(0, sys.argv[1])
from qorvane_native import Worker
w = Worker(sys.argv[2])
w.ping()
before = w._core._proc.bytes_read
snap = w.snapshot(sys.argv[3], max_entries=500000, timeout=None).data
line = w._core._proc.bytes_read - before
paths = [e.path for e in snap.entries]
print(json.dumps({
    "entries": len(snap.entries),
    "hashed": sum(1 for e in snap.entries if e.sha256),
    "sorted": paths == sorted(paths),
    "errors": snap.errors,
    "line": line,
    "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
}))
w.close()
"""


class LargeSnapshotTest(TestCase):
    def test_500000_entries_in_under_three_times_the_line(self) -> None:
        root = big_tree(500_000)
        out = subprocess.run(
            [sys.executable, "-c", HOST, SRC, WORKER_PATH, root], stdout=subprocess.PIPE, check=True, timeout=600
        ).stdout
        got = json.loads(out)
        self.assertEqual(got["entries"], 500_000)
        self.assertEqual(got["errors"], ["batas 500000 entri tercapai"])
        self.assertGreater(got["hashed"], 490_000)
        self.assertTrue(got["sorted"])
        ratio = got["peak"] / got["line"]
        print(f"\n500,000-entry snapshot: line {got['line']} bytes, host peak RSS {got['peak']} bytes ({ratio:.2f} x the line)",
              file=sys.stderr)
        self.assertGreater(got["line"], 100_000_000)
        self.assertLess(ratio, 3.0)


if __name__ == "__main__":
    unittest.main()
