"""Worker (threads) and AsyncWorker (asyncio): two faces of one core."""

import asyncio
import threading
import weakref
from collections import deque
from typing import Any, Callable, Dict, Optional

from ._binary import find_binary
from ._core import (
    DEFAULT,
    DEFAULT_MAX_RESPONSE_BYTES,
    DEFAULT_TIMEOUTS,
    CloseResult,
    Core,
    RequestFuture,
)
from .types import (
    Capabilities,
    GlobResult,
    PingResult,
    Reply,
    SearchResult,
    SnapshotResult,
    VersionInfo,
)

__all__ = ["Worker", "AsyncWorker"]


def _glob_args(root: str, path: Optional[str], pattern: Optional[str]) -> Dict[str, Any]:
    args: Dict[str, Any] = {"root": root}
    if path is not None:
        args["path"] = path
    if pattern is not None:
        args["pattern"] = pattern
    return args


def _search_args(
    root: str, pattern: str, path: Optional[str], case_sensitive: Optional[bool], include: Optional[str]
) -> Dict[str, Any]:
    args: Dict[str, Any] = {"root": root, "pattern": pattern}
    if path is not None:
        args["path"] = path
    if case_sensitive is not None:
        args["case_sensitive"] = case_sensitive
    if include is not None:
        args["include"] = include
    return args


def _snapshot_args(root: str, mode: Optional[str], max_entries: Optional[int]) -> Dict[str, Any]:
    args: Dict[str, Any] = {"root": root}
    if mode is not None:
        args["mode"] = mode
    if max_entries is not None:
        args["max_entries"] = max_entries
    return args


class _Base:
    def __init__(
        self,
        path: Optional[str] = None,
        *,
        cwd: Optional[str] = None,
        env: Optional[Dict[str, str]] = None,
        timeouts: Optional[Dict[str, float]] = None,
        max_response_bytes: int = DEFAULT_MAX_RESPONSE_BYTES,
        max_exits: int = 5,
        restart_window: float = 60.0,
        backoff_initial: float = 0.1,
        backoff_max: float = 5.0,
        close_grace: float = 5.0,
        stop_grace: float = 2.0,
        on_event: Optional[Callable[[Any], None]] = None,
    ) -> None:
        if not (isinstance(max_response_bytes, int) and max_response_bytes > 0):
            raise ValueError("max_response_bytes must be a positive integer")
        self._core = Core(
            find_binary(path),
            cwd=cwd,
            env=env,
            timeouts={**DEFAULT_TIMEOUTS, **(timeouts or {})},
            max_response_bytes=max_response_bytes,
            max_exits=max_exits,
            restart_window=restart_window,
            backoff_initial=backoff_initial,
            backoff_max=backoff_max,
            close_grace=close_grace,
            stop_grace=stop_grace,
            on_event=on_event,
        )
        # A worker left running when the host drops the client or exits is
        # killed; every command is read-only, so nothing is lost but the cache.
        self._finalizer = weakref.finalize(self, self._core.terminate)

    @property
    def binary(self) -> str:
        """The binary this client starts."""
        return self._core.binary

    @property
    def pid(self) -> Optional[int]:
        """The running worker's process id, or None."""
        return self._core.pid

    @property
    def start_capabilities(self) -> Optional[Capabilities]:
        """The capabilities checked when the current worker started; None before the first start."""
        return self._core.caps

    @property
    def version_info(self) -> Optional[VersionInfo]:
        """What the current worker said to ``version`` at start (``version`` None
        for a worker without that command); None before the first start."""
        return self._core.version_info

    @property
    def extensions(self) -> frozenset:
        """The protocol extensions the running worker has and this client uses."""
        return frozenset(self._core.extensions)

    def submit(self, command: str, args: Any = None, *, timeout: Any = DEFAULT) -> RequestFuture:
        """Issues any command without waiting: the returned future resolves with
        a :class:`Reply` (``data`` typed for the known commands, the decoded JSON
        otherwise) or raises :class:`QorvaneError`. Requests issued together are
        pipelined and answered in order. ``timeout`` is in seconds (None: no
        deadline); by default the command's own."""
        return self._core.submit(command, args, timeout)


