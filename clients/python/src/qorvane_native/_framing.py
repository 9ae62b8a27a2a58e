"""Cutting the worker's output into lines and parsing each.

The cost is linear in the bytes received: each chunk is searched once for
line feeds, and a line that grows past the response limit is dropped as soon
as it does, never held whole.

A short line is joined once and handed to ``json.loads``. A long one (a
500,000-entry snapshot is a single line of more than 100 MB) is parsed while
it streams in: see :class:`StreamParser`.
"""

import codecs
import json
from typing import Any, Callable, List, Optional

__all__ = ["STREAM_PARSE_BYTES", "LineError", "LineSplitter", "StreamParser", "parse_line"]

#: Above this many bytes a line is parsed piece by piece as it arrives.
STREAM_PARSE_BYTES = 4 * 1024 * 1024

#: Called with (member name, decoded element) for every element of an array
#: that is a member of ``data``; returns what is kept instead.
ElementHook = Callable[[str, Any], Any]


class LineError:
    """A line that is not JSON: why, and its first 200 characters."""

    __slots__ = ("error", "preview")

    def __init__(self, error: str, preview: str) -> None:
        self.error = error
        self.preview = preview


def parse_line(text: bytes) -> Any:
    try:
        return json.loads(text)
    except ValueError as e:  # JSONDecodeError and UnicodeDecodeError
        return LineError(str(e), text[:200].decode("utf-8", "replace"))


_scan = json.JSONDecoder().scan_once


def _parse_text(text: str) -> Any:
    """parse_line for a decoded line, through the C scanner directly: most
    lines are small answers, and json.loads' layers around it cost as much
    as the scan."""
    try:
        value, end = _scan(text, 0)
    except (StopIteration, ValueError):
        value, end = None, -1
    if end == len(text):
        return value
    return parse_line(text.encode("utf-8", "surrogatepass"))


class LineSplitter:
    """Feeds chunks in, calls ``on_lines`` with the lines each chunk
    completes, parsed (or a :class:`LineError` each), and ``on_overflow`` once
    when a line passes ``max_bytes``; after that, and after :meth:`stop`, it
    ignores input. Lines are handed over a chunk at a time so that the client
    takes its lock once per chunk, not once per answer."""

    def __init__(
        self,
        max_bytes: int,
        on_lines: Callable[[List[Any]], None],
        on_overflow: Callable[[int], None],
        hook_for_line: Callable[[], Optional[ElementHook]] = lambda: None,
        stream_from: int = STREAM_PARSE_BYTES,
    ) -> None:
        self._max = max_bytes
        self._on_lines = on_lines
        self._on_overflow = on_overflow
        self._hook_for_line = hook_for_line
        self._stream_from = stream_from
        self._pieces: List[bytes] = []  # the current line so far, while it is short
        self._bytes = 0  # bytes of the current line so far
        self._stream: Optional[StreamParser] = None  # the current line, once it is long
        self._stopped = False

    def stop(self) -> None:
        self._stopped = True
        self._pieces = []
        self._stream = None

    def push(self, chunk: bytes) -> None:
        lines: List[Any] = []
        try:
            self._push(chunk, lines)
        finally:
            if lines and not self._stopped:
                self._on_lines(lines)

    def _push(self, chunk: bytes, lines: List[Any]) -> None:
        start = 0
        n = len(chunk)
        while start < n and not self._stopped:
            if not self._pieces and self._stream is None:
                # Many whole lines at once (a burst of small answers): one
                # decode and one split for all of them.
                last = chunk.rfind(b"\n", start)
                if last > start and last - start <= self._max:
                    try:
                        text = chunk[start:last].decode("utf-8")
                    except UnicodeDecodeError:
                        pass
                    else:
                        for line in text.split("\n"):
                            lines.append(_parse_text(line))
                        start = last + 1
                        continue
            nl = chunk.find(b"\n", start)
            end = n if nl < 0 else nl
            size = self._bytes + end - start
            if size > self._max:
                if lines:
                    self._on_lines(lines[:])
                    lines.clear()
                self.stop()
                self._on_overflow(size)
                return
            if nl < 0:
                self._bytes = size
                piece = chunk[start:] if start else chunk
                if self._stream is None and size > self._stream_from:
                    # The lines before it are answered first: which request
                    # this line answers decides how its elements are kept.
                    if lines:
                        self._on_lines(lines[:])
                        lines.clear()
                    self._stream = StreamParser(self._hook_for_line())
                    for p in self._pieces:
                        self._stream.feed(p)
                    self._pieces = []
                if self._stream is not None:
                    self._stream.feed(piece)
                else:
                    self._pieces.append(piece)
                return
            if self._stream is not None:
                self._stream.feed(chunk[start:end])
                line = self._stream.finish()
                self._stream = None
            elif self._pieces:
                self._pieces.append(chunk[start:end])
                text = b"".join(self._pieces)
                self._pieces = []
                line = parse_line(text)
            else:
                line = parse_line(chunk[start:end])
            self._bytes = 0
            start = nl + 1
            lines.append(line)


