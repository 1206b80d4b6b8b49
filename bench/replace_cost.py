#!/usr/bin/python3
"""What replacing an existing output costs against writing a new one.

Runs the standard job (base_<size>.jpg and person.png of make_inputs.py; 12mp
unless SIZES, a comma-separated list such as 2mp,12mp,48mp, says otherwise)
with each binary given, for PNG, JPEG and WebP, alternating runs that write a
new file (the output of the run before deleted first, outside the timing) with
runs that replace the output of the run before. Prints per binary and format
the median wall time and the median of wall time less user + system time of
each way, the median system time, and the replace-less-new difference.

Usage: [SIZES=2mp,12mp,48mp] replace_cost.py INPUT_DIR WORK_DIR ROUNDS BINARY...

The machine may be shared: the medians of many alternating rounds are what
to compare, within one run.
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
    """Wall ms, (wall - user - system) ms and system ms of one run."""
    start = time.perf_counter()
    proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write(stdin)
    proc.stdin.close()
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = (time.perf_counter() - start) * 1e3
    if status != 0 or b'"ok":true' not in out:
        sys.exit(f"{binary} failed: {out!r} {proc.stderr.read()!r}")
    return wall, wall - (usage.ru_utime + usage.ru_stime) * 1e3, usage.ru_stime * 1e3


def main():
    inputs, work, rounds, binaries = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    os.makedirs(work, exist_ok=True)
    sizes = os.environ.get("SIZES", "12mp").split(",")
    person = os.path.join(inputs, "person.png")
    times = {}  # (binary, size, fmt, way) -> [(wall, gap, sys)]
    for r in range(rounds):
        for b, binary in enumerate(binaries):
            for size, fmt in [(size, fmt) for size in sizes for fmt in FORMATS]:
                base = os.path.join(inputs, f"base_{size}.jpg")
                out = os.path.join(work, f"out{b}_{size}.{fmt}")
                stdin = json.dumps(job.request(base, person, out)).encode()
                if not os.path.exists(out):
                    run(binary, stdin)
                # Alternating which way goes first.
                for way in (["new", "replace"] if r % 2 == 0 else ["replace", "new"]):
                    if way == "new":
                        os.unlink(out)
                    times.setdefault((binary, size, fmt, way), []).append(run(binary, stdin))
    print(f"{rounds} rounds, medians in ms (wall; gap = wall - user - system; sys = system)")
    print("| binary | base | output | new: wall | gap | sys | replacing: wall | gap | sys | difference |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for binary in binaries:
        for size, fmt in [(size, fmt) for size in sizes for fmt in FORMATS]:
            med = {way: [statistics.median(t[i] for t in times[(binary, size, fmt, way)]) for i in (0, 1, 2)]
                   for way in ("new", "replace")}
            n, r = med["new"], med["replace"]
            print(f"| {binary} | {size} | {fmt} | {n[0]:.1f} | {n[1]:.1f} | {n[2]:.1f} | {r[0]:.1f} | {r[1]:.1f} | {r[2]:.1f} "
                  f"| {r[0] - n[0]:+.1f} |")


if __name__ == "__main__":
    main()