class Worker(_Base):
    """One supervised worker process, for threaded hosts.

    The command methods block until the answer; :meth:`submit` pipelines.
    Any thread may issue requests. A request that passes its deadline or is
    cancelled is stopped by the worker when it has the extensions for it (the
    worker and its digest cache stay); otherwise the worker is killed and the
    requests written behind it go, in order, to a new one. A worker that dies
    is restarted with back-off; the request it was working on fails, the ones
    behind it are sent again (every command is read-only).

    Options: ``path`` (default: ``$QORVANE_NATIVE_PATH``, the binary an
    installed wheel brought, ``qorvane-native`` on PATH), ``cwd``, ``env``,
    ``timeouts`` (seconds per command, over :data:`DEFAULT_TIMEOUTS`),
    ``max_response_bytes``, ``max_exits`` within ``restart_window`` seconds
    (then UNAVAILABLE until the window passes), ``backoff_initial`` /
    ``backoff_max`` (seconds), ``close_grace`` (seconds close() waits before
    it kills), ``stop_grace`` (how long a worker that stops requests itself
    may take past a deadline or a cancel before it is killed), ``on_event``
    (called with StartEvent, ExitEvent, RestartEvent from the client's threads).
    """

    def start(self) -> Capabilities:
        """Starts the worker now (requests start it on demand); returns its checked capabilities."""
        self.ping()
        caps = self._core.caps
        assert caps is not None
        return caps

    def request(self, command: str, args: Any = None, *, timeout: Any = DEFAULT) -> Reply[Any]:
        """Sends any command with any ``args`` and waits for its answer."""
        fut = self._core.submit(command, args, timeout)
        try:
            return fut.result()
        except BaseException:
            # Interrupted (Ctrl-C): the request is not wanted any more.
            fut.cancel()
            raise

    def ping(self, *, timeout: Any = DEFAULT) -> Reply[PingResult]:
        return self.request("ping", None, timeout=timeout)

    def capabilities(self, *, timeout: Any = DEFAULT) -> Reply[Capabilities]:
        return self.request("capabilities", None, timeout=timeout)

    def version(self, *, timeout: Any = DEFAULT) -> Reply[VersionInfo]:
        """Fails with UNKNOWN_COMMAND on a worker without the command."""
        return self.request("version", None, timeout=timeout)

    def glob(
        self, root: str, pattern: Optional[str] = None, *, path: Optional[str] = None, timeout: Any = DEFAULT
    ) -> Reply[GlobResult]:
        return self.request("glob", _glob_args(root, path, pattern), timeout=timeout)

    def search(
        self,
        root: str,
        pattern: str,
        *,
        path: Optional[str] = None,
        case_sensitive: Optional[bool] = None,
        include: Optional[str] = None,
        timeout: Any = DEFAULT,
    ) -> Reply[SearchResult]:
        return self.request("search", _search_args(root, pattern, path, case_sensitive, include), timeout=timeout)

    def snapshot(
        self, root: str, *, mode: Optional[str] = None, max_entries: Optional[int] = None, timeout: Any = DEFAULT
    ) -> Reply[SnapshotResult]:
        return self.request("snapshot", _snapshot_args(root, mode, max_entries), timeout=timeout)

    def close(self, grace: Optional[float] = None) -> CloseResult:
        """Ends the worker's input once every issued request is written, waits
        for it to exit, and kills it after ``grace`` seconds (default
        ``close_grace``). Requests issued later fail with CLOSED."""
        return self._core.close(grace)

    def __enter__(self) -> "Worker":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class _LoopBridge:
    """Carries settled requests into one event loop, many per wake-up: a
    wake-up per answer would cost a system call each."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._lock = threading.Lock()
        self._ready: deque = deque()
        self._scheduled = False

    def attach(self, request: RequestFuture) -> "asyncio.Future[Any]":
        waiting = self._loop.create_future()

        def on_settled(_: RequestFuture) -> None:
            with self._lock:
                self._ready.append((request, waiting, on_waiting_done))
                if self._scheduled:
                    return
                self._scheduled = True
            try:
                self._loop.call_soon_threadsafe(self._drain)
            except RuntimeError:  # the loop is closed: no one waits any more
                pass

        def on_waiting_done(w: "asyncio.Future[Any]") -> None:
            if w.cancelled():
                request.cancel()

        waiting.add_done_callback(on_waiting_done)
        request.add_done_callback(on_settled)
        return waiting

    def _drain(self) -> None:
        with self._lock:
            ready = self._ready
            self._ready = deque()
            self._scheduled = False
        for request, waiting, on_waiting_done in ready:
            if waiting.done():
                continue
            # Settled here, it needs no watching for a cancel: one callback
            # fewer for the loop to schedule.
            waiting.remove_done_callback(on_waiting_done)
            if request.cancelled():
                waiting.cancel()
                continue
            error = request.exception()
            if error is not None:
                waiting.set_exception(error)
            else:
                waiting.set_result(request.result())


class AsyncWorker(_Base):
    """The same supervised worker for asyncio hosts. Each command issues its
    request at once and returns an asyncio future to await; cancelling it (or
    the task awaiting it) cancels the request (see :class:`Worker` for what
    that does and for the options). Call them from a running event loop. The
    loop never blocks: the worker is read and written by the client's own
    threads, and answers come back through the loop, many per wake-up."""

    def __init__(self, path: Optional[str] = None, **options: Any) -> None:
        super().__init__(path, **options)
        self._bridges: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _LoopBridge]" = weakref.WeakKeyDictionary()

    async def start(self) -> Capabilities:
        await self.ping()
        caps = self._core.caps
        assert caps is not None
        return caps

    def submit(self, command: str, args: Any = None, *, timeout: Any = DEFAULT) -> "asyncio.Future[Reply[Any]]":
        """Issues any command without waiting; cancelling the returned
        future cancels the request."""
        loop = asyncio.get_running_loop()
        bridge = self._bridges.get(loop)
        if bridge is None:
            bridge = self._bridges[loop] = _LoopBridge(loop)
        return bridge.attach(self._core.submit(command, args, timeout))

    # The commands return the request's future rather than being coroutines:
    # the request is issued (and pipelined) at the call, and awaiting many at
    # once (asyncio.gather) wraps no task around each.

    def request(self, command: str, args: Any = None, *, timeout: Any = DEFAULT) -> "asyncio.Future[Reply[Any]]":
        """Sends any command with any ``args``; await the result."""
        return self.submit(command, args, timeout=timeout)

    def ping(self, *, timeout: Any = DEFAULT) -> "asyncio.Future[Reply[PingResult]]":
        return self.submit("ping", None, timeout=timeout)

    def capabilities(self, *, timeout: Any = DEFAULT) -> "asyncio.Future[Reply[Capabilities]]":
        return self.submit("capabilities", None, timeout=timeout)

    def version(self, *, timeout: Any = DEFAULT) -> "asyncio.Future[Reply[VersionInfo]]":
        return self.submit("version", None, timeout=timeout)

    def glob(
        self, root: str, pattern: Optional[str] = None, *, path: Optional[str] = None, timeout: Any = DEFAULT
    ) -> "asyncio.Future[Reply[GlobResult]]":
        return self.submit("glob", _glob_args(root, path, pattern), timeout=timeout)

    def search(
        self,
        root: str,
        pattern: str,
        *,
        path: Optional[str] = None,
        case_sensitive: Optional[bool] = None,
        include: Optional[str] = None,
        timeout: Any = DEFAULT,
    ) -> "asyncio.Future[Reply[SearchResult]]":
        return self.submit("search", _search_args(root, pattern, path, case_sensitive, include), timeout=timeout)

    def snapshot(
        self, root: str, *, mode: Optional[str] = None, max_entries: Optional[int] = None, timeout: Any = DEFAULT
    ) -> "asyncio.Future[Reply[SnapshotResult]]":
        return self.submit("snapshot", _snapshot_args(root, mode, max_entries), timeout=timeout)

    async def close(self, grace: Optional[float] = None) -> CloseResult:
        return await asyncio.get_running_loop().run_in_executor(None, self._core.close, grace)

    async def __aenter__(self) -> "AsyncWorker":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()
