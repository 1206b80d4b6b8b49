#!/usr/bin/env python3
"""The build lines in the benchmark programs' header comments build.

Every comment line of bench/*.cpp that starts with "g++ " is one command, run
from the source directory as documented; build/libvelvane_core.a in it is
taken to be the core library of this build, and its -o output goes to a
scratch directory.

usage: bench_build_lines.py CORE_LIBRARY SOURCE_DIR
"""
import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile

core, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
faults, built = [], []
with tempfile.TemporaryDirectory() as scratch:
    for program in sorted(glob.glob(os.path.join(source, "bench", "*.cpp"))):
        for line in open(program, encoding="utf-8"):
            match = re.match(r"^//\s+(g\+\+ .*)$", line.rstrip())
            if not match:
                continue
            words = shlex.split(match.group(1))
            words = [core if w == "build/libvelvane_core.a" else w for w in words]
            if "-o" not in words:
                faults.append(f"{program}: no -o in {match.group(1)}")
                continue
            words[words.index("-o") + 1] = os.path.join(scratch, f"program{len(built)}")
            done = subprocess.run(words, cwd=source, capture_output=True, text=True, timeout=600)
            built.append(os.path.basename(program))
            if done.returncode != 0:
                faults.append(f"{program}: {match.group(1)}\n{done.stderr[-3000:]}")
if not built:
    faults.append("no build line found in bench/*.cpp")
if faults:
    sys.exit("\n".join(faults))
