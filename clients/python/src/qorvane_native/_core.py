"""The supervision core under Worker and AsyncWorker.

One worker process at a time, three threads beside it: a writer (writes
never block the caller or hold the lock: a worker busy on a long request
stops reading, and its input pipe fills), a reader that cuts standard output
into answers, and a reader that keeps the tail of standard error. One
supervisor thread per core runs the deadlines and the delayed restarts.

Every piece of state is guarded by one lock. Futures are settled and events
emitted only after the lock is released, so a callback may call back in.
"""

import itertools
import json
import math
import os
import select
import subprocess
import threading
import time
import traceback
from collections import deque
from concurrent.futures import CancelledError
from concurrent.futures import TimeoutError as FutureTimeoutError
from typing import Any, Callable, Deque, Dict, List, NamedTuple, Optional, Set, Tuple

from ._framing import LineError, LineSplitter
from .errors import ClientCodes, QorvaneError
from .types import CONVERTERS, Capabilities, Metrics, Reply, VersionInfo, entry_from_json

__all__ = [
    "DEFAULT",
    "DEFAULT_TIMEOUTS",
    "DEFAULT_OTHER_TIMEOUT",
    "DEFAULT_MAX_RESPONSE_BYTES",
    "KNOWN_PROTOCOL_VERSIONS",
    "StartEvent",
    "ExitEvent",
    "RestartEvent",
    "CloseResult",
    "RequestFuture",
    "Core",
]

#: Protocol versions this client speaks.
KNOWN_PROTOCOL_VERSIONS = (1,)
#: Protocol extensions this client uses when the worker lists them in ``version``.
KNOWN_EXTENSIONS = frozenset({"timeoutMs", "cancel"})
#: The commands that take ``timeoutMs`` and answer with what they have at the deadline.
STOPPABLE = frozenset({"glob", "search", "snapshot"})
MAX_TIMEOUT_MS = 2_147_483_647

#: Default deadline of each command, in seconds. A deadline runs while the
#: worker works on the request (from when it becomes the oldest unanswered
#: one), not while it waits behind others.
DEFAULT_TIMEOUTS: Dict[str, float] = {
    "ping": 10.0,
    "capabilities": 10.0,
    "version": 10.0,
    "glob": 30.0,
    "search": 60.0,
    "snapshot": 600.0,
}
#: Deadline of commands without a default of their own.
DEFAULT_OTHER_TIMEOUT = 60.0
#: Large enough for a 500,000-entry snapshot (about 120 MB of JSON on a typical tree).
DEFAULT_MAX_RESPONSE_BYTES = 256 * 1024 * 1024
STDERR_KEEP_BYTES = 4096


class _Default:
    def __repr__(self) -> str:
        return "DEFAULT"


#: The ``timeout`` that means "the command's default deadline" (None means none at all).
DEFAULT: Any = _Default()


class StartEvent(NamedTuple):
    pid: int


class ExitEvent(NamedTuple):
    pid: int
    exit_code: Optional[int]
    signal: Optional[int]
    #: "close" (close() or the host ended it), "replaced" (the client killed it:
    #: deadline, cancel, oversized or unreadable answer), "unexpected".
    reason: str
    #: The tail of its standard error.
    stderr: str


class RestartEvent(NamedTuple):
    #: What ended the previous worker: "timeout", "cancelled", "oversized", "protocol", "exit".
    reason: str
    #: Seconds the new worker waited to start (back-off).
    delay: float
    #: Requests written to the old worker that were sent again to the new one.
    resent: int


class CloseResult(NamedTuple):
    exit_code: Optional[int]
    signal: Optional[int]
    #: True when the worker had to be killed after the grace period.
    killed: bool


class _Pending:
    """One issued request, from submit() until it is answered or failed."""

    __slots__ = (
        "id", "command", "line", "line_ext", "timeout", "future", "internal", "startup",
        "on_answer", "cancelled", "abandoned", "written", "ext_sent", "cancel_sent",
    )

    def __init__(self, id: int, command: str, line: bytes, line_ext: Optional[bytes], timeout: Optional[float]) -> None:
        self.id = id
        self.command = command
        self.line = line
        #: The same line with ``timeoutMs`` in its args, for a worker that has it.
        self.line_ext = line_ext
        self.timeout = timeout
        self.future: Optional["RequestFuture"] = None
        #: Sent by the client for itself (start-up check, cancel); no caller waits.
        self.internal = False
        self.startup = False
        self.on_answer: Optional[Callable[[Dict[str, Any]], None]] = None
        self.cancelled = False
        #: Cancelled after it was written, to a worker that cannot stop it.
        self.abandoned = False
        self.written = False
        self.ext_sent = False
        self.cancel_sent = False


# Guards the state of every RequestFuture: held for a few instructions at a time.
_future_lock = threading.Lock()
_PENDING, _DONE, _CANCELLED = 0, 1, 2


