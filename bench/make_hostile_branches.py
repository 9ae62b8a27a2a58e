#!/usr/bin/env python3
"""Writes text and requests for search patterns whose counts or loops run
side by side in many branches, each branch leaving out one letter: the text
keeps every branch alive (its letter turns up often enough to restart it,
never so often that it stays dead) and ends each line with every letter,
then `#`, so that no branch matches.

usage: bench/make_hostile_branches.py DEST
  DEST/dense, DEST/sparse, DEST/hashes: sixteen 2 MiB files of two 1 MB
  lines (the whole 32 MiB search budget), letters one in a few characters
  or one in about fifty (hashes: as dense, with `#` one in twenty and
  `#y` at the start);
  DEST/*.req: one search request each over one of them.
"""
import json
import os
import random
import re
import string
import sys

LETTERS = string.ascii_uppercase + "abcd"  # thirty letters; `z` fills


def line(rnd, letter_share, hash_share=0.0):
    def char():
        r = rnd.random()
        return rnd.choice(LETTERS) if r < letter_share else "#" if r < letter_share + hash_share else "z"
    # With `#`, the line starts with `#y` too, too early for a match but
    # enough to make the whole line a candidate.
    start = "#y" if hash_share else ""
    body = start + "".join(char() for _ in range(1_000_000 - 31 - len(start)))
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
    pick = random.Random(10)
    for name, share, hashes in (("dense", 0.85, 0.0), ("sparse", 0.02, 0.0), ("hashes", 0.85, 0.05)):
        d = os.path.join(dest, name)
        if os.path.isdir(d):
            continue
        os.makedirs(d)
        for i in range(16):
            with open(os.path.join(d, "f%02d.txt" % i), "w") as f:
                f.write(line(rnd, share, hashes) + line(rnd, share, hashes))
    rows = {
        "counts700_x10": ("sparse", "|".join(without(L) + "{700}#" for L in LETTERS[:10])),
        "counts1001up_x20": ("sparse", "|".join("[^%s]{1001,}#" % L for L in LETTERS[:20])),
        "counts1001up_x30": ("sparse", "|".join("[^%s]{1001,}#" % L for L in LETTERS)),
        "counts30_x30": ("dense", "|".join(without(L) + "{30}#" for L in LETTERS)),
        "spelt30_x30": ("dense", "|".join(without(L) * 30 + "#" for L in LETTERS)),
        "loops_x30": ("dense", "|".join("[^%s]*#" % L for L in LETTERS)),
        # Every branch's live positions are any subset of its thirty
        # classes: no automaton over sets of them stays small.
        "rotating30_x30": ("dense", "|".join("".join(without(LETTERS[(i + j) % 30]) for j in range(30)) + "#"
                                             for i in range(30))),
        # The same with a word test at each branch's start.
        "rotating30_x30_nb": ("dense", "|".join("\\B" + "".join(without(LETTERS[(i + j) % 30]) for j in range(30)) + "#"
                                                for i in range(30))),
        # Two overlapping classes in random order: few classes, as many sets.
        "two_classes30_x30": ("dense", "|".join("".join(pick.choice(["[A-Tz]", "[K-dz]"]) for _ in range(30)) + "#"
                                                for _ in range(30))),
        # Ten times the branches, each leaving out letters at random: 9,000
        # positions.
        "random30_x300": ("dense", "|".join("".join(without(pick.choice(LETTERS)) for _ in range(30)) + "#"
                                            for _ in range(300))),
        # A character after each count, over text where `#` is common: which
        # branches wait for `y` is new at nearly every `#`.
        "after_counts30_x30": ("hashes", "|".join(without(L) + "{30}#y" for L in LETTERS)),
    }
    # Near the 1 MiB request line: 4,000 branches like random30_x300's
    # (120,000 positions); the same with a word test inside each branch,
    # with one optional class (a step of another distance), and 3,800 with
    # three optional groups (five distances).
    branches = ["".join(without(pick.choice(LETTERS)) for _ in range(30)) for _ in range(4000)]
    split = [re.findall(r"\[[^\]]*\]", b) for b in branches]
    rows["random30_x4000"] = ("dense", "|".join(b + "#" for b in branches))
    rows["random30_x4000_nb"] = ("dense", "|".join("".join(c[:15]) + "\\B" + "".join(c[15:]) + "#" for c in split))
    rows["random30_x4000_opt"] = ("dense", "|".join("".join(c[:15]) + c[15] + "?" + "".join(c[16:]) + "#" for c in split))
    rows["random30_x3800_opt3"] = ("dense", "|".join("".join(c[:12]) + c[12] + "?(?:" + "".join(c[13:15]) + ")?(?:" +
                                                     "".join(c[15:18]) + ")?" + "".join(c[18:]) + "#"
                                                     for c in split[:3800]))
    # 1,880 branches whose optional group runs from the second class to
    # the (2 + i mod 29)th: 29 distances of skips, as many as one pass of
    # the matcher takes, in a request of about 470 KB.
    rows["random30_x1880_opt29"] = ("dense", "|".join("".join(c[:1]) + "(?:" + "".join(c[1:2 + i % 29]) + ")?" +
                                                      "".join(c[2 + i % 29:]) + "#" for i, c in enumerate(split[:1880])))
    # The same branches with the group repeated instead: 28 distances of
    # steps back, which no addition takes.
    rows["random30_x1880_loop29"] = ("dense", "|".join("".join(c[:1]) + "(?:" + "".join(c[1:2 + i % 29]) + ")+" +
                                                       "".join(c[2 + i % 29:]) + "#" for i, c in enumerate(split[:1880])))
    for name, (text, pattern) in rows.items():
        req = {"id": 1, "command": "search", "args": {"root": os.path.join(dest, text), "pattern": "(?:" + pattern + ")"}}
        with open(os.path.join(dest, name + ".req"), "w") as f:
            f.write(json.dumps(req) + "\n")


if __name__ == "__main__":
    main()
