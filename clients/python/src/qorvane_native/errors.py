"""The one exception every failed request raises, and the codes the client adds."""

from typing import Any, Optional

from .types import Metrics, Reply

__all__ = ["ClientCodes", "QorvaneError"]


class ClientCodes:
    """Codes the client raises itself; every other code is the worker's own
    (INVALID_ARGS, GLOB_FAILED, SEARCH_FAILED, ...)."""

    #: The request's deadline passed. With a worker that stops requests itself
    #: the worker is kept and ``partial`` holds what it found; otherwise the
    #: worker was killed and replaced.
    TIMEOUT = "TIMEOUT"
    #: The worker exited while it was working on this request.
    WORKER_EXITED = "WORKER_EXITED"
    #: The worker exited too often inside the restart window; retry later.
    UNAVAILABLE = "UNAVAILABLE"
    #: The response line was longer than ``max_response_bytes``; the worker was killed.
    RESPONSE_TOO_LARGE = "RESPONSE_TOO_LARGE"
    #: The worker speaks a protocol version this client does not know.
    PROTOCOL_MISMATCH = "PROTOCOL_MISMATCH"
    #: The worker wrote something that is not an answer to this request.
    PROTOCOL_ERROR = "PROTOCOL_ERROR"
    #: The binary could not be found or started.
    SPAWN_FAILED = "SPAWN_FAILED"
    #: close() was called before the request could be answered.
    CLOSED = "CLOSED"


class QorvaneError(Exception):
    """How every request fails.

    ``code`` is the worker's error code for a command that failed, or one of
    :class:`ClientCodes` when supervision failed it. ``metrics`` is the
    worker's counters when the worker answered, else None.
    """

    def __init__(
        self,
        code: str,
        message: str,
        *,
        command: str = "",
        metrics: Optional[Metrics] = None,
        exit_code: Optional[int] = None,
        signal: Optional[int] = None,
        stderr: str = "",
        retry_after: float = 0.0,
        partial: Optional[Reply[Any]] = None,
    ) -> None:
        super().__init__(message)
        self.code = code
        self.message = message
        self.command = command
        self.metrics = metrics
        #: Exit status of the worker, for WORKER_EXITED (None when a signal ended it).
        self.exit_code = exit_code
        #: Number of the signal that ended the worker, for WORKER_EXITED.
        self.signal = signal
        #: The tail of the worker's standard error (4 KiB at most).
        self.stderr = stderr
        #: For UNAVAILABLE: seconds until the restart window lets a new worker start.
        self.retry_after = retry_after
        #: For TIMEOUT from a worker that stopped the request itself: its answer
        #: (``data.complete`` false, ``data.interrupted`` "deadline").
        self.partial = partial

    def __str__(self) -> str:
        return f"{self.code}: {self.message}"

    def __repr__(self) -> str:
        return f"QorvaneError({self.code!r}, {self.message!r})"
