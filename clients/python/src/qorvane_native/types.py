"""The worker's result documents as typed records.

Field names are the wire names of docs/protocol.md (``mtimeNs``,
``maxEntries``), so a record reads like the JSON it came from. Records are
named tuples: immutable, comparable, and small, which matters for a
500,000-entry snapshot (a dict per entry would take more than twice the
memory). ``_asdict()`` gives the JSON shape back.

Request arguments are plain dicts with the wire keys (``case_sensitive``,
``max_entries``); the TypedDicts below describe them.
"""

import sys
from typing import Any, Callable, Dict, Generic, List, NamedTuple, Optional, TypeVar

if sys.version_info >= (3, 11):
    from typing import NotRequired, TypedDict
else:  # pragma: no cover - the keys are simply not marked optional for type checkers
    from typing import TypedDict

    NotRequired = Optional  # type: ignore[assignment]

__all__ = [
    "Metrics",
    "Reply",
    "PingResult",
    "VersionInfo",
    "GlobCapabilities",
    "SearchCapabilities",
    "SnapshotCapabilities",
    "Capabilities",
    "GlobArgs",
    "SearchArgs",
    "SnapshotArgs",
    "GlobResult",
    "SearchMatch",
    "SearchResult",
    "SnapshotEntry",
    "CacheCounts",
    "SnapshotResult",
]

T = TypeVar("T")


class Metrics(NamedTuple):
    """Counters every response carries, failures included."""

    #: Time the worker spent on the request, whole milliseconds.
    durationMs: int
    #: What the command examined (0 for ping, capabilities and every failure).
    filesScanned: int
    bytesScanned: int


class Reply(Generic[T]):
    """A successful answer: the command's result document and its counters."""

    __slots__ = ("data", "metrics")

    def __init__(self, data: T, metrics: Metrics) -> None:
        self.data = data
        self.metrics = metrics

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Reply) and (self.data, self.metrics) == (other.data, other.metrics)

    def __repr__(self) -> str:
        return f"Reply(data={self.data!r}, metrics={self.metrics!r})"


class PingResult(NamedTuple):
    pong: bool
    protocolVersion: int


class VersionInfo(NamedTuple):
    """The answer of ``version``; a worker without that command gets
    ``VersionInfo(None, 1, [])`` from :attr:`Worker.version_info`."""

    version: Optional[str]
    protocolVersion: int
    #: Protocol extensions the worker has ("timeoutMs", "cancel").
    extensions: List[str]


class GlobCapabilities(NamedTuple):
    gitignore: bool
    maxFiles: int
    maxMatches: int
    symlinkPolicy: str


class SearchCapabilities(NamedTuple):
    gitignore: bool
    includeGlob: bool
    literal: bool
    regex: bool
    symlinkPolicy: str


class SnapshotCapabilities(NamedTuple):
    modes: List[str]
    sha256: bool
    symlinkPolicy: str


class Capabilities(NamedTuple):
    commands: List[str]
    glob: GlobCapabilities
    protocolVersion: int
    search: SearchCapabilities
    snapshot: SnapshotCapabilities


class GlobArgs(TypedDict):
    #: Workspace root, absolute or relative to the worker's current directory.
    root: str
    #: Scope relative to the root, a directory or a file. Default ".".
    path: NotRequired[str]
    #: Glob matched against each file's root-relative path. Default "**/*".
    pattern: NotRequired[str]


class SearchArgs(TypedDict):
    root: str
    #: A regular expression; never escaped or trimmed.
    pattern: str
    path: NotRequired[str]
    #: Default True.
    case_sensitive: NotRequired[bool]
    #: A glob a file's root-relative path must match; None or absent: no filter.
    include: NotRequired[Optional[str]]


class SnapshotArgs(TypedDict):
    root: str
    #: "evidence" (default) or "integrity".
    mode: NotRequired[str]
    #: 1..500000, default 50000.
    max_entries: NotRequired[int]


class GlobResult(NamedTuple):
    #: False when a directory could not be read, the 4000-file limit stopped
    #: the walk, or the request was stopped (see ``interrupted``).
    complete: bool
    #: Root-relative paths in walk order, at most 200.
    matches: List[str]
    #: True when more than 200 files matched.
    truncated: bool
    #: "deadline" or "cancelled" when the worker stopped the request early.
    interrupted: Optional[str] = None