class RequestFuture:
    """A request in flight, with the methods of concurrent.futures.Future:
    ``result()`` returns its :class:`Reply` or raises :class:`QorvaneError`
    (``concurrent.futures.CancelledError`` once cancelled; ``TimeoutError``
    when ``result(timeout)`` gives up waiting, which leaves the request
    running). ``cancel()`` stops the request: dropped if not yet written;
    else the worker is told to stop it (and keeps its cache) when it can, or
    is replaced when it reaches it.

    Lighter than concurrent.futures.Future, whose lock and condition per
    request cost as much as the rest of a pipelined ping in the client."""

    __slots__ = ("_core", "_pending", "_state", "_result", "_exception", "_waiter", "_callbacks")

    def __init__(self, core: "Core", pending: _Pending) -> None:
        self._core = core
        self._pending = pending
        self._state = _PENDING
        self._result: Any = None
        self._exception: Optional[BaseException] = None
        #: A lock held while the request is open, made for the first waiter.
        self._waiter: Optional[Any] = None
        self._callbacks: Optional[List[Callable[["RequestFuture"], None]]] = None

    @property
    def request_id(self) -> int:
        """The ``id`` this request carries on the wire."""
        return self._pending.id

    def done(self) -> bool:
        return self._state != _PENDING

    def cancelled(self) -> bool:
        return self._state == _CANCELLED

    def running(self) -> bool:
        return self._state == _PENDING

    def cancel(self) -> bool:
        if not self._settle(_CANCELLED, None, None):
            return self._state == _CANCELLED
        self._core._cancelled(self._pending)
        return True

    def result(self, timeout: Optional[float] = None) -> Any:
        self._wait(timeout)
        if self._state == _CANCELLED:
            raise CancelledError()
        if self._exception is not None:
            raise self._exception
        return self._result

    def exception(self, timeout: Optional[float] = None) -> Optional[BaseException]:
        self._wait(timeout)
        if self._state == _CANCELLED:
            raise CancelledError()
        return self._exception

    def add_done_callback(self, fn: Callable[["RequestFuture"], None]) -> None:
        """Calls ``fn(future)`` when it is done (at once if it is), from the
        thread that settles it."""
        with _future_lock:
            if self._state == _PENDING:
                if self._callbacks is None:
                    self._callbacks = []
                self._callbacks.append(fn)
                return
        fn(self)

    def _wait(self, timeout: Optional[float]) -> None:
        if self._state != _PENDING:
            return
        with _future_lock:
            if self._state != _PENDING:
                return
            waiter = self._waiter
            if waiter is None:
                waiter = self._waiter = threading.Lock()
                waiter.acquire()
        if not waiter.acquire(timeout=-1 if timeout is None else max(0.0, timeout)):
            raise FutureTimeoutError()
        waiter.release()  # for the next waiter

    def _settle(self, state: int, result: Any, exception: Optional[BaseException]) -> bool:
        with _future_lock:
            if self._state != _PENDING:
                return False
            self._state = state
            self._result = result
            self._exception = exception
            waiter = self._waiter
            callbacks = self._callbacks
            self._callbacks = None
        if waiter is not None:
            waiter.release()
        if callbacks:
            for fn in callbacks:
                try:
                    fn(self)
                except Exception:
                    traceback.print_exc()
        return True

    def set_result(self, result: Any) -> bool:
        return self._settle(_DONE, result, None)

    def set_exception(self, exception: BaseException) -> bool:
        return self._settle(_DONE, None, exception)

    def __repr__(self) -> str:
        state = ("pending", "done", "cancelled")[self._state]
        return f"<RequestFuture {self._pending.command} id={self._pending.id} {state}>"


def _describe_exit(exit_code: Optional[int], sig: Optional[int]) -> str:
    return f"signal {sig}" if sig is not None else f"status {exit_code}"


def _last_line(text: str) -> str:
    lines = [line.strip() for line in text.split("\n") if line.strip()]
    return lines[-1] if lines else ""


def _preview(value: Any) -> str:
    try:
        return json.dumps(value, ensure_ascii=False)[:200]
    except (TypeError, ValueError):
        return repr(value)[:200]


def _metrics(msg: Dict[str, Any]) -> Metrics:
    m = msg["metrics"]
    return Metrics(m["durationMs"], m["filesScanned"], m["bytesScanned"])


def _snapshot_hook(name: str, element: Any) -> Any:
    if name == "entries" and isinstance(element, dict):
        try:
            return entry_from_json(element)
        except KeyError:
            return element
    return element


