#!/usr/bin/env python3
"""Writes text and requests for search patterns whose counts or loops run
side by side in many branches, each branch leaving out one letter: the text
keeps every branch alive (its letter turns up often enough to restart it,
never so often that it stays dead) and ends each line with every letter,
then `#`, so that no branch matches.

usage: bench/make_hostile_branches.py DEST
  DEST/dense, DEST/sparse: sixteen 2 MiB files of two 1 MB lines (the whole
  32 MiB search budget), letters one in a few characters or one in about
  fifty; DEST/*.req: one search request each over one of them.
"""
import json
import os
import random
import string
import sys

LETTERS = string.ascii_uppercase + "abcd"  # thirty letters; `z` fills


def line(rnd, letter_share):
    body = "".join(rnd.choice(LETTERS) if rnd.random() < letter_share else "z" for _ in range(1_000_000 - 31))
    return body + LETTERS + "#\n"


def without(letter):
    """The printable ASCII characters but `letter`, as a class."""
    def esc(c):
        return "\\" + c if c in "[]\\^-" else c
    o = ord(letter)
    return "[ -%s%s-~]" % (esc(chr(o - 1)), esc(chr(o + 1)))


def main():
    dest = sys.argv[1]
    rnd = random.Random(9)
    for name, share in (("dense", 0.85), ("sparse", 0.02)):
        d = os.path.join(dest, name)
        if os.path.isdir(d):
            continue
        os.makedirs(d)
        for i in range(16):
            with open(os.path.join(d, "f%02d.txt" % i), "w") as f:
                f.write(line(rnd, share) + line(rnd, share))
    rows = {
        "counts700_x10": ("sparse", "|".join(without(L) + "{700}#" for L in LETTERS[:10])),
        "counts1001up_x20": ("sparse", "|".join("[^%s]{1001,}#" % L for L in LETTERS[:20])),
        "counts1001up_x30": ("sparse", "|".join("[^%s]{1001,}#" % L for L in LETTERS)),
        "counts30_x30": ("dense", "|".join(without(L) + "{30}#" for L in LETTERS)),
        "spelt30_x30": ("dense", "|".join(without(L) * 30 + "#" for L in LETTERS)),
        "loops_x30": ("dense", "|".join("[^%s]*#" % L for L in LETTERS)),
        # Still open: every branch's live positions are any subset of its
        # thirty classes.
        "rotating30_x30": ("dense", "|".join("".join(without(LETTERS[(i + j) % 30]) for j in range(30)) + "#"
                                             for i in range(30))),
    }
    for name, (text, pattern) in rows.items():
        req = {"id": 1, "command": "search", "args": {"root": os.path.join(dest, text), "pattern": "(?:" + pattern + ")"}}
        with open(os.path.join(dest, name + ".req"), "w") as f:
            f.write(json.dumps(req) + "\n")


if __name__ == "__main__":
    main()
