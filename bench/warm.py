"""Peers running warm (library imported once, the job called again and again
in one long-running worker, see peer_worker.py) and throughput on several
cores, for bench/harness.py.

Throughput: for a number of CPUs n, n slots run requests back to back for a
while, all starting together; a slot's rate is its completed requests over
the time from the common start to its last completion, and the point's
requests per second are the sum of the slots' rates (so a request cut off by
the end of the window neither counts nor stretches the window). Each slot is
one thread of the harness whose CPU affinity is the n CPUs; every process it
starts inherits them, and the kernel spreads the work over them:

- velvane: each slot starts one velvane process per request (that is how it
  is called), each slot with its own output file; the timed runs are started
  by bench/spawn_loop, a small process per slot, since a Python harness
  starting them itself holds them back (every start forks the whole harness, all
  slots share one interpreter lock);
- pillow, vips pool: each slot has a warm worker of its own, one thread each;
- vips threads: one slot, one warm worker with n libvips threads.

Every slot does one untimed request before the common start. Peak RSS is
summed over the slots: per velvane slot the peak of its untimed request, run
under /usr/bin/time (a velvane process's memory is set by its request, not by
what runs beside it), per worker its own peak (VmHWM) at the end.
"""

import json
import os
import subprocess
import threading
import time

import job

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"


class Worker:
    """A warm peer process (peer_worker.py) with its pipes."""

    def __init__(self, kind, env, threads=1):
        argv = [PY, os.path.join(HERE, "peer_worker.py"), kind] + ([str(threads)] if kind == "vips" else [])
        env = dict(env)
        if kind == "vips":
            # Read by libvips at start; 0 means its default, so then leave it unset.
            if threads:
                env["VIPS_CONCURRENCY"] = str(threads)
            else:
                env.pop("VIPS_CONCURRENCY", None)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.maxrss_kb = None

    def call(self, base, person, out):
        """One job; the worker's reply (see peer_worker.py)."""
        try:
            self.proc.stdin.write(json.dumps({"base": base, "person": person, "out": out}) + "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        except (BrokenPipeError, OSError) as e:
            return {"ok": False, "error": f"worker gone: {e}"}
        if not line:
            return {"ok": False, "error": f"worker ended (exit status {self.proc.wait()})"}
        return json.loads(line)

    def close(self):
        try:
            self.proc.stdin.close()
            line = self.proc.stdout.readline()
            if line:
                self.maxrss_kb = json.loads(line).get("maxrss_kb")
        except (BrokenPipeError, OSError, ValueError):
            pass
        self.proc.wait()
        return self.maxrss_kb


def velvane_request(velvane, request_file, out, env, rss_file=None):
    """One velvane process with its request from a file: True if it succeeded. With rss_file, the run
    goes through /usr/bin/time, which writes velvane's peak RSS in kB there. (The rusage of a process
    this harness starts directly would count the whole forked harness in its peak.)"""
    if os.path.exists(out):
        os.remove(out)
    argv = [velvane] if rss_file is None else ["/usr/bin/time", "-f", "%M", "-o", rss_file, velvane]
    with open(request_file, "rb") as stdin:
        proc = subprocess.run(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        return proc.returncode == 0 and json.loads(proc.stdout).get("ok") is True
    except ValueError:
        return False


class Slot:
    def __init__(self):
        self.count = 0
        self.last = None
        self.rss_kb = 0
        self.error = None


def run_point(config, n, cpus, velvane, base, person, outdir, tag, env, seconds, min_requests=2, spawn_loop=None):
    """One throughput point: (requests per second, summed peak RSS MB, error or None)."""
    slots_n = 1 if config == "vips threads" else n
    slots = [Slot() for _ in range(slots_n)]
    start = [None]

    def set_start():
        start[0] = time.perf_counter()

    # The common start, taken once every slot has made its untimed request.
    ready = threading.Barrier(slots_n + 1, action=set_start)
    ext = os.path.splitext(tag)[1]

    def body(i):
        slot = slots[i]
        worker = None
        try:
            os.sched_setaffinity(0, cpus)  # this thread's; the processes it starts inherit it
            out = os.path.join(outdir, f"tp_{config.replace(' ', '_')}_{tag[:-len(ext)]}_{i}{ext}")
            if config == "velvane":
                request_file, rss_file = out + ".json", out + ".rss"
                with open(request_file, "w") as f:
                    json.dump(job.request(base, person, out), f)

                def one():
                    return None if velvane_request(velvane, request_file, out, env) else "velvane failed"
                # The untimed request, under /usr/bin/time for the peak RSS.
                if velvane_request(velvane, request_file, out, env, rss_file):
                    with open(rss_file) as f:
                        slot.rss_kb = int(f.read().split()[-1])
                else:
                    slot.error = "velvane failed"
            else:
                worker = Worker("pillow" if config == "pillow" else "vips", env,
                                threads=n if config == "vips threads" else 1)

                def one():
                    reply = worker.call(base, person, out)
                    return None if reply.get("ok") else reply.get("error", "failed")
                slot.error = one()  # untimed
        except Exception as e:  # noqa: BLE001 -- every slot must reach the common start
            slot.error = f"{type(e).__name__}: {e}"
        finally:
            ready.wait()
        t0 = start[0]
        if config == "velvane" and slot.error is None:
            # The timed runs from a small process of its own (see spawn_loop.cpp).
            proc = subprocess.run([spawn_loop, velvane, request_file, out, str(int(t0 * 1e9)), str(seconds),
                                   str(min_requests)], capture_output=True, text=True, env=env)
            fields = proc.stdout.split()
            if proc.returncode != 0 or len(fields) != 2:
                slot.error = "velvane failed in a timed run: " + proc.stdout.strip()[:100]
            else:
                slot.count, slot.last = int(fields[0]), int(fields[1]) / 1e9
        while slot.error is None and config != "velvane":
            now = time.perf_counter()
            if now - t0 >= seconds and slot.count >= min_requests:
                break
            slot.error = one()
            if slot.error is None:
                slot.count += 1
                slot.last = time.perf_counter()
        if worker is not None:
            slot.rss_kb = worker.close() or 0

    threads = [threading.Thread(target=body, args=(i,)) for i in range(slots_n)]
    for t in threads:
        t.start()
    ready.wait()
    for t in threads:
        t.join()
    errors = [s.error for s in slots if s.error]
    if errors:
        return None, None, errors[0]
    rate = sum(s.count / (s.last - start[0]) for s in slots if s.count)
    return rate, sum(s.rss_kb for s in slots) / 1024, None
