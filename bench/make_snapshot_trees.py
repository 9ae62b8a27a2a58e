#!/usr/bin/env python3
"""Builds the trees of bench/snapshot_scale.sh under DIR (each only if absent):
  t500k   1,000 packages x 498 files: a 500,001-entry tree of ordinary paths
  small   100,000 files of 4 KiB in 100 directories (cold hashing)
  deep    300 nested directories with 255-byte names, 3,000 empty files
  links   one 64 MiB sparse file with 31 more hard links
  huge    one 1 GiB sparse file (stopping mid-hash)
"""
import os
import sys

base = sys.argv[1]
which = sys.argv[2:] or ["t500k", "small", "deep", "links", "huge"]


def build(name, fn):
    root = os.path.join(base, name)
    if os.path.exists(root + ".done"):
        return
    os.makedirs(root, exist_ok=True)
    fn(root)
    open(root + ".done", "w").close()


def t500k(root):
    for d in range(1000):
        dp = os.path.join(root, "pkg%04d" % d, "src")
        os.makedirs(dp, exist_ok=True)
        for f in range(498):
            with open(os.path.join(dp, "module_%03d_%s.txt" % (f, "x" * (f % 20))), "w") as fh:
                fh.write("content of %d/%d\n" % (d, f))


def small(root):
    block = bytes(range(256)) * 16
    for d in range(100):
        dp = os.path.join(root, "d%03d" % d)
        os.makedirs(dp, exist_ok=True)
        for f in range(1000):
            with open(os.path.join(dp, "f%04d" % f), "wb") as fh:
                fh.write(block[:4092] + b"%04d" % f)


def deep(root):
    # Every level but the last holds 10 files: 3,000 files, 300 levels.
    path = root
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(300):
        name = ("%03d" % level) + "n" * 252
        os.mkdir(name, dir_fd=fd)
        nfd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nfd
        for f in range(10):
            os.close(os.open("f%d" % f, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    os.close(fd)


def links(root):
    first = os.path.join(root, "l00")
    with open(first, "wb") as fh:
        fh.truncate(64 << 20)
    for i in range(1, 32):
        os.link(first, os.path.join(root, "l%02d" % i))


def huge(root):
    with open(os.path.join(root, "huge"), "wb") as fh:
        fh.truncate(1 << 30)


for name in which:
    build(name, globals()[name])
