#!/usr/bin/env python3
"""Generates a project-like tree for the glob benchmark: a git repository
(a .git directory) with sources, tests and docs, a root .gitignore of a few
dozen patterns, nested .gitignore files, and the usual ignored bulk (build
output, caches, virtual environments, logs) that every tool must skip.

usage: make_glob_tree.py <dir>   (deterministic; replaces <dir>)"""
import os
import random
import shutil
import sys

ROOT_GITIGNORE = """\
# build output
/target/
build/
out/
*.o
*.a
*.so
*.obj
# python
__pycache__/
*.py[cod]
.venv/
*.egg-info/
.pytest_cache/
.mypy_cache/
# node
node_modules/
npm-debug.log*
coverage/
# editors and OS
*.swp
*~
.idea/
.vscode/
.DS_Store
Thumbs.db
# logs and temporaries
logs/
*.log
!keep.log
tmp/
*.tmp
/docs/_site/
**/generated/**
"""

NESTED = {
    "services/api/.gitignore": "local_settings.py\n*.sqlite3\n/media/\n",
    "services/web/.gitignore": "/static/bundles/\n*.map\n!vendor.map\n",
    "libs/core/.gitignore": "*.gen.h\nbench_results/\n",
    "docs/.gitignore": "*.pdf\n/drafts/\n",
}


def write(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def main():
    top = sys.argv[1]
    shutil.rmtree(top, ignore_errors=True)
    rnd = random.Random(42)
    os.makedirs(os.path.join(top, ".git", "info"))
    write(os.path.join(top, ".git", "HEAD"), "ref: refs/heads/main\n")
    write(os.path.join(top, ".git", "info", "exclude"), "*.orig\n")
    write(os.path.join(top, ".gitignore"), ROOT_GITIGNORE)
    for rel, text in NESTED.items():
        write(os.path.join(top, rel), text)
    kept = 0
    # Sources: C libraries and Python services.
    for lib in ["core", "net", "util", "crypto", "storage", "ui"]:
        for mod in range(12):
            d = os.path.join(top, "libs", lib, f"mod{mod:02d}")
            for k in range(8):
                write(os.path.join(d, f"file{k}.c"), "int x;\n")
                write(os.path.join(d, f"file{k}.h"), "#pragma once\n")
                write(os.path.join(d, f"file{k}.o"))  # ignored
                kept += 2
            write(os.path.join(d, f"m{mod}.gen.h"))  # ignored in core only
            if lib != "core":
                kept += 1
            write(os.path.join(d, "generated", "g.c"))  # ignored
    for svc in ["api", "web", "worker", "auth"]:
        for pkg in range(10):
            d = os.path.join(top, "services", svc, f"pkg{pkg}")
            for k in range(10):
                write(os.path.join(d, f"mod{k}.py"), "x = 1\n")
                write(os.path.join(d, "__pycache__", f"mod{k}.cpython-311.pyc"))  # ignored
                kept += 1
            write(os.path.join(d, "tests", "test_a.py"))
            write(os.path.join(d, "notes.tmp"))  # ignored
            kept += 1
        write(os.path.join(top, "services", svc, "local_settings.py"))  # ignored in api
        write(os.path.join(top, "services", svc, "db.sqlite3"))  # ignored in api
        kept += 0 if svc == "api" else 2
    for k in range(150):
        write(os.path.join(top, "services", "web", "static", "bundles", f"b{k}.js"))  # ignored
        write(os.path.join(top, "services", "web", "static", "js", f"app{k}.js"))
        write(os.path.join(top, "services", "web", "static", "js", f"app{k}.js.map"))  # ignored
        kept += 1
    write(os.path.join(top, "services", "web", "vendor.map"))
    kept += 1
    # Docs.
    for k in range(200):
        write(os.path.join(top, "docs", "guide", f"page{k:03d}.md"))
        write(os.path.join(top, "docs", "guide", f"page{k:03d}.pdf"))  # ignored
        write(os.path.join(top, "docs", "_site", f"page{k:03d}.html"))  # ignored
        kept += 1
    # Ignored bulk: build output, environments, logs.
    for k in range(1500):
        write(os.path.join(top, "target", "debug", f"d{k // 100}", f"obj{k}.rlib"))
    for k in range(1200):
        write(os.path.join(top, ".venv", "lib", "site-packages", f"p{k // 50}", f"m{k}.py"))
    for k in range(800):
        write(os.path.join(top, "node_modules", f"pkg{k // 20}", "index.js"))
    for k in range(300):
        write(os.path.join(top, "logs", f"run{k}.log"))
        write(os.path.join(top, "tests", "fixtures", f"case{k}.json"))
        kept += 1
    write(os.path.join(top, "tests", "keep.log"))
    write(os.path.join(top, "tests", "debug.log"))  # ignored
    write(os.path.join(top, "README.md"))
    write(os.path.join(top, ".env"))
    write(os.path.join(top, "patch.orig"))  # ignored by the exclude file
    kept += 3
    rnd.random()
    print(f"{top}: {kept} files admitted by the ignore rules")


if __name__ == "__main__":
    main()
