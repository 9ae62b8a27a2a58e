"""Deadlines and cancels on a worker that stops requests itself (the
``timeoutMs`` and ``cancel`` extensions it lists in ``version``): the worker
and its digest cache are kept. First against the protocol-speaking stand-in
(tests/fake_worker.py), then against the real worker when it has them."""

import asyncio
import os
import time
import unittest
from typing import Any, List

from helpers import TestCase, needs_real_extensions

from qorvane_native import ClientCodes, RestartEvent, StartEvent, VersionInfo


class StandInTest(TestCase):
    def events(self) -> "tuple[List[Any], Any]":
        seen: List[Any] = []
        return seen, seen.append

    def test_start_reads_the_extensions_and_falls_back_without_version(self) -> None:
        w = self.open_worker(self.fake_worker())
        w.ping()
        self.assertEqual(w.version_info, VersionInfo("0.1.0", 1, ["timeoutMs", "cancel"]))
        self.assertEqual(w.extensions, {"timeoutMs", "cancel"})
        old = self.open_worker(self.fake_worker(FAKE_NO_VERSION="1"))
        old.ping()
        self.assertEqual((old.version_info, old.extensions), (VersionInfo(None, 1, []), frozenset()))

    def test_a_deadline_is_sent_and_the_worker_stops_the_request_itself(self) -> None:
        seen, listen = self.events()
        w = self.open_worker(self.fake_worker(), on_event=listen)
        w.ping()
        pid = w.pid
        started = time.monotonic()
        err = self.failure(lambda: w.glob("sleep:10000", "**/*", timeout=0.3), ClientCodes.TIMEOUT)
        self.assertLess(time.monotonic() - started, 3)
        self.assertEqual(err.message, "glob timed out after 0.3 s; the worker stopped it and kept running")
        assert err.partial is not None
        self.assertEqual((err.partial.data.complete, err.partial.data.interrupted, err.partial.data.matches), (False, "deadline", ["partial"]))
        # The same worker answers the next request; only requests that can
        # be stopped carry the deadline, and only when the caller's args are
        # an object (an array stays as it was written).
        self.assertTrue(w.ping().data.pong)
        w.request("glob", ["sleep:0"])
        self.assertEqual(w.pid, pid)
        self.assertEqual([type(e) for e in seen], [StartEvent])
        sent = [(r["command"], r.get("args")) for r in self.received()]
        self.assertEqual(sent[2:], [("ping", None), ("glob", {"root": "sleep:10000", "pattern": "**/*", "timeoutMs": 300}),
                                    ("ping", None), ("glob", ["sleep:0"])])

    def test_a_worker_without_version_is_killed_at_the_deadline(self) -> None:
        seen, listen = self.events()
        w = self.open_worker(self.fake_worker(FAKE_NO_VERSION="1"), on_event=listen)
        w.ping()
        err = self.failure(lambda: w.glob("sleep:10000", timeout=0.3), ClientCodes.TIMEOUT)
        self.assertEqual(err.message, "glob timed out after 0.3 s; the worker was killed")
        self.assertIsNone(err.partial)
        self.assertTrue(w.ping().data.pong)
        self.assertIn(RestartEvent("timeout", 0.0, 0), seen)
        self.assertNotIn("timeoutMs", str(self.received()))

    def test_a_worker_that_does_not_stop_in_time_is_killed_after_the_grace(self) -> None:
        seen, listen = self.events()
        w = self.open_worker(self.fake_worker(FAKE_IGNORE_STOP="1"), stop_grace=0.3, on_event=listen)
        w.ping()
        started = time.monotonic()
        fut = w.submit("glob", {"root": "sleep:10000"}, timeout=0.2)
        behind = w.submit("ping")
        err = self.failure(fut.result, ClientCodes.TIMEOUT)
        self.assertEqual(err.message, "glob timed out after 0.2 s; the worker was killed")
        self.assertTrue(behind.result().data.pong)
        self.assertLess(time.monotonic() - started, 3)
        self.assertIn(RestartEvent("timeout", 0.0, 1), seen)
        # And a cancel it ignores: the worker is replaced once the grace has passed.
        fut = w.submit("glob", {"root": "sleep:10000"}, timeout=None)
        time.sleep(0.1)
        fut.cancel()
        self.assertTrue(w.submit("ping").result(timeout=5).data.pong)
        self.assertIn(RestartEvent("cancelled", 0.0, 1), seen)

    def test_cancel_tells_the_worker_and_keeps_it(self) -> None:
        seen, listen = self.events()
        w = self.open_worker(self.fake_worker(), on_event=listen)
        w.ping()
        pid = w.pid
        running = w.submit("search", {"root": "sleep:10000", "pattern": "x"})
        waiting = w.submit("snapshot", {"root": "sleep:10000"})
        behind = w.submit("glob", {"root": "sleep:0"})
        time.sleep(0.1)
        started = time.monotonic()
        # The one waiting its turn first, then the running one.
        self.assertTrue(waiting.cancel())
        self.assertTrue(running.cancel())
        self.assertEqual(behind.result(timeout=5).data.matches, ["all", "of", "it"])
        self.assertLess(time.monotonic() - started, 2)
        self.assertEqual(w.pid, pid)
        self.assertEqual([type(e) for e in seen], [StartEvent])
        cancels = [r["args"]["id"] for r in self.received() if r["command"] == "cancel"]
        self.assertEqual(cancels, [waiting.request_id, running.request_id])
        # A request answered before its cancel: the cancel is a no-op.
        done = w.submit("glob", {"root": "sleep:0"})
        done.result()
        self.assertFalse(done.cancel())

    def test_asyncio_task_cancel_sends_cancel(self) -> None:
        async def main() -> None:
            w = self.open_async_worker(self.fake_worker())
            await w.ping()
            task = asyncio.ensure_future(w.snapshot("sleep:10000"))
            await asyncio.sleep(0.1)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
            self.assertTrue((await asyncio.wait_for(w.ping(), 5)).data.pong)

        asyncio.run(main())
        sent = self.received()
        snapshot = next(r["id"] for r in sent if r["command"] == "snapshot")
        self.assertEqual([r["args"]["id"] for r in sent if r["command"] == "cancel"], [snapshot])

    def test_an_answer_still_arriving_at_the_deadline_is_read_not_failed(self) -> None:
        seen, listen = self.events()
        w = self.open_worker(self.fake_worker(FAKE_NO_VERSION="1"), on_event=listen)
        w.ping()
        # The answer takes about a second to come in, byte run by byte run.
        reply = w.request("slow_answer", {"ms": 1000}, timeout=0.3)
        self.assertEqual(len(reply.data["pad"]), 2000)
        self.assertEqual([type(e) for e in seen], [StartEvent])