class _Proc:
    """One worker process and its threads."""

    def __init__(self, core: "Core", popen: "subprocess.Popen[bytes]") -> None:
        self.popen = popen
        self.pid = popen.pid
        #: Written to this process, oldest first.
        self.inflight: Deque[_Pending] = deque()
        #: The start-up check has passed.
        self.ready = False
        #: Why the client let go of it ("close", "replaced"); its exit is expected then.
        self.released: Optional[str] = None
        self.extensions: Set[str] = set()
        self.stderr_tail = b""
        #: The request whose deadline runs, and when it passes (monotonic).
        self.deadline_for: Optional[_Pending] = None
        self.deadline = math.inf
        #: Bytes read from its output, to tell whether an answer is still arriving.
        self.bytes_read = 0
        self.bytes_at_check = -1
        #: Waiting for the writer thread: lists of requests, bytes, None (end of input).
        self.outbox: List[Any] = []
        self.out_cond = threading.Condition(threading.Lock())
        self.writer_idle = False
        #: The writer thread is writing what it took from the outbox.
        self.writing = False
        self.broken = False
        self.stdin_fd = popen.stdin.fileno()  # type: ignore[union-attr]
        os.set_blocking(self.stdin_fd, False)
        self.input_closed = False
        self.exited = threading.Event()
        self.exit_status: Tuple[Optional[int], Optional[int]] = (None, None)
        self.splitter = LineSplitter(
            core.max_response_bytes,
            lambda lines: core._on_lines(self, lines),
            lambda size: core._on_overflow(self, size),
            lambda: _snapshot_hook if self.inflight and self.inflight[0].command == "snapshot" else None,
        )
        self.stderr_done = threading.Event()

    def send(self, batch: Optional[List[_Pending]]) -> None:
        """Writes lines to the worker (None: end its input). Written here at
        once when the pipe takes them and nothing is waiting before them;
        what the pipe does not take goes to the writer thread, which waits
        for room. Waking that thread for every request would cost more than
        the write."""
        with self.out_cond:
            if batch is not None and not self.outbox and not self.writing and not self.broken:
                data = b"".join([p.line_ext if p.ext_sent else p.line for p in batch])
                try:
                    n = os.write(self.stdin_fd, data)
                except BlockingIOError:
                    n = 0
                except OSError:
                    # The worker is gone; its exit is handled by the reader.
                    self.broken = True
                    return
                if n == len(data):
                    return
                self.outbox.append(data[n:])
            else:
                self.outbox.append(batch)
            if self.writer_idle:
                self.out_cond.notify()


