#!/usr/bin/env python3
"""Builds the inputs of bench/glob_hostile.sh in <dir> (deterministic;
replaces <dir>):

  files4k/      4,000 files under 40 directories, short paths
  long260/      4,000 files whose root-relative paths are 260 characters
  mixed260/     4,000 files, 260-character paths of 39 different characters
                in random order (names like those of caches and hashes)
  flat255/      4,000 files of such characters in one directory, names of
                255 characters (the longest a name may be)
  dirs200/      4,000 files of such characters, each in a directory of its
                own whose name is 200 characters (260-character paths)
  ignore2k/     the files of files4k plus a .ignore of two lines of `**/`
                repeated 2,000 times (12 KB) that match no file
  ignore1m/     the files of files4k plus a .ignore of 1 MiB of short rules
  *.req         one request line each (JSON), named after the benchmark row

usage: make_hostile_glob_inputs.py <dir>"""
import json
import os
import random
import shutil
import sys


def touch_tree(top, long_paths=False):
    for d in range(40):
        if long_paths:
            # Five directory levels of 45 characters, then a file name that
            # brings the relative path to 260 characters.
            parts = [f"{d:02d}" + chr(ord("a") + k) * 43 for k in range(5)]
            base = os.path.join(top, *parts)
        else:
            base = os.path.join(top, f"src{d:02d}", "mod")
        os.makedirs(base, exist_ok=True)
        for f in range(100):
            name = f"file{d:02d}{f:03d}.txt"
            if long_paths:
                rel = "/".join(parts) + "/"
                name = name.rjust(260 - len(rel), "n")
            open(os.path.join(base, name), "w").close()


MIXED = "abcdefghijklmnopqrstuvwxyz0123456789_-."


def touch_mixed_tree(top):
    rnd = random.Random(1)
    for d in range(40):
        parts = ["".join(rnd.choice(MIXED) for _ in range(44)) for _ in range(5)]
        base = os.path.join(top, *parts)
        os.makedirs(base)
        rel = "/".join(parts) + "/"
        for f in range(100):
            name = "".join(rnd.choice(MIXED) for _ in range(260 - len(rel) - 4)) + ".txt"
            open(os.path.join(base, name), "w").close()


def touch_flat_tree(top):
    rnd = random.Random(2)
    os.makedirs(top)
    for f in range(4000):
        name = "".join(rnd.choice(MIXED) for _ in range(251)) + ".txt"
        open(os.path.join(top, name), "w").close()


def touch_dir_per_file_tree(top):
    rnd = random.Random(3)
    os.makedirs(top)
    for f in range(4000):
        base = os.path.join(top, "".join(rnd.choice(MIXED) for _ in range(200)))
        os.makedirs(base)
        name = "".join(rnd.choice(MIXED) for _ in range(55)) + ".txt"
        open(os.path.join(base, name), "w").close()


def request(root, command, **args):
    args["root"] = root
    return json.dumps({"id": 1, "command": command, "args": args}) + "\n"


