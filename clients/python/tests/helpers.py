"""Shared by the tests: the worker under test, temporary trees, stand-in workers."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import Any, Dict, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..", "src")
if SRC not in sys.path:
    sys.path.insert(0, SRC)

from qorvane_native import AsyncWorker, QorvaneError, Worker  # noqa: E402

REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))

#: The worker under test: $QORVANE_NATIVE_PATH, else the CMake build of this checkout.
WORKER_PATH = os.environ.get("QORVANE_NATIVE_PATH") or os.path.join(REPO, "build", "qorvane-native")
if not os.path.isfile(WORKER_PATH):
    raise SystemExit(f"worker binary not found at {WORKER_PATH}: build it with CMake or set QORVANE_NATIVE_PATH")

FAULT_ENV = {**os.environ, "QORVANE_NATIVE_FAULT_TEST": "1"}
FAKE_WORKER = os.path.join(HERE, "fake_worker.py")


def worker_extensions(path: str = WORKER_PATH) -> set:
    """The extensions a worker binary lists in ``version`` (none for a worker without the command)."""
    out = subprocess.run([path], input=b'{"id":1,"command":"version"}\n', stdout=subprocess.PIPE, timeout=30).stdout
    answer = json.loads(out.splitlines()[0])
    return set(answer["data"]["extensions"]) if answer["ok"] else set()


REAL_EXTENSIONS = worker_extensions()


def needs_real_extensions(*names: str):  # type: ignore[no-untyped-def]
    """Skips a test unless the real worker lists these extensions in ``version``."""
    missing = set(names) - REAL_EXTENSIONS
    return unittest.skipIf(missing, f"the worker at {WORKER_PATH} lacks {sorted(missing)} (checked with version)")


class TestCase(unittest.TestCase):
    def temp_dir(self, prefix: str = "qn-py-") -> str:
        d = tempfile.mkdtemp(prefix=prefix)
        os.chmod(d, 0o755)

        def remove() -> None:
            subprocess.run(["/bin/chmod", "-R", "u+rwx", d], check=False)
            shutil.rmtree(d, ignore_errors=True)

        self.addCleanup(remove)
        return d

    def open_worker(self, path: Optional[str] = None, **options: Any) -> Worker:
        w = Worker(path or WORKER_PATH, **options)
        self.addCleanup(w.close, 2.0)
        return w

    def open_async_worker(self, path: Optional[str] = None, **options: Any) -> AsyncWorker:
        w = AsyncWorker(path or WORKER_PATH, **options)
        self.addCleanup(w._core.close, 2.0)
        return w

    def script(self, dir: str, name: str, body: str) -> str:
        """An executable shell script: wrappers around the worker and stand-ins for it."""
        path = os.path.join(dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
        return path

    def fake_worker(self, **env: str) -> str:
        """The protocol-speaking stand-in (tests/fake_worker.py), configured by
        FAKE_* variables; returns the path to start and sets self.fake_log to
        the file where it records every line it reads."""
        d = self.temp_dir("qn-py-fake-")
        self.fake_log = os.path.join(d, "received.log")
        settings = "".join(f"{k}={shell_quote(v)} " for k, v in {"FAKE_LOG": self.fake_log, **env}.items())
        return self.script(d, "fake-worker", f"{settings}exec {shell_quote(sys.executable)} {shell_quote(FAKE_WORKER)}")

    def received(self) -> list:
        with open(self.fake_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def failure(self, fn: Any, code: str) -> QorvaneError:
        """The QorvaneError with ``code`` that calling fn raises."""
        with self.assertRaises(QorvaneError) as ctx:
            fn()
        self.assertEqual(ctx.exception.code, code, ctx.exception.message)
        return ctx.exception


def shell_quote(s: str) -> str:
    return "'" + s.replace("'", "'\\''") + "'"


def write_tree(root: str, files: Dict[str, str]) -> None:
    for rel, content in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)


def alive(pid: int) -> bool:
    """Running, not merely a zombie waiting for a reaper."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


_big_trees: Dict[int, str] = {}


def big_tree(files: int) -> str:
    """A tree of at least ``files`` entries, most of them hard links to a few
    small files (made in seconds), 1000 to a directory, made once per test
    run and removed at exit; the snapshot lists one more (the root)."""
    if files in _big_trees:
        return _big_trees[files]
    root = tempfile.mkdtemp(prefix=f"qn-py-tree{files}-")
    os.chmod(root, 0o755)
    import atexit

    atexit.register(shutil.rmtree, root, True)
    made = 0
    d = 0
    while made < files:
        sub = os.path.join(root, "pkg%04d" % d, "src")
        os.makedirs(sub)
        made += 2  # the two directories are entries too
        # One file per directory with content of its own, the rest links to
        # it (a file system allows only so many links to one file).
        seed = os.path.join(sub, "module_000.txt")
        with open(seed, "w") as f:
            f.write(f"content of package {d}\n")
        made += 1
        for k in range(1, min(998, files - made + 1)):
            os.link(seed, os.path.join(sub, "module_%03d_%s.txt" % (k, "x" * (k % 20))))
            made += 1
        d += 1
    _big_trees[files] = root
    return root
