"""Host client for the qorvane-native worker: starts it, checks it,
pipelines requests, puts deadlines on them, cancels them, restarts the
worker when it hangs or dies, and closes it.

    from qorvane_native import Worker
    with Worker() as w:
        print(w.glob(".", "**/*.py").data.matches)
"""

from ._binary import find_binary
from ._core import (
    DEFAULT,
    DEFAULT_MAX_RESPONSE_BYTES,
    DEFAULT_OTHER_TIMEOUT,
    DEFAULT_TIMEOUTS,
    KNOWN_PROTOCOL_VERSIONS,
    CloseResult,
    ExitEvent,
    RequestFuture,
    RestartEvent,
    StartEvent,
)
from ._worker import AsyncWorker, Worker
from .diff import ChangedEntry, SnapshotDiff, UnknownEntry, compare_paths, diff_snapshots
from .errors import ClientCodes, QorvaneError
from .types import (
    CacheCounts,
    Capabilities,
    GlobArgs,
    GlobCapabilities,
    GlobResult,
    Metrics,
    PingResult,
    Reply,
    SearchArgs,
    SearchCapabilities,
    SearchMatch,
    SearchResult,
    SnapshotArgs,
    SnapshotCapabilities,
    SnapshotEntry,
    SnapshotResult,
    VersionInfo,
)

__version__ = "0.1.0"

__all__ = [
    "AsyncWorker",
    "CacheCounts",
    "Capabilities",
    "ChangedEntry",
    "ClientCodes",
    "CloseResult",
    "DEFAULT",
    "DEFAULT_MAX_RESPONSE_BYTES",
    "DEFAULT_OTHER_TIMEOUT",
    "DEFAULT_TIMEOUTS",
    "ExitEvent",
    "GlobArgs",
    "GlobCapabilities",
    "GlobResult",
    "KNOWN_PROTOCOL_VERSIONS",
    "Metrics",
    "PingResult",
    "QorvaneError",
    "Reply",
    "RequestFuture",
    "RestartEvent",
    "SearchArgs",
    "SearchCapabilities",
    "SearchMatch",
    "SearchResult",
    "SnapshotArgs",
    "SnapshotCapabilities",
    "SnapshotDiff",
    "SnapshotEntry",
    "SnapshotResult",
    "StartEvent",
    "UnknownEntry",
    "VersionInfo",
    "Worker",
    "compare_paths",
    "diff_snapshots",
    "find_binary",
]
