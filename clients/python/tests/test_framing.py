"""Cutting output into lines and parsing them, whatever the chunk boundaries."""

import json
import random
import tracemalloc
import types
import unittest

import helpers  # noqa: F401  (puts the package on the path)

from qorvane_native import _framing
from qorvane_native._core import _snapshot_hook
from qorvane_native._framing import LineError, LineSplitter
from qorvane_native.types import SnapshotEntry


def random_value(rng: random.Random, depth: int = 0):  # type: ignore[no-untyped-def]
    r = rng.random()
    if depth > 5 or r < 0.3:
        return rng.choice([0, 1, -2.5, 1e-7, 3.25e20, 12345678901234567890, None, True, False, "", 'q"\\b', "é😀\u2028", "\x01"])
    if r < 0.65:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {rng.choice(["a", "b", "ü", 'k"']): random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def feed(splitter: LineSplitter, data: bytes, rng: random.Random, most: int) -> None:
    i = 0
    while i < len(data):
        k = rng.randint(1, most)
        splitter.push(data[i : i + k])
        i += k


class FramingTest(unittest.TestCase):
    def test_agrees_with_json_loads_on_any_split(self) -> None:
        rng = random.Random(7)
        for round_ in range(3000):
            values = [random_value(rng) for _ in range(rng.randint(1, 4))]
            data = b"".join(
                json.dumps(v, ensure_ascii=rng.random() < 0.5, separators=(",", ":") if rng.random() < 0.7 else None).encode() + b"\n"
                for v in values
            )
            got: list = []
            # stream_from 0: every line through the streaming parser.
            splitter = LineSplitter(1 << 30, got.extend, self.fail, stream_from=rng.choice([0, 1, 8, 1 << 20]))
            feed(splitter, data, rng, rng.choice([3, 40, 1000]))
            self.assertEqual(got, values, data)

    def test_a_line_that_is_not_json_is_reported_not_guessed(self) -> None:
        rng = random.Random(8)
        for _ in range(2000):
            text = json.dumps(random_value(rng), separators=(",", ":")).encode()
            bad = text[: rng.randint(0, len(text) - 1)] if rng.random() < 0.7 else text + rng.choice([b"]", b"}", b",1", b"x"])
            try:
                expected = json.loads(bad)
            except ValueError:
                expected = LineError
            for stream_from in (0, 1 << 20):
                got: list = []
                LineSplitter(1 << 30, got.extend, self.fail, stream_from=stream_from).push(bad + b"\n")
                if expected is LineError:
                    self.assertIsInstance(got[0], LineError, bad)
                else:
                    self.assertEqual(got, [expected], bad)
        got = []
        LineSplitter(1 << 30, got.extend, self.fail).push(b"\xff\xfe\n")
        self.assertIsInstance(got[0], LineError)

    def test_a_long_answer_keeps_snapshot_entries_as_records(self) -> None:
        entry = {"ctimeNs": "1", "gid": 0, "kind": "file", "mode": 33188, "mtimeNs": "2", "path": "a", "sha256": "0" * 64, "size": 3, "uid": 0}
        answer = {"id": 1, "ok": True, "data": {"cache": {"hits": 0, "misses": 2}, "complete": True,
                                              "entries": [entry, {**entry, "kind": "link", "target": "x/y"}],
                                              "errors": ["e: 1"], "maxEntries": 9, "mode": "evidence"},
                  "metrics": {"durationMs": 1, "filesScanned": 2, "bytesScanned": 3}}
        got: list = []
        splitter = LineSplitter(1 << 30, got.extend, self.fail, lambda: _snapshot_hook, stream_from=0)
        feed(splitter, json.dumps(answer).encode() + b"\n", random.Random(9), 50)
        entries = got[0]["data"]["entries"]
        self.assertEqual([type(e) for e in entries], [SnapshotEntry, SnapshotEntry])
        self.assertEqual(entries[1].target, "x/y")
        self.assertEqual(entries[0]._asdict(), {**entry, "target": None})
        self.assertEqual(got[0]["data"]["errors"], ["e: 1"])

    def test_an_oversized_line_is_dropped_as_it_grows(self) -> None:
        overflows: list = []
        lines: list = []
        splitter = LineSplitter(1 << 20, lines.extend, overflows.append, stream_from=256 << 10)
        splitter.push(b'{"id":1}\n')
        chunk = b"x" * (64 << 10)
        tracemalloc.start()
        for _ in range(800):  # 50 MiB of one line
            splitter.push(chunk)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        self.assertEqual(lines, [{"id": 1}])
        self.assertEqual(len(overflows), 1)
        self.assertGreater(overflows[0], 1 << 20)
        self.assertLess(peak, 4 << 20, "held no more than the limit and a chunk")
        splitter.push(b"\n{}\n")
        self.assertEqual(lines, [{"id": 1}], "nothing after the overflow")

    def test_a_long_value_is_not_rescanned_per_chunk(self) -> None:
        # A 3 MiB string arriving in 1 KiB pieces: a decode tried again on
        # every piece would scan the string 3072 times.
        value = {"data": {"payload": "x" * (3 << 20)}}
        data = json.dumps(value).encode() + b"\n"
        scans = []
        real = json.JSONDecoder

        class Counting:
            def __init__(self) -> None:
                scan = real().scan_once
                self.scan_once = lambda s, i: (scans.append(i), scan(s, i))[1]

        _framing.json = types.SimpleNamespace(JSONDecoder=Counting, loads=json.loads)
        self.addCleanup(setattr, _framing, "json", json)
        got: list = []
        splitter = LineSplitter(1 << 30, got.extend, self.fail, stream_from=0)
        for i in range(0, len(data), 1024):
            splitter.push(data[i : i + 1024])
        self.assertEqual(got, [value])
        self.assertLess(len(scans), 40)


if __name__ == "__main__":
    unittest.main()