class Core:
    def __init__(
        self,
        binary: str,
        *,
        cwd: Optional[str],
        env: Optional[Dict[str, str]],
        timeouts: Dict[str, float],
        max_response_bytes: int,
        max_exits: int,
        restart_window: float,
        backoff_initial: float,
        backoff_max: float,
        close_grace: float,
        stop_grace: float,
        on_event: Optional[Callable[[Any], None]],
    ) -> None:
        self.binary = binary
        self.cwd = cwd
        self.env = env
        self.timeouts = timeouts
        self.max_response_bytes = max_response_bytes
        self.max_exits = max_exits
        self.restart_window = restart_window
        self.backoff_initial = backoff_initial
        self.backoff_max = backoff_max
        self.close_grace = close_grace
        self.stop_grace = stop_grace
        self.on_event = on_event

        self._lock = threading.Lock()
        self._sup_cond = threading.Condition(self._lock)
        self._sup_thread: Optional[threading.Thread] = None
        self._sup_wake_at = math.inf
        self._ids = itertools.count(1)
        #: Issued, not yet written, oldest first.
        self._queue: Deque[_Pending] = deque()
        self._proc: Optional[_Proc] = None
        #: Times of unexpected exits inside the restart window.
        self._exits: Deque[float] = deque()
        self._start_at = 0.0
        self._pending_restart: Optional[RestartEvent] = None
        self._closing = False
        self._close_proc: Optional[_Proc] = None
        self._close_result: Optional[CloseResult] = None
        self.caps: Optional[Capabilities] = None
        self.version_info: Optional[VersionInfo] = None
        #: Work for after the lock is released: (function, argument).
        self._later: List[Tuple[Callable[..., None], Tuple[Any, ...]]] = []
        self._command_bytes: Dict[str, bytes] = {}

    # ---- issuing ----

    def submit(self, command: str, args: Any = None, timeout: Any = DEFAULT) -> RequestFuture:
        if timeout is DEFAULT:
            timeout = self.timeouts.get(command, DEFAULT_OTHER_TIMEOUT)
        if timeout is not None and not (isinstance(timeout, (int, float)) and 0 < timeout < math.inf):
            raise ValueError(f"timeout must be a positive number of seconds or None, not {timeout!r}")
        p = self._make_pending(command, args, timeout)
        fut = RequestFuture(self, p)
        p.future = fut
        with self._lock:
            refused = self._refusal(command)
            if refused is None:
                proc = self._proc
                if proc is not None and proc.ready and not self._queue and proc.released is None:
                    # The common case, written straight away.
                    p.written = True
                    p.ext_sent = p.line_ext is not None and "timeoutMs" in proc.extensions
                    proc.inflight.append(p)
                    proc.send([p])
                    if len(proc.inflight) == 1:
                        self._arm(proc)
                else:
                    self._queue.append(p)
                    self._pump()
        if refused is not None:
            fut.set_exception(refused)
        if self._later:
            self._run_later()
        return fut

    def _make_pending(self, command: str, args: Any, timeout: Optional[float]) -> _Pending:
        if not isinstance(command, str):
            raise TypeError(f"command must be a string, not {type(command).__name__}")
        id = next(self._ids)
        cmd = self._command_bytes.get(command)
        if cmd is None:
            cmd = json.dumps(command, ensure_ascii=False).encode("utf-8")
            if len(self._command_bytes) < 64:
                self._command_bytes[command] = cmd
        head = b'{"id":%d,"command":%s' % (id, cmd)
        if args is None:
            return _Pending(id, command, head + b"}\n", None, timeout)
        # Not-a-number and infinities are not JSON; a lone surrogate is not
        # UTF-8 (and would end the worker): both fail here, in the caller.
        args_b = json.dumps(args, ensure_ascii=False, allow_nan=False, separators=(",", ":")).encode("utf-8")
        line = head + b',"args":' + args_b + b"}\n"
        line_ext = None
        if command in STOPPABLE and timeout is not None and isinstance(args, dict) and "timeoutMs" not in args:
            ms = min(MAX_TIMEOUT_MS, max(1, math.ceil(timeout * 1000)))
            sep = b"," if args else b""
            line_ext = head + b',"args":' + args_b[:-1] + sep + b'"timeoutMs":%d}}\n' % ms
        return _Pending(id, command, line, line_ext, timeout)

    def _internal(self, command: str, args: Any, on_answer: Callable[[Dict[str, Any]], None]) -> _Pending:
        p = self._make_pending(command, args, self.timeouts.get(command, DEFAULT_TIMEOUTS["ping"]))
        p.internal = True
        p.on_answer = on_answer
        return p

    def _refusal(self, command: str) -> Optional[QorvaneError]:
        if self._closing:
            return QorvaneError(ClientCodes.CLOSED, "worker is closed", command=command)
        if len(self._exits) < self.max_exits:
            return None
        retry = self._unavailable_for()
        if retry > 0:
            return QorvaneError(ClientCodes.UNAVAILABLE, self._unavailable_message(retry), command=command, retry_after=retry)
        return None

    def _unavailable_for(self) -> float:
        now = time.monotonic()
        while self._exits and self._exits[0] <= now - self.restart_window:
            self._exits.popleft()
        if len(self._exits) < self.max_exits:
            return 0.0
        return self._exits[0] + self.restart_window - now

    def _unavailable_message(self, retry: float) -> str:
        return (
            f"worker unavailable: it exited {len(self._exits)} times within {self.restart_window:g} s;"
            f" retry in {retry:.3f} s"
        )

    # ---- moving the work along (all with the lock held) ----

    def _pump(self) -> None:
        proc = self._proc
        if proc is None:
            while self._queue and self._queue[0].cancelled:
                self._queue.popleft()  # no worker is started for those
            if not self._queue or self._closing:
                return
            now = time.monotonic()
            if now < self._start_at:
                self._wake_supervisor(self._start_at)
                return
            self._spawn()
            return
        if proc.ready and self._queue:
            queue = self._queue
            self._queue = deque()
            ext = "timeoutMs" in proc.extensions
            inflight = proc.inflight
            was_idle = not inflight
            batch = []
            for p in queue:
                if p.cancelled:
                    continue
                p.written = True
                p.ext_sent = ext and p.line_ext is not None
                inflight.append(p)
                batch.append(p)
            if batch:
                proc.send(batch)
                if was_idle:
                    self._arm(proc)
        if proc.released == "close" and proc.ready and not self._queue and not proc.input_closed:
            proc.input_closed = True
            proc.send(None)

    def _spawn(self) -> None:
        try:
            popen = subprocess.Popen(
                [self.binary],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                cwd=self.cwd,
                env=self.env,
                bufsize=0,
                close_fds=True,
                # Its own session: a Ctrl-C in the host's terminal interrupts
                # the host (which can cancel the request) instead of killing
                # the worker and its digest cache.
                start_new_session=True,
            )
        except (OSError, ValueError) as e:
            self._reject_queue(ClientCodes.SPAWN_FAILED, f"cannot start worker {self.binary}: {e}")
            return
        try:
            import fcntl

            # Fewer, larger reads of a long answer.
            fcntl.fcntl(popen.stdout.fileno(), 1031, 1 << 20)  # type: ignore[union-attr]  # F_SETPIPE_SZ
        except (ImportError, OSError):
            pass
        proc = _Proc(self, popen)
        self._proc = proc
        for target, name in ((self._read_output, "out"), (self._write_input, "in"), (self._read_stderr, "err")):
            threading.Thread(target=target, args=(proc,), name=f"qorvane-native-{proc.pid}-{name}", daemon=True).start()
        self._emit(StartEvent(proc.pid))
        if self._pending_restart is not None:
            self._emit(self._pending_restart)
            self._pending_restart = None
        # Every worker first proves it speaks our protocol and says which
        # extensions it has; everything else waits behind that.
        caps = self._internal("capabilities", None, lambda msg: self._on_capabilities(proc, msg))
        version = self._internal("version", None, lambda msg: self._on_version(proc, msg))
        caps.startup = version.startup = True
        caps.written = version.written = True
        proc.inflight.extend((caps, version))
        proc.send([caps, version])
        self._arm(proc)
        if self._sup_thread is None:
            self._sup_thread = threading.Thread(target=self._supervise, name="qorvane-native-supervisor", daemon=True)
            self._sup_thread.start()

    def _on_capabilities(self, proc: _Proc, msg: Dict[str, Any]) -> None:
        with self._lock:
            if self._proc is not proc:
                return
            data = msg.get("data") if msg.get("ok") else None
            version = data.get("protocolVersion") if isinstance(data, dict) else None
            if data is None:
                err = msg.get("error") or {}
                self._start_failed(proc, ClientCodes.PROTOCOL_ERROR, f"capabilities failed: {err.get('code')}: {err.get('message')}")
            elif version not in KNOWN_PROTOCOL_VERSIONS:
                self._start_failed(
                    proc,
                    ClientCodes.PROTOCOL_MISMATCH,
                    f"worker {self.binary} speaks protocol version {json.dumps(version)};"
                    f" this client knows {', '.join(map(str, KNOWN_PROTOCOL_VERSIONS))}",
                    prefix=False,
                )
            else:
                try:
                    self.caps = CONVERTERS["capabilities"](data)
                except (KeyError, TypeError, AttributeError) as e:
                    self._start_failed(proc, ClientCodes.PROTOCOL_ERROR, f"unreadable capabilities ({e!r}): {_preview(data)}")
        self._run_later()

    def _on_version(self, proc: _Proc, msg: Dict[str, Any]) -> None:
        with self._lock:
            if self._proc is not proc:
                return
            info = VersionInfo(None, self.caps.protocolVersion if self.caps else 1, [])
            if msg.get("ok"):
                try:
                    info = CONVERTERS["version"](msg["data"])
                except (KeyError, TypeError, AttributeError):
                    pass
            # A worker without the command (UNKNOWN_COMMAND) has no extensions.
            self.version_info = info
            proc.extensions = set(info.extensions) & KNOWN_EXTENSIONS
            proc.ready = True
            self._pump()
        self._run_later()

    def _start_failed(self, proc: _Proc, code: str, message: str, prefix: bool = True) -> None:
        self._release(proc, "replaced")
        self._reject_queue(code, f"worker start-up check failed: {message}" if prefix else message)

    def _arm(self, proc: _Proc) -> None:
        """Starts the deadline of the request the worker is now working on."""
        if self._proc is not proc or not proc.inflight:
            proc.deadline_for = None
            return
        head = proc.inflight[0]
        if head.abandoned:
            self._replace(proc, "cancelled", "")
            return
        if proc.deadline_for is head:
            return
        proc.deadline_for = head
        now = time.monotonic()
        deadline = math.inf if head.timeout is None else now + head.timeout
        if head.ext_sent:
            # The worker stops it itself; the client steps in only when it does not.
            deadline += self.stop_grace
        if head.cancel_sent:
            deadline = min(deadline, now + self.stop_grace)
        proc.deadline = deadline
        proc.bytes_at_check = proc.bytes_read
        if deadline < self._sup_wake_at:
            self._wake_supervisor(deadline)

    def _wake_supervisor(self, at: float) -> None:
        if at < self._sup_wake_at:
            self._sup_wake_at = at
            self._sup_cond.notify()

    def _supervise(self) -> None:
        while True:
            with self._lock:
                if self._closing and self._proc is None:
                    self._sup_thread = None
                    return
                now = time.monotonic()
                wake = math.inf
                proc = self._proc
                acted = False
                if proc is not None and proc.deadline_for is not None:
                    if now >= proc.deadline:
                        self._on_deadline(proc, now)
                        acted = True
                    else:
                        wake = proc.deadline
                elif proc is None and self._queue and not self._closing:
                    if now >= self._start_at:
                        self._pump()
                        acted = True
                    else:
                        wake = self._start_at
                if not acted:
                    self._sup_wake_at = wake
                    self._sup_cond.wait(None if wake == math.inf else max(0.0, wake - now))
                    self._sup_wake_at = math.inf
            self._run_later()

    def _on_deadline(self, proc: _Proc, now: float) -> None:
        head = proc.deadline_for
        assert head is not None
        # An answer that has arrived, or is arriving, is read before the
        # request is declared late: a starved reader thread must not turn a
        # finished request into a timeout and a lost cache.
        try:
            readable = _wait_for(proc.popen.stdout.fileno(), select.POLLIN, 0)  # type: ignore[union-attr]
        except (OSError, ValueError):
            readable = False
        if readable or proc.bytes_read != proc.bytes_at_check:
            proc.bytes_at_check = proc.bytes_read
            proc.deadline = now + 0.05
            return
        if head.cancelled:
            self._replace(proc, "cancelled", "")
        else:
            self._replace(proc, "timeout", f"{head.command} timed out after {head.timeout:g} s; the worker was killed")

    def _replace(self, proc: _Proc, reason: str, message: str) -> None:
        """Kills the worker on behalf of its oldest request, fails that
        request, and puts the requests written behind it back at the front
        of the queue for a new worker."""
        if self._proc is not proc:
            return
        head = proc.inflight.popleft() if proc.inflight else None
        code = {
            "timeout": ClientCodes.TIMEOUT,
            "cancelled": ClientCodes.TIMEOUT,
            "oversized": ClientCodes.RESPONSE_TOO_LARGE,
            "protocol": ClientCodes.PROTOCOL_ERROR,
        }[reason]
        if head is not None and not head.internal:
            self._fail(head, QorvaneError(code, message, command=head.command))
        resent = self._release(proc, "replaced")
        if head is not None and head.startup:
            self._reject_queue(code, f"worker start-up check failed: {message}")
            return
        if self._closing:
            self._reject_queue(ClientCodes.CLOSED, "worker is closed")
            return
        self._pending_restart = RestartEvent(reason, 0.0, resent)
        self._pump()

    def _release(self, proc: _Proc, why: str) -> int:
        """Lets go of a worker: kills it, and requeues what it was given (returns how many)."""
        proc.released = why
        proc.splitter.stop()
        proc.deadline_for = None
        try:
            proc.popen.kill()
        except OSError:
            pass
        if not proc.input_closed:
            proc.input_closed = True
            proc.send(None)
        if self._proc is proc:
            self._proc = None
        back = [p for p in proc.inflight if not p.internal and not (p.future is not None and p.future.done())]
        proc.inflight.clear()
        for p in back:
            p.written = p.ext_sent = p.cancel_sent = False
        self._queue.extendleft(reversed(back))
        return len(back)

    def _reject_queue(self, code: str, message: str, **extra: Any) -> None:
        queue = self._queue
        self._queue = deque()
        for p in queue:
            self._fail(p, QorvaneError(code, message, command=p.command, **extra))

    def _record_exit(self) -> float:
        """Counts an unexpected exit and sets when the next worker may start; returns that wait."""
        self._unavailable_for()
        now = time.monotonic()
        self._exits.append(now)
        delay = min(self.backoff_max, self.backoff_initial * 2 ** (len(self._exits) - 1))
        self._start_at = now + delay
        return delay

    # ---- settling (after the lock is released) ----

    def _fail(self, p: _Pending, error: QorvaneError) -> None:
        if p.future is not None:
            self._later.append((_set_exception, (p.future, error)))

    def _emit(self, event: Any) -> None:
        if self.on_event is not None:
            self._later.append((self._call_listener, (event,)))

    def _call_listener(self, event: Any) -> None:
        try:
            self.on_event(event)  # type: ignore[misc]
        except Exception:  # a listener's fault must not stop the supervision
            traceback.print_exc()

    def _run_later(self) -> None:
        while True:
            with self._lock:
                todo = self._later
                if not todo:
                    return
                self._later = []
            for fn, args in todo:
                fn(*args)

    # ---- the worker's threads ----

    def _write_input(self, proc: _Proc) -> None:
        stdin = proc.popen.stdin
        assert stdin is not None
        fd = proc.stdin_fd
        while True:
            with proc.out_cond:
                proc.writing = False
                while not proc.outbox:
                    proc.writer_idle = True
                    proc.out_cond.wait()
                    proc.writer_idle = False
                items = proc.outbox
                proc.outbox = []
                proc.writing = True
                broken = proc.broken
            close = False
            parts = []
            for item in items:
                if item is None:
                    close = True
                    break
                if isinstance(item, bytes):
                    parts.append(item)
                else:
                    parts.extend([p.line_ext if p.ext_sent else p.line for p in item])
            if parts and not broken:
                view = memoryview(b"".join(parts))
                try:
                    while view:
                        try:
                            n = os.write(fd, view)
                        except BlockingIOError:
                            # A worker busy on a long request reads nothing
                            # meanwhile: wait for room in the pipe. (poll, not
                            # select: a host may hold descriptors past 1024.)
                            _wait_for(fd, select.POLLOUT, None)
                            continue
                        view = view[n:]
                except (OSError, ValueError):
                    with proc.out_cond:
                        proc.broken = True
            if close:
                with proc.out_cond:
                    proc.broken = True
                try:
                    stdin.close()
                except OSError:
                    pass
                return

    def _read_output(self, proc: _Proc) -> None:
        stdout = proc.popen.stdout
        assert stdout is not None
        fd = stdout.fileno()
        splitter = proc.splitter
        try:
            while True:
                try:
                    chunk = os.read(fd, 1 << 20)
                except OSError:
                    break
                if not chunk:
                    break
                proc.bytes_read += len(chunk)
                try:
                    splitter.push(chunk)
                except Exception as e:  # a fault of ours must not leave callers waiting
                    with self._lock:
                        self._replace(proc, "protocol", f"cannot read the worker's answer: {e!r}")
                if self._later:
                    self._run_later()
        finally:
            stdout.close()
            status = proc.popen.wait()
            proc.stderr_done.wait(1.0)
            self._on_exit(proc, status)

    def _read_stderr(self, proc: _Proc) -> None:
        stderr = proc.popen.stderr
        assert stderr is not None
        try:
            while True:
                try:
                    chunk = os.read(stderr.fileno(), 65536)
                except OSError:
                    break
                if not chunk:
                    break
                proc.stderr_tail = (proc.stderr_tail + chunk)[-STDERR_KEEP_BYTES:]
        finally:
            stderr.close()
            proc.stderr_done.set()

    def _on_lines(self, proc: _Proc, lines: List[Any]) -> None:
        answered: List[Tuple[_Pending, Any]] = []
        with self._lock:
            for line in lines:
                if self._proc is not proc or not self._pair(proc, line, answered):
                    break
            if self._proc is proc:
                self._arm(proc)
        if self._later:
            self._run_later()
        for head, line in answered:
            self._answer(head, line)

    def _pair(self, proc: _Proc, line: Any, answered: List[Tuple[_Pending, Any]]) -> bool:
        """Pairs one line with the oldest request; False when the line ended the worker."""
        inflight = proc.inflight
        if isinstance(line, LineError):
            self._replace(proc, "protocol", f"the worker wrote a line that is not JSON: {line.preview}")
            return False
        if not inflight:
            self._replace(proc, "protocol", f"unexpected output from the worker: {_preview(line)}")
            return False
        head = inflight[0]
        ok = line.get("ok") if type(line) is dict else None
        rid = line.get("id") if ok is not None else None
        err = line.get("error") if ok is False else None
        code = err.get("code") if type(err) is dict else None
        # A line the worker could not read is answered with id null; it
        # still answers this request, by order.
        if not (
            type(ok) is bool
            and ((type(rid) is int and rid == head.id) or (rid is None and code in ("REQUEST_TOO_LARGE", "INVALID_JSON")))
        ):
            self._replace(proc, "protocol", f"response does not answer request {head.id}: {_preview(line)}")
            return False
        inflight.popleft()
        answered.append((head, line))
        return True

    def _on_overflow(self, proc: _Proc, size: int) -> None:
        with self._lock:
            self._replace(
                proc,
                "oversized",
                f"response exceeds max_response_bytes ({self.max_response_bytes}):"
                f" {size} bytes received before the line ended",
            )
        self._run_later()

    def _answer(self, p: _Pending, msg: Dict[str, Any]) -> None:
        if p.internal:
            if p.on_answer is not None:
                p.on_answer(msg)
            return
        fut = p.future
        if fut is None or fut.done():
            return
        try:
            metrics = _metrics(msg)
            if msg["ok"] is not True:
                err = msg.get("error") or {}
                _set_exception(
                    fut,
                    QorvaneError(str(err.get("code", "UNKNOWN")), str(err.get("message", "")), command=p.command, metrics=metrics),
                )
                return
            data = msg["data"]
            convert = CONVERTERS.get(p.command)
            reply = Reply(convert(data) if convert is not None else data, metrics)
        except (KeyError, TypeError, AttributeError, IndexError) as e:
            _set_exception(
                fut,
                QorvaneError(ClientCodes.PROTOCOL_ERROR, f"unreadable answer to {p.command} ({e!r}): {_preview(msg)}", command=p.command),
            )
            return
        if p.ext_sent and type(data) is dict and data.get("interrupted") == "deadline":
            _set_exception(
                fut,
                QorvaneError(
                    ClientCodes.TIMEOUT,
                    f"{p.command} timed out after {p.timeout:g} s; the worker stopped it and kept running",
                    command=p.command,
                    metrics=metrics,
                    partial=reply,
                ),
            )
            return
        fut.set_result(reply)

    def _on_exit(self, proc: _Proc, status: int) -> None:
        exit_code, sig = (status, None) if status >= 0 else (None, -status)
        stderr = proc.stderr_tail.decode("utf-8", "replace")
        with self._lock:
            proc.exit_status = (exit_code, sig)
            proc.exited.set()
            if not proc.input_closed:  # ends the writer thread
                proc.input_closed = True
                proc.send(None)
            self._emit(ExitEvent(proc.pid, exit_code, sig, proc.released or "unexpected", stderr))
            if self._proc is not proc:
                self._sup_cond.notify()
            else:
                self._proc = None
                self._after_exit(proc, exit_code, sig, stderr)
        self._run_later()

    def _after_exit(self, proc: _Proc, exit_code: Optional[int], sig: Optional[int], stderr: str) -> None:
        how = _describe_exit(exit_code, sig)
        if proc.released == "close":
            for p in proc.inflight:
                self._fail(p, QorvaneError(ClientCodes.CLOSED, f"worker closed before answering ({how})", command=p.command, exit_code=exit_code, signal=sig, stderr=stderr))
            proc.inflight.clear()
            self._reject_queue(ClientCodes.CLOSED, "worker is closed")
            self._sup_cond.notify()
            return
        # The oldest request is the one the worker was working on; the ones
        # behind it were never read and go to the next worker.
        head = proc.inflight.popleft() if proc.inflight else None
        last = _last_line(stderr)
        message = f"worker exited ({how})" + (f": {last}" if last else "")
        if head is not None and not head.internal:
            self._fail(head, QorvaneError(ClientCodes.WORKER_EXITED, message, command=head.command, exit_code=exit_code, signal=sig, stderr=stderr))
        resent = self._release(proc, "replaced")
        delay = self._record_exit()
        if head is not None and head.startup:
            self._reject_queue(ClientCodes.WORKER_EXITED, f"worker exited during its start-up check ({how})" + (f": {last}" if last else ""), exit_code=exit_code, signal=sig, stderr=stderr)
            return
        retry = self._unavailable_for()
        if retry > 0:
            self._reject_queue(ClientCodes.UNAVAILABLE, self._unavailable_message(retry), retry_after=retry)
            return
        self._pending_restart = RestartEvent("exit", delay, resent)
        self._pump()

    # ---- cancel and close ----

    def _cancelled(self, p: _Pending) -> None:
        """Called once the caller cancelled p's future."""
        with self._lock:
            p.cancelled = True
            proc = self._proc
            if proc is None or not p.written or p.internal:
                return  # not written: the pump drops it
            if "cancel" in proc.extensions:
                cancel = self._internal("cancel", {"id": p.id}, lambda msg: None)
                p.cancel_sent = True
                self._queue.appendleft(cancel)
                if proc.inflight and proc.inflight[0] is p:
                    proc.deadline_for = None
                    self._arm(proc)
                self._pump()
            else:
                p.abandoned = True
                if proc.inflight and proc.inflight[0] is p:
                    self._replace(proc, "cancelled", "")
        self._run_later()

    def close(self, grace: Optional[float] = None) -> CloseResult:
        grace = self.close_grace if grace is None else grace
        with self._lock:
            if not self._closing:
                self._pump()  # what was issued before is written, starting a worker if need be
                self._closing = True
                proc = self._proc
                if proc is None:
                    self._reject_queue(ClientCodes.CLOSED, "worker is closed")
                    self._close_result = CloseResult(None, None, False)
                else:
                    proc.released = "close"
                    self._close_proc = proc
                    self._pump()
                self._sup_cond.notify()
            proc = self._close_proc
        self._run_later()
        if proc is None:
            return self._close_result or CloseResult(None, None, False)
        killed = False
        if not proc.exited.wait(grace):
            killed = True
            try:
                proc.popen.kill()
            except OSError:
                pass
            proc.exited.wait()
        with self._lock:
            if self._close_result is None:
                self._close_result = CloseResult(proc.exit_status[0], proc.exit_status[1], killed)
            return self._close_result

    def terminate(self) -> None:
        """Ends the worker at once (the host is exiting or dropped the client)."""
        with self._lock:
            self._closing = True
            proc = self._proc
            if proc is not None:
                if self._close_proc is None:
                    self._close_proc = proc
                proc.released = proc.released or "close"
                try:
                    proc.popen.kill()
                except OSError:
                    pass
            self._sup_cond.notify()
        if proc is not None:
            try:
                proc.popen.wait(1.0)
            except subprocess.TimeoutExpired:
                pass

    @property
    def pid(self) -> Optional[int]:
        proc = self._proc
        return proc.pid if proc is not None else None

    @property
    def extensions(self) -> Set[str]:
        proc = self._proc
        return set(proc.extensions) if proc is not None else set()


def _wait_for(fd: int, events: int, timeout_ms: Optional[int]) -> bool:
    """Whether fd is ready for ``events`` within the timeout (None: wait)."""
    poller = select.poll()
    poller.register(fd, events)
    return bool(poller.poll(timeout_ms))


def _set_exception(fut: RequestFuture, error: BaseException) -> None:
    fut.set_exception(error)  # a no-op on a future cancelled meanwhile
