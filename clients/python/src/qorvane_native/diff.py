"""Comparing two snapshots of the same root."""

import re
from typing import List, NamedTuple, Optional, Set

from .types import SnapshotEntry, SnapshotResult

__all__ = ["METADATA_FIELDS", "ChangedEntry", "UnknownEntry", "SnapshotDiff", "diff_snapshots", "compare_paths"]

METADATA_FIELDS = ("kind", "mode", "size", "uid", "gid", "mtimeNs", "ctimeNs", "target")


class ChangedEntry(NamedTuple):
    path: str
    before: SnapshotEntry
    after: SnapshotEntry
    #: The metadata fields that differ (empty when only the digest does).
    fields: List[str]


class UnknownEntry(NamedTuple):
    path: str
    #: None when the path is not in the first snapshot.
    before: Optional[SnapshotEntry]
    #: None when the path is not in the second snapshot.
    after: Optional[SnapshotEntry]


class SnapshotDiff(NamedTuple):
    """Every list is in path order (ascending byte order, as the worker sorts)."""

    added: List[SnapshotEntry]
    removed: List[SnapshotEntry]
    #: Both have a digest and the digests differ.
    contentChanged: List[ChangedEntry]
    #: Kind, mode, size, owner, times or link target differ. An entry can be in both changed lists.
    metadataChanged: List[ChangedEntry]
    #: Differences that a snapshot's ``errors`` make untrustworthy: the path
    #: lies under one that could not be read, listed or hashed, or the record
    #: limit cut the walk short. Such a path is never reported as added,
    #: removed or changed.
    unknown: List[UnknownEntry]


def compare_paths(x: str, y: str) -> int:
    """Orders paths as the worker does, by their UTF-8 bytes. Python compares
    strings by code point, which is the same order."""
    return (x > y) - (x < y)


def diff_snapshots(before: SnapshotResult, after: SnapshotResult) -> SnapshotDiff:
    """Compares two snapshots of the same root. A directory's path ends in
    "/", so a file that became a directory shows as one removed and one added
    entry."""
    a = _sorted(before.entries)
    b = _sorted(after.entries)
    doubt = _Doubt(before, after, a, b)
    diff = SnapshotDiff([], [], [], [], [])
    i = j = 0
    while i < len(a) or j < len(b):
        if i >= len(a):
            order = 1
        elif j >= len(b):
            order = -1
        else:
            order = compare_paths(a[i].path, b[j].path)
        if order < 0:
            e = a[i]
            i += 1
            if doubt.covers(e.path) or doubt.after_cut:
                diff.unknown.append(UnknownEntry(e.path, e, None))
            else:
                diff.removed.append(e)
        elif order > 0:
            e = b[j]
            j += 1
            if doubt.covers(e.path) or doubt.before_cut:
                diff.unknown.append(UnknownEntry(e.path, None, e))
            else:
                diff.added.append(e)
        else:
            x, y = a[i], b[j]
            i += 1
            j += 1
            fields = [f for f in METADATA_FIELDS if getattr(x, f) != getattr(y, f)]
            content = x.kind == "file" and y.kind == "file" and x.sha256 != y.sha256
            if not content and not fields:
                continue
            if doubt.covers(x.path):
                diff.unknown.append(UnknownEntry(x.path, x, y))
                continue
            change = ChangedEntry(x.path, x, y, fields)
            # A digest missing on one side (integrity mode, a failed hash)
            # says nothing about the content.
            if content and x.sha256 is not None and y.sha256 is not None:
                diff.contentChanged.append(change)
            elif content and not fields:
                diff.unknown.append(UnknownEntry(x.path, x, y))
            if fields:
                diff.metadataChanged.append(change)
    return diff


_LIMIT = re.compile(r"batas \d+ entri tercapai")


def _is_limit_error(item: str) -> bool:
    return _LIMIT.fullmatch(item) is not None


def _strip_slash(path: str) -> str:
    return path[:-1] if path.endswith("/") else path


def _sorted(entries: List[SnapshotEntry]) -> List[SnapshotEntry]:
    if all(entries[k - 1].path <= entries[k].path for k in range(1, len(entries))):
        return entries
    return sorted(entries, key=lambda e: e.path)


class _Doubt:
    """The places where a snapshot's errors say its listing cannot be trusted."""

    def __init__(self, before: SnapshotResult, after: SnapshotResult, a: List[SnapshotEntry], b: List[SnapshotEntry]) -> None:
        #: Root-relative paths (no trailing "/") below which nothing is certain; "" is the whole tree.
        self.places: Set[str] = set()
        #: The record limit stopped the walk: a path missing from that snapshot may still exist.
        self.before_cut = any(_is_limit_error(e) for e in before.errors)
        self.after_cut = any(_is_limit_error(e) for e in after.errors)
        # A stopped request (deadline, cancel) lists only part of the tree.
        if before.interrupted is not None:
            self.before_cut = True
        if after.interrupted is not None:
            self.after_cut = True
        known = {_strip_slash(e.path) for e in a} | {_strip_slash(e.path) for e in b}
        for item in list(before.errors) + list(after.errors):
            if _is_limit_error(item):
                continue
            at = item.rfind(": ")
            where = item if at < 0 else item[:at]
            if where == ".":
                self.places.add("")
            elif where.startswith("/"):
                # An absolute path (a directory that could not be listed, a
                # link that could not be read). The result does not carry the
                # resolved root, so every entry the path ends with counts;
                # with none, the root itself.
                found = False
                k = where.find("/")
                while k >= 0:
                    rel = where[k + 1 :]
                    if rel and rel in known:
                        self.places.add(rel)
                        found = True
                    k = where.find("/", k + 1)
                if not found:
                    self.places.add("")
            else:
                self.places.add(where)

    def covers(self, path: str) -> bool:
        if not self.places:
            return False
        if "" in self.places:
            return True
        p = _strip_slash(path)
        k = p.find("/")
        while k >= 0:
            if p[:k] in self.places:
                return True
            k = p.find("/", k + 1)
        return p in self.places
