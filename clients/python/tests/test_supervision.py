"""Deadlines, cancels, crashes, restarts, oversized answers and closing,
against the real worker (without the stop extensions: the fallback of
killing and replacing it) and against stand-ins that misbehave."""

import asyncio
import os
import signal
import subprocess
import sys
import threading
import time
import unittest
from concurrent.futures import CancelledError
from typing import Any, List

from helpers import FAULT_ENV, REAL_EXTENSIONS, SRC, WORKER_PATH, TestCase, alive

from qorvane_native import ClientCodes, CloseResult, ExitEvent, RestartEvent, StartEvent


def recorder() -> "tuple[List[Any], Any]":
    events: List[Any] = []
    return events, lambda e: events.append((time.monotonic(), e))


def of(events: List[Any], kind: type) -> List[Any]:
    return [e for _, e in events if isinstance(e, kind)]


@unittest.skipIf("cancel" in REAL_EXTENSIONS, "the worker stops cancelled requests itself: see test_extensions")
class FallbackTest(TestCase):
    """A worker that cannot stop a request is killed for it."""

    def test_cancel_after_writing_replaces_the_worker_when_it_reaches_the_request(self) -> None:
        events, listen = recorder()
        w = self.open_worker(env=FAULT_ENV, on_event=listen)
        w.ping()
        hang = w.submit("__test_hang", timeout=60)
        behind = w.submit("ping")
        time.sleep(0.1)
        started = time.monotonic()
        self.assertTrue(hang.cancel())
        self.assertTrue(hang.cancelled())
        with self.assertRaises(CancelledError):
            hang.result()
        self.assertTrue(behind.result().data.pong)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(of(events, RestartEvent), [RestartEvent("cancelled", 0.0, 1)])

    def test_a_task_cancelled_in_asyncio_cancels_its_request(self) -> None:
        events, listen = recorder()

        async def main() -> None:
            w = self.open_async_worker(env=FAULT_ENV, on_event=listen)
            await w.ping()
            task = asyncio.ensure_future(w.request("__test_hang", timeout=60))
            behind = w.ping()
            await asyncio.sleep(0.1)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
            self.assertTrue((await asyncio.wait_for(behind, 5)).data.pong)

        asyncio.run(main())
        self.assertEqual(of(events, RestartEvent), [RestartEvent("cancelled", 0.0, 1)])


