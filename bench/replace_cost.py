#!/usr/bin/python3
"""What replacing an existing output costs against writing a new one.

Runs the standard 12 MP job (base_12mp.jpg and person.png of make_inputs.py)
with each binary given, for PNG, JPEG and WebP, alternating runs that write a
new file (the output of the run before deleted first, outside the timing) with
runs that replace the output of the run before. Prints per binary and format
the median wall time and the median of wall time less user + system time of
each way, and the replace-less-new difference.

Usage: replace_cost.py INPUT_DIR WORK_DIR ROUNDS BINARY...
"""

import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import job  # noqa: E402

FORMATS = ["png", "jpg", "webp"]


def run(binary, stdin):
    """Wall ms and (wall - user - system) ms of one run."""
    start = time.perf_counter()
    proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write(stdin)
    proc.stdin.close()
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = (time.perf_counter() - start) * 1e3
    if status != 0 or b'"ok":true' not in out:
        sys.exit(f"{binary} failed: {out!r} {proc.stderr.read()!r}")
    return wall, wall - (usage.ru_utime + usage.ru_stime) * 1e3


def main():
    inputs, work, rounds, binaries = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    os.makedirs(work, exist_ok=True)
    base, person = os.path.join(inputs, "base_12mp.jpg"), os.path.join(inputs, "person.png")
    times = {}  # (binary, fmt, way) -> [(wall, gap)]
    for r in range(rounds):
        for b, binary in enumerate(binaries):
            for fmt in FORMATS:
                out = os.path.join(work, f"out{b}.{fmt}")
                stdin = json.dumps(job.request(base, person, out)).encode()
                if not os.path.exists(out):
                    run(binary, stdin)
                # Alternating which way goes first.
                for way in (["new", "replace"] if r % 2 == 0 else ["replace", "new"]):
                    if way == "new":
                        os.unlink(out)
                    times.setdefault((binary, fmt, way), []).append(run(binary, stdin))
    print(f"{rounds} rounds, medians in ms (wall; wall - user - system)")
    print("| binary | output | new: wall | new: gap | replacing: wall | replacing: gap | difference |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for binary in binaries:
        for fmt in FORMATS:
            med = {way: [statistics.median(t[i] for t in times[(binary, fmt, way)]) for i in (0, 1)]
                   for way in ("new", "replace")}
            print(f"| {binary} | {fmt} | {med['new'][0]:.1f} | {med['new'][1]:.1f} | {med['replace'][0]:.1f} "
                  f"| {med['replace'][1]:.1f} | {med['replace'][0] - med['new'][0]:+.1f} |")


if __name__ == "__main__":
    main()
