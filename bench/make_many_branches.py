#!/usr/bin/env python3
"""Writes search requests for alternations of tens of thousands of small
branches with loops, such as `[^h]*j{2,3}[^d]+x|[^m]*p{2,3}[^e]+c|...`
(random letters, near the 10 MiB compiled-size limit), and their
neighbours: case-insensitive, anchored, two letters before the count,
literals around the loops, word boundaries, small classes, an end anchor.

usage: bench/make_many_branches.py DEST
  DEST/empty: an empty root (the request is the set-up alone);
  DEST/lower: sixteen 2 MiB files of random lower-case lines of 79 letters
  (the whole 32 MiB search budget, most lines candidates for every shape);
  DEST/*.req: one search request each, over the empty root, the budget
  corpus of bench/make_search_budget.py, or DEST/lower.
"""
import json
import os
import random
import string
import subprocess
import sys

LOWER = string.ascii_lowercase
BUDGET = "/tmp/qn-bench-search-budget"


def shapes(rnd):
    r = lambda: rnd.choice(LOWER)
    # name: (branch, branches, case_sensitive)
    return {
        "loops": (lambda: f"[^{r()}]*{r()}{{2,3}}[^{r()}]+{r()}", 40000, True),
        "loops_ci": (lambda: f"[^{r()}]*{r()}{{2,3}}[^{r()}]+{r()}", 30000, False),
        "anchored": (lambda: f"^[^{r()}]*{r()}{{2,3}}[^{r()}]+{r()}", 40000, True),
        "two_letters": (lambda: f"[^{r()}]*{r()}{r()}{{2,3}}[^{r()}]+{r()}", 40000, True),
        "literals": (lambda: f"{r()}{r()}[^{r()}]*{r()}{r()}[^{r()}]+{r()}", 40000, True),
        "word_bounded": (lambda: f"\\b[^{r()}]*{r()}{{2,3}}[^{r()}]+{r()}\\b", 40000, True),
        "small_classes": (lambda: f"[{r()}{r()}]*{r()}{{2,3}}[{r()}{r()}{r()}]+{r()}", 40000, True),
        "end_anchored": (lambda: f"[^{r()}]*{r()}{{2,3}}[^{r()}]+{r()}$", 40000, True),
    }


def main():
    dest = sys.argv[1]
    os.makedirs(os.path.join(dest, "empty"), exist_ok=True)
    lower = os.path.join(dest, "lower")
    if not os.path.isdir(lower):
        os.makedirs(lower)
        rnd = random.Random(11)
        for i in range(16):
            with open(os.path.join(lower, "f%02d.txt" % i), "w") as f:
                size = 0
                while size + 80 <= 2 * 1024 * 1024:
                    f.write("".join(rnd.choice(LOWER) for _ in range(79)) + "\n")
                    size += 80
    if not os.path.isdir(BUDGET):
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "make_search_budget.py"), BUDGET],
                       check=True)
    rnd = random.Random(7)
    for name, (branch, count, case_sensitive) in shapes(rnd).items():
        pattern = "|".join(branch() for _ in range(count))
        for tag, root in (("setup", os.path.join(dest, "empty")), ("corpus", BUDGET), ("lower", lower)):
            req = {"id": 1, "command": "search",
                   "args": {"root": root, "pattern": pattern, "case_sensitive": case_sensitive}}
            with open(os.path.join(dest, "%s_%s.req" % (name, tag)), "w") as f:
                f.write(json.dumps(req) + "\n")


if __name__ == "__main__":
    main()