class SearchMatch(NamedTuple):
    #: 1-based line number.
    line: int
    path: str
    #: The line trimmed of Unicode white space, at most 240 characters.
    text: str


class SearchResult(NamedTuple):
    complete: bool
    #: At most 80 records, files in walk order, lines ascending.
    matches: List[SearchMatch]
    interrupted: Optional[str] = None


class SnapshotEntry(NamedTuple):
    #: Root-relative, "/" separated, "./" for the root, a trailing "/" on directories.
    path: str
    #: "dir", "file", "link" or "other".
    kind: str
    #: Type and permission bits.
    mode: int
    uid: int
    gid: int
    size: int
    #: Modification time, nanoseconds since the epoch, as a signed decimal string.
    mtimeNs: str
    #: Status-change time, likewise.
    ctimeNs: str
    #: Evidence mode, files only; None when the digest could not be computed.
    sha256: Optional[str] = None
    #: Links only: the target text as stored.
    target: Optional[str] = None


class CacheCounts(NamedTuple):
    hits: int
    misses: int


class SnapshotResult(NamedTuple):
    cache: CacheCounts
    #: True exactly when ``errors`` is empty.
    complete: bool
    #: Sorted by path in ascending byte order.
    entries: List[SnapshotEntry]
    errors: List[str]
    maxEntries: int
    mode: str
    interrupted: Optional[str] = None


# ---- conversion from the decoded JSON (used by the client's reader) ----

# Kind texts shared by every entry instead of one string object each.
_KINDS = {k: k for k in ("dir", "file", "link", "other")}


def entry_from_json(d: Dict[str, Any]) -> SnapshotEntry:
    kind = d["kind"]
    return SnapshotEntry(
        d["path"],
        _KINDS.get(kind, kind),
        d["mode"],
        d["uid"],
        d["gid"],
        d["size"],
        d["mtimeNs"],
        d["ctimeNs"],
        d.get("sha256"),
        d.get("target"),
    )


def _ping(d: Dict[str, Any]) -> PingResult:
    return PingResult(d["pong"], d["protocolVersion"])


def _capabilities(d: Dict[str, Any]) -> Capabilities:
    g, s, n = d["glob"], d["search"], d["snapshot"]
    return Capabilities(
        d["commands"],
        GlobCapabilities(g["gitignore"], g["maxFiles"], g["maxMatches"], g["symlinkPolicy"]),
        d["protocolVersion"],
        SearchCapabilities(s["gitignore"], s["includeGlob"], s["literal"], s["regex"], s["symlinkPolicy"]),
        SnapshotCapabilities(n["modes"], n["sha256"], n["symlinkPolicy"]),
    )


def _version(d: Dict[str, Any]) -> VersionInfo:
    return VersionInfo(d["version"], d["protocolVersion"], list(d.get("extensions", [])))


def _glob(d: Dict[str, Any]) -> GlobResult:
    return GlobResult(d["complete"], d["matches"], d["truncated"], d.get("interrupted"))


def _search(d: Dict[str, Any]) -> SearchResult:
    return SearchResult(
        d["complete"], [SearchMatch(m["line"], m["path"], m["text"]) for m in d["matches"]], d.get("interrupted")
    )


def _snapshot(d: Dict[str, Any]) -> SnapshotResult:
    entries = d["entries"]
    # A long answer arrives with its entries converted one by one while it
    # streams in; a short one is converted here.
    if entries and not isinstance(entries[0], SnapshotEntry):
        entries = [entry_from_json(e) for e in entries]
    c = d["cache"]
    return SnapshotResult(
        CacheCounts(c["hits"], c["misses"]),
        d["complete"],
        entries,
        d["errors"],
        d["maxEntries"],
        d["mode"],
        d.get("interrupted"),
    )


#: How each command's ``data`` becomes its record; other commands keep the decoded JSON.
CONVERTERS: Dict[str, Callable[[Dict[str, Any]], Any]] = {
    "ping": _ping,
    "capabilities": _capabilities,
    "version": _version,
    "glob": _glob,
    "search": _search,
    "snapshot": _snapshot,
}
