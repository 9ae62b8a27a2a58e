#!/usr/bin/env python3
"""Builds the search benchmarks' full-budget scope: the first files of
/usr/include in path order, copied until just under 32 MiB (and fewer than
4000 files), so a search reads every one of them.

usage: bench/make_search_budget.py DEST   (does nothing when DEST exists)
"""
import os
import shutil
import sys

dst = sys.argv[1]
if os.path.isdir(dst):
    sys.exit(0)
paths = []
for d, dirs, names in os.walk("/usr/include"):
    dirs.sort()
    for n in sorted(names):
        p = os.path.join(d, n)
        if os.path.islink(p) or not os.path.isfile(p):
            continue
        paths.append(p)
paths.sort(key=lambda p: p.encode())
total, files = 0, 0
for p in paths:
    size = os.path.getsize(p)
    if size > 2 * 1024 * 1024:
        continue
    if total + size > 32 * 1024 * 1024 - 65536 or files >= 3990:
        break
    out = os.path.join(dst, os.path.relpath(p, "/usr/include"))
    os.makedirs(os.path.dirname(out), exist_ok=True)
    shutil.copyfile(p, out)
    total += size
    files += 1
print(f"budget scope: {files} files, {total} bytes", file=sys.stderr)
