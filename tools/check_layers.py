#!/usr/bin/env python3
"""Holds every #include "..." under src/ to the layer graph of the build.

Usage: check_layers.py SOURCE_DIR LAYER_GRAPH [--print-edges]

LAYER_GRAPH is the file the configure writes (cmake/layers.cmake): one line
per layer, in the order declared, "<name>|<folder>|<links>|<test links>",
the folder relative to src/. A file belongs to the layer whose folder holds
it (the deepest one). It may include its own layer's headers and those of
the layers its layer links; a test file (*_test.cc, *_test.h, test_support*) also
those of its layer's test links and anything under tests/. A layer that
links platform_native may include either platform implementation. Every
forbidden include is named with its file, line and edge; the exit status
is 1 then. The graph itself must name only layers declared before each one
(no cycle, nothing up). --print-edges prints the edges the includes use.
"""

import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
NATIVE = "platform_native"


def read_graph(path):
    layers = []  # (name, folder, links, test_links), in declared order
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, folder, links, test_links = line.split("|")
            layers.append((name, folder, links.split(), test_links.split()))
    return layers


def graph_errors(layers):
    errors = []
    seen = set()
    for name, _, links, _ in layers:
        for link in links:
            if link not in seen:
                errors.append(f"layer graph: {name} links {link}, which is not declared below it")
        seen.add(name)
    return errors


def is_test_file(path):
    base = os.path.basename(path)
    return base.endswith(("_test.cc", "_test.h")) or base.startswith("test_support")


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    root, graph_path = argv[1], argv[2]
    print_edges = "--print-edges" in argv[3:]
    layers = read_graph(graph_path)
    errors = graph_errors(layers)
    by_name = {name: (folder, links, test_links) for name, folder, links, test_links in layers}
    # Either implementation of the platform: the one built and the other.
    native_impls = {name for name in by_name
                    if name.startswith("platform_") and name not in (NATIVE, "platform_fake")}

    src = os.path.join(root, "src")
    tests = os.path.join(root, "tests")
    folders = sorted(((folder, name) for name, (folder, _, _) in by_name.items() if folder),
                     key=lambda item: -len(item[0]))

    def layer_of(rel):
        for folder, name in folders:
            if rel == folder or rel.startswith(folder + "/"):
                return name
        return None

    def allowed(name, test):
        _, links, test_links = by_name[name]
        names = {name, *links, *(test_links if test else [])}
        if NATIVE in names:
            names |= native_impls
        return names

    edges = defaultdict(lambda: defaultdict(int))
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for filename in sorted(filenames):
            if not filename.endswith((".cc", ".h", ".c")):
                continue
            path = os.path.join(dirpath, filename)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            name = layer_of(rel)
            if name is None:
                errors.append(f"src/{rel}: in no layer (declare its folder with tarvix_layer)")
                continue
            test = is_test_file(rel)
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                where = f"src/{rel}:{number}"
                if os.path.exists(os.path.join(dirpath, target)):
                    resolved = os.path.relpath(os.path.join(dirpath, target), src)
                    resolved = resolved.replace(os.sep, "/")
                elif os.path.exists(os.path.join(src, target)):
                    resolved = target
                elif os.path.exists(os.path.join(tests, target)):
                    edges[f"{name}{' (tests)' if test else ''}"]["tests/"] += 1
                    if not test:
                        errors.append(f'{where}: "{target}" is test code (tests/), '
                                      f"included by {name}, which is not a test")
                    continue
                else:
                    errors.append(f'{where}: "{target}" is found nowhere')
                    continue
                if resolved.startswith(".."):
                    errors.append(f'{where}: "{target}" lies outside src/')
                    continue
                to = layer_of(resolved)
                if to is None:
                    errors.append(f'{where}: "{target}" is in no layer')
                    continue
                if to != name:
                    edges[f"{name}{' (tests)' if test else ''}"][to] += 1
                if to not in allowed(name, test):
                    kind = "tests of " if test else ""
                    errors.append(f'{where}: forbidden edge {name} -> {to}: "{target}" '
                                  f"(the {kind}layer {name} may include "
                                  f"{' '.join(sorted(allowed(name, test)))})")

    if print_edges:
        for source in sorted(edges):
            print(f"{source} -> " + " ".join(f"{to}({count})"
                                               for to, count in sorted(edges[source].items())))
    for error in errors:
        print(error, file=sys.stderr)
    if errors:
        print(f"layering: {len(errors)} forbidden include(s) or graph error(s)", file=sys.stderr)
        return 1
    print(f"layering: every include follows the graph of {len(layers)} layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
