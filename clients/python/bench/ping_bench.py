"""Pipelined pings per second: through the client, and through the raw
protocol (the same lines written and read by a plain loop with no
supervision) with the same worker, in the same run.

    python3 ping_bench.py MODE N [WINDOW]

MODE is raw, client (Worker.submit), async (AsyncWorker) or raw-async (a
bare asyncio host: the same lines over asyncio's subprocess streams, a
future per request resolved by a reader task); N pings; WINDOW
is how many may be in flight at once (0: all issued at once). Prints
``requests_per_second: R``. The worker is $QORVANE_NATIVE_PATH.
"""

import asyncio
import collections
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))

from qorvane_native import AsyncWorker, Worker  # noqa: E402

BINARY = os.environ["QORVANE_NATIVE_PATH"]


def raw(n: int, window: int) -> float:
    """A bare host: one thread writes, this one reads, parses and checks each answer."""
    proc = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    window = window or n
    room = threading.Semaphore(window)

    def write() -> None:
        batch = []
        for k in range(1, n + 1):
            room.acquire()
            batch.append(b'{"id":%d,"command":"ping"}\n' % k)
            if len(batch) >= 256 or k == n:
                proc.stdin.write(b"".join(batch))
                batch = []
        proc.stdin.close()

    t0 = time.perf_counter()
    writer = threading.Thread(target=write)
    writer.start()
    expect = 1
    rest = b""
    while expect <= n:
        chunk = os.read(proc.stdout.fileno(), 1 << 20)
        if not chunk:
            raise SystemExit("worker ended early")
        lines = (rest + chunk).split(b"\n")
        rest = lines.pop()
        for line in lines:
            msg = json.loads(line)
            if msg["id"] != expect or msg["ok"] is not True:
                raise SystemExit(f"unexpected answer {line!r}")
            expect += 1
            room.release()
    secs = time.perf_counter() - t0
    writer.join()
    proc.wait()
    return n / secs


def raw_async(n: int, window: int) -> float:
    async def main() -> float:
        loop = asyncio.get_running_loop()
        proc = await asyncio.create_subprocess_exec(
            BINARY, stdin=subprocess.PIPE, stdout=subprocess.PIPE, limit=1 << 20
        )
        waiting: collections.deque = collections.deque()
        ids = iter(range(1, n + 2))

        async def read() -> None:
            while True:
                line = await proc.stdout.readline()
                if not line:
                    return
                msg = json.loads(line)
                expect, fut = waiting.popleft()
                if msg["id"] != expect or msg["ok"] is not True:
                    raise SystemExit(f"unexpected answer {line!r}")
                fut.set_result(msg)

        def ping() -> "asyncio.Future":
            k = next(ids)
            fut = loop.create_future()
            waiting.append((k, fut))
            proc.stdin.write(b'{"id":%d,"command":"ping"}\n' % k)
            return fut

        reader = asyncio.ensure_future(read())
        await ping()
        t0 = time.perf_counter()
        if window == 0:
            await asyncio.gather(*(ping() for _ in range(n)))
        else:
            left = n

            async def lane() -> None:
                nonlocal left
                while left > 0:
                    left -= 1
                    await ping()

            await asyncio.gather(*(lane() for _ in range(min(window, n))))
        rate = n / (time.perf_counter() - t0)
        proc.stdin.close()
        await reader
        await proc.wait()
        return rate

    return asyncio.run(main())


def client(n: int, window: int) -> float:
    with Worker(BINARY) as w:
        w.ping()
        t0 = time.perf_counter()
        if window == 0:
            futures = [w.submit("ping") for _ in range(n)]
            for f in futures:
                f.result()
        else:
            inflight: collections.deque = collections.deque()
            for _ in range(n):
                if len(inflight) >= window:
                    inflight.popleft().result()
                inflight.append(w.submit("ping"))
            for f in inflight:
                f.result()
        return n / (time.perf_counter() - t0)


def async_client(n: int, window: int) -> float:
    async def main() -> float:
        async with AsyncWorker(BINARY) as w:
            await w.ping()
            t0 = time.perf_counter()
            if window == 0:
                await asyncio.gather(*(w.ping() for _ in range(n)))
            else:
                left = n

                async def lane() -> None:
                    nonlocal left
                    while left > 0:
                        left -= 1
                        await w.ping()

                await asyncio.gather(*(lane() for _ in range(min(window, n))))
            return n / (time.perf_counter() - t0)

    return asyncio.run(main())


if __name__ == "__main__":
    mode, n = sys.argv[1], int(sys.argv[2])
    window = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    rate = {"raw": raw, "client": client, "async": async_client, "raw-async": raw_async}[mode](n, window)
    print(f"requests_per_second: {rate:.0f}")
