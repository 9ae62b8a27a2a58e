#!/usr/bin/env python3
"""Writes text built to be worst for a search pattern with a long count of a
Unicode class: 16 files of exactly 2 MiB (the per-file cap; 16 of them are
the whole 32 MiB budget), every line a candidate for the buffer search's
superset that the exact pattern must still refuse.

usage: bench/make_hostile_text.py DEST RUN FILL BREAK
  each line holds groups of RUN characters taken in turn from FILL (going
  on where the previous group stopped) followed by BREAK, up to about
  20 KB. E.g. RUN 999, FILL e-acute, BREAK a no-break space: runs of 999
  word characters, all non-ASCII, so only the exact matcher can tell; FILL
  "many" stands for one letter of each of 701 Unicode letter ranges, so
  that the runs meet the exact matcher's states with ever new characters.
"""
import os
import sys
import unicodedata

dst, run, fill, brk = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
if fill == "many":
    starts, prev = [], False
    for cp in range(0x80, 0x30000):
        ch = chr(cp)
        cur = unicodedata.category(ch) in ("Lu", "Ll", "Lt", "Lm", "Lo")
        if cur and not prev:
            starts.append(ch)
        prev = cur
    fill = "".join(starts[:701])
os.makedirs(dst, exist_ok=True)
size = 2 * 1024 * 1024
parts, total, at, line = [], 0, 0, 0
while total < size:
    group = "".join(fill[(at + i) % len(fill)] for i in range(run)) + brk
    at = (at + run) % len(fill)
    data = group.encode()
    line += len(data)
    if line > 20000:
        data += b"\n"
        line = 0
    parts.append(data)
    total += len(data)
body = b"".join(parts)[:size - 1] + b"\n"
for i in range(16):
    with open(os.path.join(dst, f"f{i:02}.txt"), "wb") as f:
        f.write(body)
