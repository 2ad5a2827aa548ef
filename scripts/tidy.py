#!/usr/bin/env python3
"""Runs clang-tidy (.clang-tidy at the top of the tree) over our own sources.

Usage: scripts/tidy.py [--all] [-j N] BUILD_DIR [BUILD_DIR ...]

Each build directory's compile_commands.json names the translation units; only files under
base/, engine/, devtunnel/, net/, shell/, tests/, bench/ and fuzz/ are checked (never build trees or generated
files), and findings in our own headers count too. A file whose check passed leaves a stamp in
the first build directory, keyed by the file, every header of ours it includes (from ninja's
dependency record), its compile command, .clang-tidy and the clang-tidy version: an unchanged
file is not checked again. --all ignores the stamps (a full run, as a fresh clone does).
Exits non-zero when any file has a finding.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import time

OUR_DIRS = ("base", "engine", "devtunnel", "net", "shell", "tests", "bench", "fuzz")


def ninja_deps(build_dir):
    """Object file -> the headers it read when it was last compiled (ninja -t deps)."""
    try:
        out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], check=True,
                             capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return {}
    deps, current = {}, None
    for line in out.splitlines():
        if line and not line[0].isspace():
            current = line.split(":", 1)[0]
            deps[current] = []
        elif current is not None and line.strip():
            deps[current].append(line.strip())
    return deps


def units(root, build_dirs):
    """(source, directory, arguments, object) for each of our translation units, first one wins."""
    seen = {}
    for build_dir in build_dirs:
        path = os.path.join(build_dir, "compile_commands.json")
        if not os.path.exists(path):
            sys.exit(f"tidy: {path} is missing; configure {build_dir} first")
        with open(path) as f:
            entries = json.load(f)
        for e in entries:
            source = os.path.realpath(os.path.join(e["directory"], e["file"]))
            rel = os.path.relpath(source, root)
            if rel.split(os.sep)[0] not in OUR_DIRS or source in seen:
                continue
            args = e.get("arguments") or shlex.split(e["command"])
            obj = e.get("output")
            if obj is None and "-o" in args:
                obj = args[args.index("-o") + 1]
            seen[source] = (e["directory"], args, obj, build_dir)
    return seen


def preprocessor_deps(directory, args):
    """The files a translation unit reads, from its compiler (-M), or None when that fails."""
    cmd, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a not in ("-c", "-MD", "-MMD") and not a.startswith(("-MF", "-MT", "-MQ")):
            cmd.append(a)
    try:
        out = subprocess.run(cmd + ["-M"], cwd=directory, check=True, capture_output=True,
                             text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    words = out.replace("\\\n", " ").split()
    return [w for w in words[1:] if not w.endswith(":")]


def own_headers(root, headers):
    ours = []
    for h in headers:
        full = os.path.realpath(h if os.path.isabs(h) else os.path.join(root, h))
        rel = os.path.relpath(full, root)
        if rel.split(os.sep)[0] in OUR_DIRS and os.path.exists(full):
            ours.append(full)
    return sorted(set(ours))


def file_hash(path, cache={}):
    if path not in cache:
        with open(path, "rb") as f:
            cache[path] = hashlib.sha256(f.read()).hexdigest()
    return cache[path]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build_dirs", nargs="+")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--all", action="store_true", help="check every file, ignoring stamps")
    parser.add_argument("--clang-tidy", default="clang-tidy")
    parser.add_argument("--cache", default=os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "pexora-tidy"))
    opts = parser.parse_args()

    root = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    build_dirs = [os.path.realpath(b) for b in opts.build_dirs]
    stamps = opts.cache
    os.makedirs(stamps, exist_ok=True)

    version = subprocess.run([opts.clang_tidy, "--version"], check=True, capture_output=True,
                             text=True).stdout
    base = hashlib.sha256((version + file_hash(os.path.join(root, ".clang-tidy"))).encode())
    header_filter = "^" + re.escape(root) + "/(" + "|".join(OUR_DIRS) + ")/"

    deps = {b: ninja_deps(b) for b in build_dirs}
    todo = []
    for source, (directory, args, obj, build_dir) in sorted(units(root, build_dirs).items()):
        key = base.copy()
        # The same tree checked out elsewhere gives the same key.
        command = " ".join(args).replace(build_dir, "<build>").replace(root, "<root>")
        key.update(command.encode())
        headers = deps[build_dir].get(obj)
        if headers is None and deps[build_dir]:
            # The tree was built, but not this file (not a target it builds): ask the compiler.
            headers = preprocessor_deps(directory, args)
        if headers is None:  # no record of its headers, so always check it
            key.update(str(time.time()).encode())
        else:
            for h in own_headers(root, [os.path.join(directory, x) for x in headers]):
                key.update((os.path.relpath(h, root) + file_hash(h)).encode())
        key.update((os.path.relpath(source, root) + file_hash(source)).encode())
        digest = key.hexdigest()
        stamp = os.path.join(stamps, digest)
        if not opts.all and os.path.exists(stamp):
            continue
        todo.append((source, build_dir, stamp, digest))

    def check(item):
        source, build_dir, stamp, digest = item
        cmd = [opts.clang_tidy, "--quiet", "-p", build_dir, "--header-filter", header_filter,
               source]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode == 0:
            with open(stamp, "w") as f:
                f.write(digest)
        return source, r

    # The longest files first, so that no worker is left alone with a long one at the end.
    todo.sort(key=lambda item: -os.path.getsize(item[0]))
    start = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.j)) as pool:
        for done in concurrent.futures.as_completed([pool.submit(check, t) for t in todo]):
            source, r = done.result()
            if r.returncode != 0:
                failed.append(os.path.relpath(source, root))
                sys.stdout.write(r.stdout + r.stderr)
                sys.stdout.flush()
    took = time.monotonic() - start
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    total = len(units(root, build_dirs))
    print(f"tidy: {len(todo)} of {total} files checked in {took:.0f} s "
          f"({children.ru_utime + children.ru_stime:.0f} s of CPU), "
          f"{total - len(todo)} unchanged, {len(failed)} with findings")
    for f in failed:
        print(f"  {f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