class RealWorkerTest(TestCase):
    """Needs a worker whose ``version`` lists the extensions."""

    def sparse_tree(self) -> str:
        """64 files of 128 MiB that take no disk space: the walk is instant and
        hashing them takes seconds even on a quiet machine with fast SHA-256
        (8 GiB at about 2 GB/s a core), so a stop lands in the middle of it."""
        root = self.temp_dir()
        for k in range(64):
            with open(os.path.join(root, f"f{k:02d}.bin"), "wb") as f:
                f.truncate(128 << 20)
        return root

    @needs_real_extensions("cancel")
    def test_cancel_keeps_the_worker_and_its_digest_cache(self) -> None:
        root = self.sparse_tree()
        w = self.open_worker()
        w.ping()
        pid = w.pid
        cold = w.submit("snapshot", {"root": root})
        time.sleep(0.5)
        started = time.monotonic()
        self.assertTrue(cold.cancel(), "the snapshot ended before it was cancelled")
        self.assertTrue(w.ping(timeout=2).data.pong)
        self.assertLess(time.monotonic() - started, 1)
        warm = w.snapshot(root).data
        self.assertEqual(w.pid, pid)
        self.assertGreater(warm.cache.hits, 0, "digests computed before the cancel were kept")
        self.assertEqual(warm.cache.hits + warm.cache.misses, 64)

    @needs_real_extensions("timeoutMs")
    def test_a_deadline_returns_what_the_worker_had(self) -> None:
        root = self.sparse_tree()
        w = self.open_worker()
        w.ping()
        pid = w.pid
        started = time.monotonic()
        err = self.failure(lambda: w.snapshot(root, timeout=1.0), ClientCodes.TIMEOUT)
        self.assertLess(time.monotonic() - started, 2.5, "stopped by the worker, not by the client's backstop")
        assert err.partial is not None
        data = err.partial.data
        self.assertEqual((data.complete, data.interrupted), (False, "deadline"))
        hashed = sum(1 for e in data.entries if e.sha256)
        self.assertLess(hashed, 64)
        self.assertTrue(data.errors)
        self.assertEqual(w.pid, pid)
        self.assertGreaterEqual(w.snapshot(root).data.cache.hits, hashed, "every digest it had went into the cache")


if __name__ == "__main__":
    unittest.main()
