#!/usr/bin/python3
"""A peer running warm, as a service worker runs it: the library is imported
once, then the job of bench/peer_vips.py or bench/peer_pillow.py is done once
per line of standard input, in this one process.

- vips: libvips's operation cache is off (cache_set_max(0),
  cache_set_max_files(0)), so that no call reuses anything of the call
  before; THREADS worker threads (default 1; 0 leaves libvips its default of
  one thread per CPU the process may run on).
- pillow: Pillow and numpy as in peer_pillow.py (no threads of their own).

Protocol, one JSON object per line each way:
  request  {"base": PATH, "person": PATH, "out": PATH}
  reply    {"ok": true, "s": wall seconds, "cpu": CPU seconds (all threads)}
           or {"ok": false, "error": TEXT}
The output file is deleted before a call and checked to exist, not empty,
after it; neither is timed. At the end of standard input the worker answers
{"maxrss_kb": its peak resident set size (VmHWM)} and exits.

Usage: peer_worker.py vips [THREADS] | peer_worker.py pillow
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def main():
    kind = sys.argv[1]
    if kind == "vips":
        import peer_vips
        threads = int(sys.argv[2]) if len(sys.argv) > 2 else 1
        peer_vips.setup(threads=threads or None, cache=False)
        compose = peer_vips.compose
    elif kind == "pillow":
        import peer_pillow
        compose = peer_pillow.compose
    else:
        sys.exit(f"unknown peer {kind}")

    for line in sys.stdin:
        req = json.loads(line)
        out = req["out"]
        if os.path.exists(out):
            os.remove(out)
        try:
            wall, cpu = time.perf_counter(), time.process_time()
            compose(req["base"], req["person"], out)
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
            if not (os.path.exists(out) and os.path.getsize(out) > 0):
                raise RuntimeError("no output file")
            reply = {"ok": True, "s": wall, "cpu": cpu}
        except BaseException as e:  # noqa: B902 -- peer_vips exits on a failed operation
            reply = {"ok": False, "error": str(e).splitlines()[0][:160] if str(e) else type(e).__name__}
        print(json.dumps(reply), flush=True)
    print(json.dumps({"maxrss_kb": peak_rss_kb()}), flush=True)


def peak_rss_kb():
    """This process's peak RSS since it started this program. Not getrusage's ru_maxrss: that also
    counts the process that forked it, as it was before the exec (the whole Python harness)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


if __name__ == "__main__":
    main()
