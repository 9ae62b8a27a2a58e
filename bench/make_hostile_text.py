#!/usr/bin/env python3
"""Writes text built to be worst for a search pattern with a long count of a
Unicode class: 16 files of exactly 2 MiB (the per-file cap; 16 of them are
the whole 32 MiB budget), every line a candidate for the buffer search's
superset that the exact pattern must still refuse.

usage: bench/make_hostile_text.py DEST RUN FILL BREAK
  each line repeats RUN copies of FILL followed by BREAK, up to about 20 KB;
  e.g. 999 x e-acute then a no-break space: runs of 999 word characters
  that are all non-ASCII, so only the exact matcher can tell.
"""
import os
import sys

dst, run, fill, brk = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
os.makedirs(dst, exist_ok=True)
group = (fill * run + brk).encode()
line = group * max(1, 20000 // len(group)) + b"\n"
size = 2 * 1024 * 1024
body = (line * (size // len(line) + 1))[:size - 1] + b"\n"
for i in range(16):
    with open(os.path.join(dst, f"f{i:02}.txt"), "wb") as f:
        f.write(body)
