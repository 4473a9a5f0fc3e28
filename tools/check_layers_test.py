#!/usr/bin/env python3
"""The layering check on small trees: it names the forbidden edges and
passes what the graph allows. Usage: check_layers_test.py"""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

GRAPH = """low|low||
mid|mid|low|
platform|platform|low|
platform_posix|platform/posix|platform|
platform_windows|platform/windows|platform|
platform_native||platform_posix|
platform_fake|platform/fake|platform|
top|top|low mid platform_native|platform_fake
side|side|low|
"""

FILES = {
    "tests/helpers/stream.h": "",
    "src/low/low.h": "",
    "src/mid/mid.h": '#include "low/low.h"\n',
    "src/platform/api.h": '#include "low/low.h"\n',
    "src/platform/posix/impl.h": '#include "platform/api.h"\n',
    "src/platform/windows/impl.h": '#include "platform/api.h"\n',
    "src/platform/fake/fake.h": '#include "platform/api.h"\n',
    "src/top/top.cc": '#include "mid/mid.h"\n#include "platform/windows/impl.h"\n#include "top.h"\n',
    "src/top/top.h": "",
    "src/top/top_test.cc": '#include "platform/fake/fake.h"\n#include "helpers/stream.h"\n',
    "src/side/side.cc": '#include "low/low.h"\n',
}

# name | files written over the allowed tree | the lines the check must print
CASES = [
    ("allowed", {}, []),
    ("upward", {"src/low/low.cc": '// a comment\n#include "mid/mid.h"\n'},
     ['src/low/low.cc:2: forbidden edge low -> mid: "mid/mid.h"']),
    ("sideways", {"src/side/side.cc": '#include "low/low.h"\n#include "top/top.h"\n'},
     ['src/side/side.cc:2: forbidden edge side -> top: "top/top.h"']),
    ("transitive link is not a link", {"src/top/top.cc": '#include "platform/api.h"\n'},
     ['src/top/top.cc:1: forbidden edge top -> platform: "platform/api.h"']),
    ("test link outside a test", {"src/top/top.cc": '#include "platform/fake/fake.h"\n'},
     ['src/top/top.cc:1: forbidden edge top -> platform_fake: "platform/fake/fake.h"']),
    ("test code outside a test", {"src/mid/mid.cc": '#include "helpers/stream.h"\n'},
     ['src/mid/mid.cc:1: "helpers/stream.h" is test code (tests/)']),
    ("implementation to implementation",
     {"src/platform/posix/impl.cc": '#include "platform/windows/impl.h"\n'},
     ['src/platform/posix/impl.cc:1: forbidden edge platform_posix -> platform_windows']),
    ("folder in no layer", {"src/stray/stray.cc": ""},
     ["src/stray/stray.cc: in no layer"]),
    ("missing header", {"src/mid/mid.cc": '#include "mid/gone.h"\n'},
     ['src/mid/mid.cc:1: "mid/gone.h" is found nowhere']),
    ("graph naming a layer above", {"graph": GRAPH.replace("low|low||", "low|low|mid|")},
     ["layer graph: low links mid, which is not declared below it"]),
]


def run(name, changes):
    with tempfile.TemporaryDirectory() as root:
        files = dict(FILES)
        graph = changes.get("graph", GRAPH)
        files.update({path: text for path, text in changes.items() if path != "graph"})
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        graph_path = os.path.join(root, "layers.txt")
        with open(graph_path, "w", encoding="utf-8") as f:
            f.write(graph)
        result = subprocess.run([sys.executable, CHECK, root, graph_path],
                                capture_output=True, text=True, check=False)
        return result.returncode, result.stderr


def main():
    failures = 0
    for name, changes, wanted in CASES:
        status, errors = run(name, changes)
        lines = [line for line in errors.splitlines() if not line.startswith("layering:")]
        want_status = 1 if wanted else 0
        ok = status == want_status and len(lines) == len(wanted) and all(
            any(line.startswith(want) for line in lines) for want in wanted)
        if not ok:
            failures += 1
            print(f"FAIL {name}: exit {status} (want {want_status}), printed:\n{errors}"
                  f"wanted lines starting with: {wanted}")
    if failures:
        return 1
    print(f"layering check: {len(CASES)} cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
