"""Every command through Worker and AsyncWorker against the real worker."""

import asyncio
import hashlib
import os
import resource
import shutil
import sysconfig
import unittest

from helpers import FAULT_ENV, WORKER_PATH, TestCase, write_tree

from qorvane_native import (
    AsyncWorker,
    ClientCodes,
    GlobResult,
    Metrics,
    PingResult,
    QorvaneError,
    SearchMatch,
    SnapshotEntry,
    Worker,
    find_binary,
)

TREE = {
    "a/one.txt": "hello\nworld\n",
    "a/two.md": "# Hello World\n",
    "b/three.txt": "nothing here\n",
}


class CommandsTest(TestCase):
    def test_round_trips_every_command_with_typed_results(self) -> None:
        root = self.temp_dir()
        write_tree(root, TREE)
        w = self.open_worker()

        ping = w.ping()
        self.assertEqual(ping.data, PingResult(True, 1))
        self.assertEqual(ping.metrics._replace(durationMs=0), Metrics(0, 0, 0))

        caps = w.capabilities().data
        self.assertEqual(caps.commands, ["ping", "capabilities", "glob", "search", "snapshot"])
        self.assertEqual((caps.glob.maxFiles, caps.glob.maxMatches), (4000, 200))
        self.assertEqual(caps.snapshot.modes, ["evidence", "integrity"])
        self.assertEqual(w.start_capabilities, caps)

        glob = w.glob(root, "**/*.txt")
        self.assertEqual(glob.data, GlobResult(True, ["a/one.txt", "b/three.txt"], False))
        self.assertEqual(glob.metrics.filesScanned, 3)
        self.assertEqual(w.glob(root, path="a").data.matches, ["a/one.txt", "a/two.md"])

        search = w.search(root, "wor")
        self.assertEqual(search.data.matches, [SearchMatch(2, "a/one.txt", "world")])
        self.assertTrue(search.data.complete)
        self.assertEqual((search.metrics.filesScanned, search.metrics.bytesScanned), (3, 12 + 14 + 13))
        folded = w.search(root, "hello", case_sensitive=False, include="**/*.md")
        self.assertEqual(folded.data.matches, [SearchMatch(1, "a/two.md", "# Hello World")])

        snap = w.snapshot(root)
        self.assertEqual((snap.data.mode, snap.data.maxEntries, snap.data.cache), ("evidence", 50000, (0, 3)))
        self.assertEqual(
            [(e.path, e.kind) for e in snap.data.entries],
            [("./", "dir"), ("a/", "dir"), ("a/one.txt", "file"), ("a/two.md", "file"), ("b/", "dir"), ("b/three.txt", "file")],
        )
        one = next(e for e in snap.data.entries if e.path == "a/one.txt")
        self.assertIsInstance(one, SnapshotEntry)
        self.assertEqual(one.sha256, hashlib.sha256(TREE["a/one.txt"].encode()).hexdigest())
        self.assertEqual(one.size, 12)
        self.assertEqual(int(one.mtimeNs), os.lstat(os.path.join(root, "a/one.txt")).st_mtime_ns)
        self.assertEqual(snap.metrics.filesScanned, 6)
        # The digest cache lives as long as the worker.
        self.assertEqual(w.snapshot(root).data.cache, (3, 0))
        integrity = w.snapshot(root, mode="integrity", max_entries=3).data
        self.assertEqual((len(integrity.entries), integrity.complete), (3, False))
        self.assertTrue(all(e.sha256 is None for e in integrity.entries))

        # A command the client has no record for comes back as decoded JSON.
        self.assertEqual(w.request("ping", {"ignored": [1, 2]}).data, PingResult(True, 1))
        raw = w.submit("glob", {"root": root, "pattern": "b/*"}).result()
        self.assertEqual(raw.data.matches, ["b/three.txt"])

    def test_async_round_trip_and_context_managers(self) -> None:
        root = self.temp_dir()
        write_tree(root, TREE)

        async def main() -> None:
            async with AsyncWorker(WORKER_PATH) as w:
                ping, glob, search = await asyncio.gather(w.ping(), w.glob(root, "**/*.md"), w.search(root, "here"))
                self.assertEqual(ping.data, PingResult(True, 1))
                self.assertEqual(glob.data.matches, ["a/two.md"])
                self.assertEqual(search.data.matches, [SearchMatch(1, "b/three.txt", "nothing here")])
                self.assertEqual(len((await w.snapshot(root)).data.entries), 6)
                with self.assertRaises(QorvaneError) as ctx:
                    await w.search(root, "")
                self.assertEqual(ctx.exception.code, "SEARCH_FAILED")
            with self.assertRaises(QorvaneError) as ctx:
                await w.ping()
            self.assertEqual(ctx.exception.code, ClientCodes.CLOSED)

        asyncio.run(main())
        with Worker(WORKER_PATH) as w:
            self.assertTrue(w.ping().data.pong)
        self.failure(w.ping, ClientCodes.CLOSED)

    def test_failed_commands_raise_the_workers_code_message_and_metrics(self) -> None:
        root = self.temp_dir()
        write_tree(root, TREE)
        w = self.open_worker()
        cases = [
            ("glob root", lambda: w.glob(os.path.join(root, "missing")), "GLOB_FAILED",
             r"^root tidak dapat dibuka: No such file or directory \(os error 2\)$"),
            ("search pattern", lambda: w.search(root, ""), "SEARCH_FAILED", r"^pattern kosong$"),
            ("search regex", lambda: w.search(root, "(?=x)"), "SEARCH_FAILED", r"^regex tidak valid: "),
            ("snapshot mode", lambda: w.snapshot(root, mode="fast"), "SNAPSHOT_FAILED", r"^mode snapshot tidak dikenal: fast$"),
            ("args shape", lambda: w.request("glob", {"root": 5}), "INVALID_ARGS", r"^invalid type: integer `5`, expected a string$"),
            ("command", lambda: w.request("Ping"), "UNKNOWN_COMMAND", r"^command tidak dikenal: Ping$"),
            # Answered with id null; still paired by order.
            ("request size", lambda: w.request("ping", "x" * 1_048_577), "REQUEST_TOO_LARGE", r"^request melebihi 1 MiB$"),
        ]
        for name, call, code, message in cases:
            with self.subTest(name):
                err = self.failure(call, code)
                self.assertRegex(err.message, message)
                self.assertEqual(err.metrics._replace(durationMs=0), Metrics(0, 0, 0))
        pid = w.pid
        self.assertEqual(w.ping().data, PingResult(True, 1))
        self.assertEqual(w.pid, pid, "failures do not replace the worker")

    def test_arguments_json_cannot_express_fail_in_the_caller(self) -> None:
        w = self.open_worker()
        w.ping()
        pid = w.pid
        # A lone surrogate is not UTF-8 and would end the worker; NaN is not JSON.
        for args in ({"root": "\udcff"}, {"root": ".", "max_entries": float("nan")}, {"root": object()}):
            with self.subTest(args=repr(args)), self.assertRaises((ValueError, TypeError)):
                w.request("snapshot", args)
        with self.assertRaises(ValueError):
            w.ping(timeout=0)
        self.assertTrue(w.ping().data.pong)
        self.assertEqual(w.pid, pid)

    def test_pipelined_requests_are_answered_in_order(self) -> None:
        root = self.temp_dir()
        write_tree(root, TREE)
        w = self.open_worker()
        kinds = [
            (lambda: w.submit("glob", {"root": root, "pattern": "a/*"}), lambda r: ",".join(r.data.matches), "a/one.txt,a/two.md"),
            (lambda: w.submit("glob", {"root": root, "pattern": "b/*"}), lambda r: ",".join(r.data.matches), "b/three.txt"),
            (lambda: w.submit("search", {"root": root, "pattern": "here"}), lambda r: r.data.matches[0].path, "b/three.txt"),
            (lambda: w.submit("ping"), lambda r: str(r.data.pong), "True"),
            (lambda: w.submit("nope"), None, "command tidak dikenal: nope"),
        ]
        order = [(k * 7 + (k >> 3)) % len(kinds) for k in range(1000)]
        futures = [kinds[k][0]() for k in order]
        results = []
        for k, fut in zip(order, futures):
            read = kinds[k][1]
            results.append(read(fut.result()) if read else fut.exception().message)  # type: ignore[union-attr]
        self.assertEqual(results, [kinds[k][2] for k in order])

        # Far more than the pipe holds: what it does not take waits for room.
        big = [w.submit("ping", "p" * 4096) for _ in range(3000)]
        self.assertTrue(all(f.result().data.pong for f in big))

        async def burst() -> list:
            async with AsyncWorker(WORKER_PATH) as aw:
                replies = await asyncio.gather(*(aw.glob(root, "**/*.txt" if k % 2 else "**/*.md") for k in range(1000)))
                return [r.data.matches[-1] for r in replies]

        self.assertEqual(asyncio.run(burst()), ["a/two.md" if k % 2 == 0 else "b/three.txt" for k in range(1000)])

    def test_a_host_holding_many_descriptors(self) -> None:
        # The worker's pipes land past descriptor 1024, where select() cannot go.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 1200:
            self.skipTest(f"descriptor limit {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 1200) if hard == resource.RLIM_INFINITY else min(hard, max(soft, 1200)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        held = [os.open("/dev/null", os.O_RDONLY) for _ in range(1100)]
        self.addCleanup(lambda: [os.close(fd) for fd in held])
        w = self.open_worker(env=FAULT_ENV)
        w.ping()
        # Written while the worker sleeps: the pipe fills, and the rest waits for room.
        hang = w.submit("__test_hang", timeout=0.5)
        big = [w.submit("ping", "p" * 4096) for _ in range(300)]
        self.assertEqual(self.failure(hang.result, ClientCodes.TIMEOUT).command, "__test_hang")
        self.assertTrue(all(f.result(timeout=30).data.pong for f in big))

    def test_finds_the_binary_by_argument_variable_and_path(self) -> None:
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        bindir = self.temp_dir()
        shutil.copy(WORKER_PATH, os.path.join(bindir, "qorvane-native"))
        os.environ.pop("QORVANE_NATIVE_PATH", None)
        os.environ["PATH"] = f"{bindir}:/usr/bin:/bin"
        cases = [
            ("argument", lambda: Worker(WORKER_PATH), WORKER_PATH),
            ("variable", lambda: (os.environ.__setitem__("QORVANE_NATIVE_PATH", WORKER_PATH), Worker())[1], WORKER_PATH),
            ("PATH", lambda: (os.environ.pop("QORVANE_NATIVE_PATH"), Worker())[1], os.path.join(bindir, "qorvane-native")),
        ]
        for name, make, expected in cases:
            with self.subTest(name):
                w = make()
                self.assertEqual(w.binary, expected)
                self.assertTrue(w.ping().data.pong)
                self.assertEqual(w.close().exit_code, 0)
        os.environ["PATH"] = "/nonexistent"
        err = self.failure(find_binary, ClientCodes.SPAWN_FAILED)
        for place in ("$QORVANE_NATIVE_PATH (not set)", os.path.join(sysconfig.get_path("scripts"), "qorvane-native"), "PATH (/nonexistent)"):
            self.assertIn(place, err.message)
        # A path that cannot be started fails its requests, not the constructor.
        w = Worker(os.path.join(bindir, "missing"))
        self.assertIn("cannot start worker", self.failure(w.ping, ClientCodes.SPAWN_FAILED).message)


if __name__ == "__main__":
    unittest.main()
