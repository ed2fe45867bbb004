#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The includes of zfa's sources against the layers that docs/zfa-layout.md draws.

Every file of cli/ must belong to a layer of the drawing; a file may include what its own
layer and the layers below it hold, never a layer above; and no files include each other in
a circle (X.h and X.cc count as one, X). Exit status 0, else 1 with each fault on a line.

Usage: include_layers.py DRAWING CLI_DIR
"""
import pathlib
import re
import sys

BEGIN, END = "<!-- layers -->", "<!-- /layers -->"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_layers(drawing):
    """The layers from top to bottom: [(name, {stem, ...}), ...]."""
    text = drawing.read_text()
    if BEGIN not in text or END not in text:
        sys.exit(f"{drawing}: no drawing between {BEGIN} and {END}")
    layers = []
    for line in text[text.index(BEGIN):text.index(END)].splitlines():
        words = line.split()
        # A layer's line: its name, a colon, then its files, which indented lines go on with;
        # the arrows between the layers, and what follows a '|', are for people.
        if len(words) >= 2 and words[0].endswith(":"):
            layers.append((words[0][:-1], set(words[1:])))
        elif layers and line[:1].isspace() and words and words[0][0] not in "|v":
            layers[-1][1].update(words)
    return layers


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    drawing, cli = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    layers = read_layers(drawing)
    level = {}
    for rank, (_, stems) in enumerate(layers):
        for stem in stems:
            level[stem] = rank
    faults = []
    edges = {}
    for path in sorted(cli.glob("*.cc")) + sorted(cli.glob("*.h")):
        stem = path.stem
        if stem not in level:
            faults.append(f"{path.name}: in no layer of {drawing.name}")
            continue
        for name in INCLUDE.findall(path.read_text()):
            target = pathlib.Path(name).stem
            if not (cli / name).exists() or target == stem:
                continue  # the library's headers, and a file's own header
            if target not in level:
                continue  # reported as a file of its own
            edges.setdefault(stem, set()).add(target)
            if level[target] < level[stem]:
                faults.append(f"{path.name} includes {name}: {layers[level[target]][0]} is "
                              f"above {layers[level[stem]][0]}")
    faults += circles(edges)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


def circles(edges):
    """Each circle of includes, once, as "circle: a -> b -> a"."""
    found, state, path = [], {}, []

    def visit(stem):
        state[stem] = "open"
        path.append(stem)
        for next_stem in sorted(edges.get(stem, ())):
            if state.get(next_stem) == "open":
                loop = path[path.index(next_stem):] + [next_stem]
                found.append("circle: " + " -> ".join(loop))
            elif next_stem not in state:
                visit(next_stem)
        path.pop()
        state[stem] = "done"

    for stem in sorted(edges):
        if stem not in state:
            visit(stem)
    return found


if __name__ == "__main__":
    sys.exit(main())