class SupervisionTest(TestCase):
    # The hang takes no deadline of its own, so with any worker the client
    # kills it at the deadline.
    def test_deadline_kills_a_hung_worker_and_resends_what_was_behind(self) -> None:
        events, listen = recorder()
        w = self.open_worker(env=FAULT_ENV, on_event=listen)
        w.ping()
        first = w.pid
        started = time.monotonic()
        # In front: a request with a long deadline, answered at once; the
        # short deadline of the one behind it still counts.
        long = w.submit("ping", timeout=60)
        hang = w.submit("__test_hang", timeout=0.3)
        behind = [w.submit("ping"), w.submit("capabilities")]
        long.result()
        err = self.failure(hang.result, ClientCodes.TIMEOUT)
        self.assertEqual(err.message, "__test_hang timed out after 0.3 s; the worker was killed")
        self.assertIsNone(err.partial)
        self.assertLess(time.monotonic() - started, 5, "failed long before the hang would end")
        self.assertTrue(behind[0].result().data.pong)
        behind[1].result()
        self.assertNotEqual(w.pid, first)
        exit_event = of(events, ExitEvent)[0]
        self.assertEqual((exit_event.pid, exit_event.signal, exit_event.reason), (first, signal.SIGKILL, "replaced"))
        self.assertEqual(of(events, RestartEvent), [RestartEvent("timeout", 0.0, 2)])

    def test_a_request_cancelled_before_it_was_written_is_dropped(self) -> None:
        events, listen = recorder()
        slow_start = self.script(self.temp_dir(), "slow-start", f"sleep 0.3; exec '{WORKER_PATH}'")
        w = self.open_worker(slow_start, on_event=listen)
        # Issued while the worker is still starting: queued, not written.
        queued = w.submit("ping")
        after = w.submit("ping")
        self.assertTrue(queued.cancel())
        self.assertTrue(after.result().data.pong)
        self.assertEqual([type(e) for _, e in events], [StartEvent], "no worker was killed")

    def test_a_crash_fails_the_running_request_keeps_stderr_and_restarts(self) -> None:
        d = self.temp_dir()
        # Standard error far beyond what is kept, its last line before the worker starts.
        noisy = self.script(d, "noisy-worker", f"head -c 20000 /dev/zero | tr '\\0' e >&2; echo >&2; echo 'last words' >&2; exec '{WORKER_PATH}'")
        for name, path in (("plain", WORKER_PATH), ("with stderr", noisy)):
            with self.subTest(name):
                events, listen = recorder()
                w = self.open_worker(path, env=FAULT_ENV, backoff_initial=0.02, on_event=listen)
                before = w.submit("ping")
                crash = w.submit("__test_crash")
                behind = w.submit("ping")
                before.result()
                err = self.failure(crash.result, ClientCodes.WORKER_EXITED)
                self.assertEqual((err.exit_code, err.signal), (86, None))
                if path == noisy:
                    self.assertEqual(err.message, "worker exited (status 86): last words")
                    self.assertTrue(err.stderr.endswith("last words\n"))
                    self.assertLessEqual(len(err.stderr), 4096)
                else:
                    self.assertEqual(err.message, "worker exited (status 86)")
                self.assertTrue(behind.result().data.pong, "the request behind the crash runs on a new worker")
                self.assertEqual(of(events, RestartEvent), [RestartEvent("exit", 0.02, 1)])
                self.assertEqual(of(events, ExitEvent)[0].reason, "unexpected")

    def test_an_answer_over_max_response_bytes_kills_the_worker_without_holding_it(self) -> None:
        events, listen = recorder()
        small = self.open_worker(env=FAULT_ENV, max_response_bytes=1 << 20, on_event=listen)
        over = small.submit("__test_oversized")
        behind = small.submit("ping")
        err = self.failure(over.result, ClientCodes.RESPONSE_TOO_LARGE)
        self.assertRegex(err.message, r"^response exceeds max_response_bytes \(1048576\): \d+ bytes received")
        self.assertTrue(behind.result().data.pong)
        self.assertEqual(of(events, RestartEvent), [RestartEvent("oversized", 0.0, 1)])
        # The default limit lets the 2 MiB answer through whole.
        big = self.open_worker(env=FAULT_ENV)
        self.assertEqual(big.request("__test_oversized").data, {"payload": "x" * 2_097_152})

    def test_backs_off_between_restarts_and_gives_up_for_the_window(self) -> None:
        events, listen = recorder()
        w = self.open_worker(env=FAULT_ENV, max_exits=3, restart_window=1.5, backoff_initial=0.06, backoff_max=1.0, on_event=listen)
        for _ in range(3):
            self.failure(lambda: w.request("__test_crash"), ClientCodes.WORKER_EXITED)
        unavailable = self.failure(w.ping, ClientCodes.UNAVAILABLE)
        self.assertTrue(0 < unavailable.retry_after <= 1.5, unavailable.retry_after)
        # Each start after an exit waited its back-off: 60 ms, then 120 ms.
        starts = [t for t, e in events if isinstance(e, StartEvent)]
        exits = [t for t, e in events if isinstance(e, ExitEvent)]
        self.assertEqual(len(starts), 3)
        self.assertGreaterEqual(starts[1] - exits[0], 0.055)
        self.assertGreaterEqual(starts[2] - exits[1], 0.115)
        time.sleep(unavailable.retry_after + 0.05)
        self.assertTrue(w.ping().data.pong, "the window passed")

    def test_close_finishes_written_requests_then_kills_after_the_grace_period(self) -> None:
        events, listen = recorder()
        w = self.open_worker(on_event=listen)
        answered = [w.submit("ping"), w.submit("capabilities")]
        self.assertEqual(w.close(), CloseResult(0, None, False))
        self.failure(w.ping, ClientCodes.CLOSED)
        for fut in answered:
            fut.result()
        self.assertEqual(of(events, ExitEvent)[0].reason, "close")

        stuck = self.open_worker(env=FAULT_ENV, close_grace=0.2)
        stuck.ping()
        hang = stuck.submit("__test_hang")
        started = time.monotonic()
        self.assertEqual(stuck.close(), CloseResult(None, signal.SIGKILL, True))
        self.assertLess(time.monotonic() - started, 3)
        self.failure(hang.result, ClientCodes.CLOSED)

    def test_no_worker_outlives_its_host(self) -> None:
        host = f"""
import sys, time
sys.path.insert(0, {SRC!r})
from qorvane_native import Worker
w = Worker({WORKER_PATH!r})
w.ping()
print(w.pid, flush=True)
if sys.argv[1] == "busy":
    w.submit("__test_hang")
    time.sleep(0.2)
if sys.argv[1] == "killed":
    time.sleep(60)
"""
        for case in ("idle", "busy", "killed"):
            with self.subTest(case):
                proc = subprocess.Popen([sys.executable, "-c", host, case], stdout=subprocess.PIPE, env=FAULT_ENV, text=True)
                pid = int(proc.stdout.readline())  # type: ignore[union-attr]
                if case == "killed":
                    # No clean-up runs at all: the worker sees its input end.
                    proc.kill()
                self.assertEqual(proc.wait(10), -9 if case == "killed" else 0)
                proc.stdout.close()  # type: ignore[union-attr]
                for _ in range(100):
                    if not alive(pid):
                        break
                    time.sleep(0.02)
                self.assertFalse(alive(pid), f"worker {pid} still running after its host ended ({case})")

    def test_refuses_a_worker_that_speaks_another_version_or_out_of_turn(self) -> None:
        d = self.temp_dir()
        metrics = '"metrics":{"durationMs":0,"filesScanned":0,"bytesScanned":0}'
        # Stand-ins: answer the start-up check (capabilities, version) echoing
        # ids, then the next line with `next`.
        echo_id = "read line; id=$(printf '%s' \"$line\" | sed 's/.*\"id\":\\([0-9]*\\).*/\\1/')"

        def stand_in(name: str, version: int, next_line: str) -> str:
            body = "\n".join([
                echo_id,
                f"""printf '{{"id":%s,"ok":true,"data":{{"protocolVersion":{version},"commands":[],"glob":{{"gitignore":true,"maxFiles":1,"maxMatches":1,"symlinkPolicy":"skip"}},"search":{{"gitignore":true,"includeGlob":true,"literal":true,"regex":true,"symlinkPolicy":"skip"}},"snapshot":{{"modes":[],"sha256":true,"symlinkPolicy":"x"}}}},{metrics}}}\\n' "$id" """,
                echo_id,
                f"""printf '{{"id":%s,"ok":false,"error":{{"code":"UNKNOWN_COMMAND","message":"x"}},{metrics}}}\\n' "$id" """,
                echo_id,
                f"printf '{next_line}\\n' \"$id\"",
                "cat >/dev/null",
            ])
            return self.script(d, name, body)

        cases = [
            (stand_in("v2", 2, ""), ClientCodes.PROTOCOL_MISMATCH, r"speaks protocol version 2; this client knows 1$"),
            (stand_in("wrong-id", 1, '{"id":999,"ok":true,"data":{},' + metrics + "}"), ClientCodes.PROTOCOL_ERROR,
             r'^response does not answer request \d+: \{"id": 999'),
            (stand_in("not-json", 1, "hello"), ClientCodes.PROTOCOL_ERROR, r"^the worker wrote a line that is not JSON: hello$"),
            (stand_in("bad-shape", 1, '{"id":%s,"ok":true,"data":{"pong":1},' + metrics + "}"), ClientCodes.PROTOCOL_ERROR,
             r"^unreadable answer to ping \(KeyError\('protocolVersion'\)\)"),
        ]
        for path, code, message in cases:
            with self.subTest(os.path.basename(path)):
                w = self.open_worker(path)
                self.assertRegex(self.failure(w.ping, code).message, message)

    def test_a_listener_may_call_back_into_the_client(self) -> None:
        # Events and answers are delivered with no lock held.
        w = self.open_worker(env=FAULT_ENV, backoff_initial=0.01)
        seen: List[Any] = []
        done = threading.Event()

        def listen(event: Any) -> None:
            if isinstance(event, RestartEvent):
                seen.append(w.submit("ping"))
                done.set()

        w._core.on_event = listen
        self.failure(lambda: w.request("__test_crash"), ClientCodes.WORKER_EXITED)
        w.submit("ping").result()
        self.assertTrue(done.wait(5))
        self.assertTrue(seen[0].result(timeout=5).data.pong)


if __name__ == "__main__":
    unittest.main()