_WS = " \t\r\n"
# What may follow a complete value. A number cut by a piece's end ("12" of
# "125", "1." of "1.5") decodes, but is not followed by one of these yet.
_AFTER_VALUE = ",]} \t\r\n"
# What the parser expects next.
_VALUE, _VALUE_OR_CLOSE, _KEY, _KEY_OR_CLOSE, _COLON, _COMMA_OR_CLOSE, _DONE = range(7)


class _Frame:
    """A container being filled: the envelope, ``data``, or a member of ``data``."""

    __slots__ = ("container", "is_object", "key", "name")

    def __init__(self, is_object: bool, name: str) -> None:
        self.container: Any = {} if is_object else []
        self.is_object = is_object
        self.key = ""  # the member being read, in an object
        self.name = name  # the key this container sits under in its parent


class StreamParser:
    """Parses one long JSON line as it streams in.

    The first three levels (in a response: the envelope, ``data`` and the
    members of ``data``) are walked token by token; every value below them
    (such as each element of a snapshot's ``entries``) is decoded on its own
    by the C decoder as soon as its last byte has arrived, and may be replaced
    by the element hook (the client turns entries into compact records).
    Peak memory is the parsed result plus the text not yet parsed, instead of
    the result plus the whole line as text.
    """

    def __init__(self, hook: Optional[ElementHook] = None) -> None:
        self._hook = hook
        self._decoder = codecs.getincrementaldecoder("utf-8")("strict")
        self._scan = json.JSONDecoder().scan_once
        self._buf = ""
        self._pos = 0
        self._stack: List[_Frame] = []
        self._state = _VALUE
        self._result: Any = None
        self._error: Optional[str] = None
        self._preview = ""
        # A value that did not decode yet is tried again only once this much
        # unparsed text is waiting, so a long value arriving in many pieces is
        # scanned a bounded number of times, not once per piece.
        self._wait_for = 0

    def feed(self, piece: bytes) -> None:
        if self._error is not None:
            return
        try:
            text = self._decoder.decode(piece)
        except UnicodeDecodeError as e:
            self._error = str(e)
            return
        if len(self._preview) < 200:
            self._preview += text[: 200 - len(self._preview)]
        self._buf = self._buf[self._pos :] + text if self._pos else self._buf + text
        self._pos = 0
        if len(self._buf) >= self._wait_for:
            self._run(False)

    def finish(self) -> Any:
        if self._error is None:
            try:
                self._buf = self._buf[self._pos :] + self._decoder.decode(b"", True)
            except UnicodeDecodeError as e:
                self._error = str(e)
            else:
                self._pos = 0
                self._run(True)
        if self._error is None and self._state != _DONE:
            self._error = "the line ends inside a value"
        if self._error is None and self._buf[self._pos :].strip(_WS):
            self._error = "trailing characters"
        if self._error is not None:
            return LineError(self._error, self._preview)
        return self._result

    def _run(self, final: bool) -> None:
        buf = self._buf
        n = len(buf)
        pos = self._pos
        stack = self._stack
        scan = self._scan
        self._wait_for = 0
        while True:
            while pos < n and buf[pos] in _WS:
                pos += 1
            if pos >= n:
                break
            state = self._state
            c = buf[pos]
            if state == _COMMA_OR_CLOSE:
                top = stack[-1]
                if c == ",":
                    pos += 1
                    self._state = _KEY if top.is_object else _VALUE
                elif c == ("}" if top.is_object else "]"):
                    pos += 1
                    self._close()
                else:
                    return self._fail(f"unexpected {c!r} at column {pos + 1}")
                continue
            if state == _COLON:
                if c != ":":
                    return self._fail(f"expected ':' at column {pos + 1}")
                pos += 1
                self._state = _VALUE
                continue
            if state == _KEY or state == _KEY_OR_CLOSE:
                if c == "}" and state == _KEY_OR_CLOSE:
                    pos += 1
                    self._close()
                    continue
                if c != '"':
                    return self._fail(f"expected a member name at column {pos + 1}")
                try:
                    key, end = scan(buf, pos)
                except (StopIteration, ValueError):
                    if final:
                        return self._fail("invalid member name")
                    break
                stack[-1].key = key
                pos = end
                self._state = _COLON
                continue
            if state == _DONE:
                return self._fail("trailing characters")
            # A value.
            if c == "]" and state == _VALUE_OR_CLOSE:
                pos += 1
                self._close()
                continue
            if (c == "{" or c == "[") and len(stack) < 3:
                name = stack[-1].key if stack and stack[-1].is_object else ""
                stack.append(_Frame(c == "{", name))
                self._state = _KEY_OR_CLOSE if c == "{" else _VALUE_OR_CLOSE
                pos += 1
                continue
            top = stack[-1] if stack else None
            if top is not None and not top.is_object and len(stack) == 3:
                # The elements of a member array of data, in a tight loop.
                append = top.container.append
                hook = self._hook
                name = top.name
                while True:
                    try:
                        value, end = scan(buf, pos)
                    except (StopIteration, ValueError):
                        if final:
                            return self._fail(f"invalid value at column {pos + 1}")
                        self._pos = pos
                        self._wait_for = pos + 2 * (n - pos) + 1
                        self._compact()
                        return
                    if not final and (end >= n or buf[end] not in _AFTER_VALUE):
                        self._pos = pos
                        self._wait_for = n + 1
                        self._compact()
                        return
                    append(hook(name, value) if hook is not None else value)
                    if end < n and buf[end] == "," and end + 1 < n and buf[end + 1] not in _WS and buf[end + 1] != "]":
                        pos = end + 1
                        continue
                    pos = end
                    self._state = _COMMA_OR_CLOSE
                    break
                continue
            try:
                value, end = scan(buf, pos)
            except (StopIteration, ValueError):
                if final:
                    return self._fail(f"invalid value at column {pos + 1}")
                self._wait_for = pos + 2 * (n - pos) + 1
                break
            if not final and (end >= n or buf[end] not in _AFTER_VALUE):
                self._wait_for = n + 1
                break
            pos = end
            self._deliver(value)
        self._pos = pos
        self._compact()

    def _compact(self) -> None:
        if self._pos:
            self._wait_for -= self._pos
            self._buf = self._buf[self._pos :]
            self._pos = 0

    def _deliver(self, value: Any) -> None:
        stack = self._stack
        if not stack:
            self._result = value
            self._state = _DONE
            return
        top = stack[-1]
        if top.is_object:
            top.container[top.key] = value
        else:
            if len(stack) == 3 and self._hook is not None:
                value = self._hook(top.name, value)
            top.container.append(value)
        self._state = _COMMA_OR_CLOSE

    def _close(self) -> None:
        frame = self._stack.pop()
        self._deliver(frame.container)

    def _fail(self, message: str) -> None:
        self._error = message
        self._state = _DONE
