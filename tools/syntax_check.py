#!/usr/bin/env python3
"""Compiles every translation unit of a configured build for its diagnostics only.

Reads the build's compile_commands.json and runs each compile command with
-fsyntax-only instead of writing an object file: every warning the build
turns on (as errors with TARVIX_WERROR) is reported, without code generation
or linking. The test command runs it on a clang build, whose warning list
includes -Wthread-safety, to check the thread-safety annotations
(src/base/mutex.h) of every source, tests included.

  python3 tools/syntax_check.py build-clang [--jobs N]

Exits 1 when a unit fails, after printing its diagnostics.
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def syntax_only(command):
    """The compile command without its outputs, with -fsyntax-only."""
    args = shlex.split(command)
    out = [args[0]]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        out.append(a)
    return out + ["-fsyntax-only"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="a configured build folder")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()

    with open(os.path.join(args.build, "compile_commands.json")) as f:
        units = json.load(f)
    if not units:
        sys.exit(f"{args.build}: no compile commands")

    def run(unit):
        argv = (syntax_only(unit["command"]) if "command" in unit
                else syntax_only(shlex.join(unit["arguments"])))
        r = subprocess.run(argv, cwd=unit["directory"], capture_output=True, text=True)
        return unit["file"], r.returncode, r.stdout + r.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for name, code, text in pool.map(run, units):
            if code != 0:
                failed += 1
                print(f"-- {name}\n{text}", end="" if text.endswith("\n") else "\n")
    print(f"{len(units) - failed} of {len(units)} units clean")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