def main():
    out = os.path.abspath(sys.argv[1])
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    files4k, long260 = os.path.join(out, "files4k"), os.path.join(out, "long260")
    touch_tree(files4k)
    touch_tree(long260, long_paths=True)
    mixed260 = os.path.join(out, "mixed260")
    touch_mixed_tree(mixed260)
    flat255 = os.path.join(out, "flat255")
    touch_flat_tree(flat255)
    dirs200 = os.path.join(out, "dirs200")
    touch_dir_per_file_tree(dirs200)

    ign2k = os.path.join(out, "ignore2k")
    touch_tree(ign2k)
    with open(os.path.join(ign2k, ".ignore"), "w") as f:
        f.write("**/" * 2000 + "x\n" + "**/" * 2000 + "*.o\n")
    ign1m = os.path.join(out, "ignore1m")
    touch_tree(ign1m)
    with open(os.path.join(ign1m, ".ignore"), "w") as f:
        size, k = 0, 0
        while True:
            line = f"r{k:x}*.o\n"
            if size + len(line) > 1 << 20:
                break
            f.write(line)
            size += len(line)
            k += 1

    rows = {
        # {*0000.*,*0001.*,...}: 4,000 alternatives, each with stars (32 KB);
        # 400 files match.
        "star_alts_4k": request(files4k, "glob",
                                pattern="{" + ",".join(f"*{k:04d}.*" for k in range(4000)) + "}"),
        # About 169 KB of such alternatives, on paths of 260 characters.
        "star_alts_169k_long": request(long260, "glob",
                                       pattern="{" + ",".join(f"*{k:05d}.t*" for k in range(16900)) + "}"),
        "dirs_2000": request(files4k, "glob", pattern="**/" * 2000 + "*.txt"),
        # 100,000 literal alternatives (0.7 MB); every 1,000th is a file.
        "literal_alts_100k": request(files4k, "glob", pattern="{" + ",".join(
            f"src{k // 2500:02d}/mod/file{k // 2500:02d}{k % 100:03d}.txt" if k % 1000 == 0 else f"p{k:05d}"
            for k in range(100000)) + "}"),
        "ignore_dirs_glob": request(ign2k, "glob", pattern="**/*"),
        "ignore_dirs_search": request(ign2k, "search", pattern="zzz"),
        "ignore_1m_glob": request(ign1m, "glob", pattern="**/*"),
        # Stacked stars and questions marks: every path position may start
        # a new try of the rest.
        "stacked_stars": request(files4k, "glob", pattern="*?" * 120 + "*x"),
        # Alternatives whose stars cannot be factored out.
        "mixed_alts_4k": request(files4k, "glob",
                                 pattern="{" + ",".join(f"*{k % 7}*{k:04d}.t?t" for k in range(4000)) + "}"),
    }
    # Alternatives of single characters between stars, none of which can
    # match (each ends in Q): the characters are those of the paths, so the
    # tried continuations pile up along a path. The worst found for the
    # matcher; the second fills the request line.
    rnd = random.Random(5)
    alphabet = "abcdefilmnorstuvx0123456789./"
    branches, size = [], 0
    while size < 1_000_000:
        b = "*" + "*".join(rnd.choice(alphabet) for _ in range(rnd.randint(3, 5))) + "*Q"
        branches.append(b)
        size += len(b) + 1
    rows["scattered_alts_4k"] = request(files4k, "glob", pattern="{" + ",".join(branches[:4000]) + "}")
    rows["scattered_alts_1m"] = request(files4k, "glob", pattern="{" + ",".join(branches) + "}")
    # Branches of eight single characters between stars over the characters
    # of mixed260, filling the request line: every character is in every
    # path, so no branch is ruled out by a missing one; the heads of most
    # branches occur in order in every path, whole branches in some paths
    # (over 200 match). The worst found for the matcher.
    def ordered(chars, root=mixed260):
        branches, size = [], 0
        while True:
            b = "*" + "*".join(rnd.choice(MIXED) for _ in range(chars)) + "*"
            if size + len(b) + 1 > 1_000_000:
                break
            branches.append(b)
            size += len(b) + 1
        return request(root, "glob", pattern="{" + ",".join(branches) + "}")

    rows["ordered_alts_1m_mixed"] = ordered(8)
    # The same with twelve and twenty characters a branch: fewer branches
    # match, and each path holds more of every branch's head.
    rows["ordered12_alts_1m_mixed"] = ordered(12)
    rows["ordered20_alts_1m_mixed"] = ordered(20)
    # Files that share no directory share no work: the worst built.
    rows["ordered20_alts_1m_flat"] = ordered(20, flat255)
    # Classes of two of those characters in place of single ones: a held
    # class is tried on every unit, whatever units a file holds.
    branches, size = [], 0
    while True:
        b = "*" + "*".join("[" + rnd.choice(MIXED) + rnd.choice(MIXED) + "]" for _ in range(20)) + "*"
        if size + len(b) + 1 > 1_000_000:
            break
        branches.append(b)
        size += len(b) + 1
    rows["class20_alts_1m_mixed"] = request(mixed260, "glob", pattern="{" + ",".join(branches) + "}")
    # Files that share no directory, each below one of its own: the eight
    # and twelve character branches.
    rows["ordered_alts_1m_dirs"] = ordered(8, dirs200)
    rows["ordered12_alts_1m_dirs"] = ordered(12, dirs200)
    for name, line in rows.items():
        assert len(line) <= 1 << 20, name
        with open(os.path.join(out, name + ".req"), "w") as f:
            f.write(line)


if __name__ == "__main__":
    main()
