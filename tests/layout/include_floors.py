#!/usr/bin/env python3
"""Checks that no #include in src/ runs back up the program's floors.

The folders of src/ stand on floors, listed here from the top down; a file may
include headers of its own folder and of the floors below it, never of a floor
above or beside it. Inside a folder, the units (a header with its .cpp and
.inc files) form no cycle: a file never includes one that, directly or not,
includes it back.

Run: include_floors.py <source root>; prints each fault and exits 1 on any.
"""
import os
import re
import sys

# folder -> the folders its files may include besides their own.
FLOORS = {
    "main": {"protocol", "pipeline/decode", "pipeline/stages", "output", "base"},
    "protocol": {"base"},
    "output": {"base"},
    "pipeline/decode": {"base"},
    "pipeline/stages": {"base"},
    "base": set(),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(path):
    """The floor a path under src/ belongs to (the longest listed prefix)."""
    best = None
    for folder in FLOORS:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def unit_of(path):
    return os.path.splitext(path)[0]


def main():
    src = os.path.join(sys.argv[1], "src")
    faults = []
    edges = {}
    for directory, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            path = os.path.relpath(os.path.join(directory, name), src)
            here = folder_of(os.path.dirname(path))
            if here is None:
                faults.append(f"{path}: folder not on any floor")
                continue
            with open(os.path.join(directory, name), encoding="utf-8") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                there = folder_of(os.path.dirname(target))
                if not os.path.exists(os.path.join(src, target)):
                    faults.append(f"{path}: includes {target}, which is not under src/")
                elif there != here and there not in FLOORS[here]:
                    faults.append(f"{path}: includes {target} ({there} is not below {here})")
                if unit_of(target) != unit_of(path):
                    edges.setdefault(unit_of(path), set()).add(unit_of(target))
    # A cycle among units is an include that runs back up inside a folder.
    state = {}

    def visit(unit, trail):
        state[unit] = 1
        for nxt in sorted(edges.get(unit, ())):
            if state.get(nxt) == 1:
                cycle = trail[trail.index(nxt):] + [nxt] if nxt in trail else [unit, nxt]
                faults.append("include cycle: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[unit] = 2

    for unit in sorted(edges):
        if unit not in state:
            visit(unit, [unit])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
