#!/usr/bin/python3
"""Runs the compose job with velvane and its peers on every base size and
output format, and prints the results as markdown.

For each base size and format, every tool first runs once under
/usr/bin/time -v (warm-up; peak RSS and CPU share come from this run), then
its RUNS timed runs follow one after another, as a service running one
request after another runs it. One more table has the tools taking turns
instead, each run seconds after the same tool's run before: on a virtual
machine whose freed memory goes back to the host within about two seconds,
every run then starts on memory the host has to provide again. A time is the wall time of the whole
process, start-up included, as a caller that starts one process per request
sees it; the table gives the median. Every run is single-threaded and, unless
BENCH_CPU=none, pinned to one CPU.

Environment: BENCH_SIZES (default 2mp,12mp,48mp), BENCH_RUNS (default 5),
BENCH_CPU (CPU to pin to; default "fastest": the CPU that decodes the 2 MP base
fastest in a probe at the start; "none"
to leave unpinned: libvips then spreads over about 1.2 cores, as its file
writer runs in a thread of its own),
BENCH_STAGE_MIN_TIME (seconds per stage benchmark, default 0.5),
BENCH_WARM_RUNS (timed calls per warm peer and row, default BENCH_RUNS),
BENCH_POSITION_ROUNDS (rounds of the two-position table, default BENCH_RUNS),
BENCH_IDLE_SECONDS (the wait before each position-1 run, default 2.5),
BENCH_THROUGHPUT_CORES, BENCH_THROUGHPUT_SIZES, BENCH_THROUGHPUT_FORMATS and
BENCH_THROUGHPUT_SECONDS (see throughput()).

The warm table comes first: the peers as a service runs them, library
imported once (bench/peer_worker.py), against velvane as a process per run.
The cold table has every tool as a process per run, velvane_whole_raster (the
test build that takes every request through the whole-raster run) beside
velvane; its first runs give the memory table. The two-position table runs
each tool twice in a row after a wait, so that the first run starts on memory
the host took back and the second on memory the guest still holds. The
throughput tables (bench/warm.py) run the job on several CPUs at once.

Usage: harness.py ROOT WORK_DIR   (bench/run.sh passes them)
"""

import datetime
import json
import os
import platform
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import job  # noqa: E402
import warm  # noqa: E402
from peer_magick import magick_args  # noqa: E402

Image.MAX_IMAGE_PIXELS = None  # the 48 MP outputs are ours

SIZES = {"2mp": (1732, 1155), "12mp": (4240, 2832), "48mp": (8480, 5664)}
FORMATS = ["png", "jpg", "webp"]
FORMAT_NAMES = {"png": "PNG", "jpg": "JPEG", "webp": "WebP"}
PEERS = ["vips", "magick", "pillow"]
STARTUP_RUNS = 50
# The tiled job judges a spread of 20 %; on a shared machine single runs move by 10-30 %, so it takes
# more runs than the other rows, in rounds over the sizes: within minutes this machine's speed drifts
# by a quarter and more (the decode floor on the same 2 MP file: 13.2 ms in one part of a run, 17.4 ms
# in another), and with each size's runs all together that drift lands on one size.
TILED_RUNS = 15
TILED_ROUNDS = 5
VIPS_IMPORT = "import gi; gi.require_version('Vips', '8.0'); from gi.repository import Vips; Vips.init('x')"
PILLOW_IMPORT = "import numpy; from PIL import Image"
# The test build of velvane that takes every request through the whole-raster run: the reference for the
# streamed run, beside it in the memory and two-position tables.
WHOLE = "velvane_whole_raster"
# velvane streams the benchmark job's JPEG base into PNG and JPEG output; WebP output takes the
# whole-raster run in both builds.
STREAMED_FORMATS = ("png", "jpg")
# Peak RSS targets for PNG and JPEG output (MB), and the time targets of the two positions: position 1
# at most this share of velvane_whole_raster's time, position 2 not above it.
RSS_TARGETS = {"12mp": 24.0, "48mp": 50.0}
POSITION_1_SHARE = 0.7
POSITION_1_SIZES = ("12mp", "48mp")


class Tool:
    """One way to run the job: the command, its standard input and where its output lands."""

    def __init__(self, name, argv, out, stdin=b"", env=None, check=None, replace=False):
        self.name, self.argv, self.out, self.stdin, self.env, self.check = name, argv, out, stdin, env, check
        # Each run writes a new file, as a service writing one output per request does, unless the
        # tool is there to measure replacing an existing one.
        self.replace = replace
        self.times = []
        self.cpu_times = []  # user + system seconds of each timed run
        self.rss_mb = None
        self.cpu = None
        self.error = None


def single_thread_env(extra=None):
    env = dict(os.environ)
    env.update({"VIPS_CONCURRENCY": "1", "MAGICK_THREAD_LIMIT": "1", "OMP_NUM_THREADS": "1",
                "OPENBLAS_NUM_THREADS": "1"})
    for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):  # slow a current numpy down where they are set
        env.pop(k, None)
    env.update(extra or {})
    return env


def velvane_check(stdout):
    try:
        result = json.loads(stdout)
    except ValueError:
        return f"no result line: {stdout[:200]!r}"
    return None if result.get("ok") is True else result.get("reason", "failed")


def clear_output(tool):
    if tool.out is not None and not tool.replace and os.path.exists(tool.out):
        os.remove(tool.out)


def run_once(tool):
    """Wall seconds, CPU seconds (user + system, of the one child this waits for) and the process."""
    clear_output(tool)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proc = subprocess.run(tool.argv, input=tool.stdin, capture_output=True, env=tool.env)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed, cpu, proc


def warm_up(tool):
    """The first run, under /usr/bin/time -v: checks it works, takes peak RSS and CPU share."""
    clear_output(tool)
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        proc = subprocess.run(["/usr/bin/time", "-v", "-o", report.name] + tool.argv, input=tool.stdin,
                              capture_output=True, env=tool.env)
        text = report.read()
    failure = tool.check(proc.stdout.decode(errors="replace")) if tool.check is not None else None
    if proc.returncode != 0 and failure is None:
        failure = proc.stderr.decode(errors="replace").strip() or f"exit status {proc.returncode}"
    if failure is None and tool.out is not None and not (os.path.exists(tool.out) and os.path.getsize(tool.out) > 0):
        failure = "no output file"
    if failure is not None:
        tool.error = failure.splitlines()[0][:160]
        return
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    cpu = re.search(r"Percent of CPU this job got: (\d+)%", text)
    tool.rss_mb = int(rss.group(1)) / 1024 if rss else None
    tool.cpu = int(cpu.group(1)) if cpu else None


def median_ms(tool):
    return statistics.median(tool.times) * 1000 if tool.times else None


def median_cpu_ms(tool):
    return statistics.median(tool.cpu_times) * 1000 if tool.cpu_times else None


def timed_run(tool):
    elapsed, cpu, proc = run_once(tool)
    if proc.returncode != 0:
        tool.error = f"exit status {proc.returncode} in a timed run"
        tool.times = []
        tool.cpu_times = []
    else:
        tool.times.append(elapsed)
        tool.cpu_times.append(cpu)


def measure(tools, runs, taking_turns=False):
    """Each tool's warm-up and then its runs one after another, or with taking_turns all warm-ups
    and then one run of each tool in turn."""
    if taking_turns:
        for tool in tools:
            warm_up(tool)
        for _ in range(runs):
            for tool in tools:
                if tool.error is None:
                    timed_run(tool)
        return
    for tool in tools:
        warm_up(tool)
        for _ in range(runs):
            if tool.error is None:
                timed_run(tool)


def measure_in_rounds(groups, rounds, runs_per_round, run=None):
    """Every tool's warm-up, then `rounds` rounds; in each round every group in turn has one untimed
    round of its tools and then `runs_per_round` timed ones, the tools of the group taking turns.
    The machine's speed drifts over minutes, so spreading each group's runs over the whole time keeps
    that drift out of the comparison between groups. Within a group the runs follow one another, so
    they run on memory the run before has just freed (see the module's note on taking turns).
    run(tool, timed) makes each run; by default a timed one is added to the tool's times."""
    if run is None:
        def run(tool, timed):
            if timed:
                timed_run(tool)
            else:
                run_once(tool)
    for group in groups:
        for tool in group:
            warm_up(tool)
    for _ in range(rounds):
        for group in groups:
            for timed in [False] + [True] * runs_per_round:
                for tool in group:
                    if tool.error is None:
                        run(tool, timed)


def stamped_run(tool, stamps):
    """One run with bench/run_stamps preloaded: (start, own run, end) in seconds, or None if the run
    failed or left no stamps. See run_stamps.cpp for where the stamps fall."""
    clear_output(tool)
    env = dict(tool.env if tool.env is not None else os.environ, LD_PRELOAD=stamps)
    before = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    proc = subprocess.run(tool.argv, input=tool.stdin, capture_output=True, env=env)
    after = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    marks = dict(line.split()[1:3] for line in proc.stderr.decode(errors="replace").splitlines()
                 if line.startswith("velvane-run-stamp "))
    if proc.returncode != 0 or "begin" not in marks or "end" not in marks:
        return None
    begin, end = int(marks["begin"]), int(marks["end"])
    return (begin - before) / 1e9, (end - begin) / 1e9, (after - end) / 1e9


def measure_phases(groups, stamps, rounds, runs_per_round):
    """measure_in_rounds for stamped runs; {tool name: [(start, own, end), ...]}."""
    phases = {tool.name: [] for group in groups for tool in group}

    def run(tool, timed):
        split = stamped_run(tool, stamps)
        if timed and split is not None:
            phases[tool.name].append(split)

    measure_in_rounds(groups, rounds, runs_per_round, run)
    return phases


def fmt(v, digits=1):
    return "—" if v is None else f"{v:.{digits}f}"


def compare_png(a_path, b_path):
    """Dimensions and pixel agreement of two PNG outputs: (same size, mean |diff|, share of pixels off by > 8)."""
    a = np.asarray(Image.open(a_path).convert("RGB"), dtype=np.int16)
    b = np.asarray(Image.open(b_path).convert("RGB"), dtype=np.int16)
    if a.shape != b.shape:
        return False, None, None
    d = np.abs(a - b)
    return True, float(d.mean()), float((d.max(axis=2) > 8).mean())


def fastest_cpu(program, image):
    """The CPU on which `program image` runs fastest just now, and each CPU's median ms. On a shared
    virtual machine the CPUs differ by up to half at times, with other guests busy on some of them."""
    allowed = os.sched_getaffinity(0)
    probe = []
    for c in sorted(allowed):
        os.sched_setaffinity(0, {c})
        times = []
        for _ in range(5):
            start = time.perf_counter()
            subprocess.run([program, image], capture_output=True)
            times.append(time.perf_counter() - start)
        probe.append((c, statistics.median(times) * 1000))
    os.sched_setaffinity(0, allowed)
    return min(probe, key=lambda p: p[1])[0], probe


def machine_lines():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    versions = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\n", "libvips42", "imagemagick-6.q16",
                               "python3-pil", "python3-numpy", "libjpeg62-turbo", "libwebp7", "libpng16-16",
                               "zlib1g", "libspng0", "libdeflate0"], capture_output=True, text=True).stdout.split("\n")
    return [f"- Machine: {model}, {os.cpu_count()} logical CPUs, Linux {platform.release()}",
            f"- Date: {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}",
            "- Packages: " + ", ".join(v for v in versions if v)]


def main():
    root, work = sys.argv[1], sys.argv[2]
    sizes = [s for s in os.environ.get("BENCH_SIZES", "2mp,12mp,48mp").split(",") if s]
    runs = int(os.environ.get("BENCH_RUNS", "5"))
    cpu_setting = os.environ.get("BENCH_CPU", "fastest")
    warm_runs = int(os.environ.get("BENCH_WARM_RUNS", str(runs)))
    all_cpus = sorted(os.sched_getaffinity(0))
    probe = None
    if cpu_setting == "fastest":
        cpu, probe = fastest_cpu(os.path.join(root, "build", "bench", "decode_only"), os.path.join(work, "base_2mp.jpg"))
    else:
        cpu = None if cpu_setting == "none" else int(cpu_setting)
    # The harness itself is pinned and every tool inherits the CPU: starting each run through taskset
    # would add taskset's own start-up (about 1.1 ms here) to every time.
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})
    velvane = os.path.join(root, "build", "velvane")
    velvane_whole = os.path.join(root, "build", WHOLE)
    bench_bin = os.path.join(root, "build", "bench")
    here = os.path.dirname(os.path.abspath(__file__))
    person = os.path.join(work, "person.png")
    outdir = os.path.join(work, "out")
    os.makedirs(outdir, exist_ok=True)
    env = single_thread_env()
    py = "/usr/bin/python3"

    lines = ["## Compose benchmark", ""] + machine_lines()
    if probe:
        lines += ["- CPU chosen: the fastest one in a probe (decode only, 2 MP, median of 5 runs, ms per CPU): " +
                  ", ".join(f"{c}: {ms:.1f}" for c, ms in probe)]
    lines += [f"- Runs: one warm-up (peak RSS and CPU share) and {runs} timed runs per row, median wall time;"
              f" {'pinned to CPU ' + str(cpu) if cpu is not None else 'not pinned'}; single-threaded"]
    lines += ["- Throughput CPUs: " + ", ".join(str(c) for c in throughput_cpus(all_cpus, cpu, probe)) +
              " (the first n of them for n cores; fastest in the probe first)"]
    lines += ["", "### Warm peers (the main comparison)", "",
              "Each peer imports its library once and does the same job again and again in one long-running",
              "worker (bench/peer_worker.py, the job of peer_vips.py and peer_pillow.py): one untimed call, then",
              f"{warm_runs} calls, each timed alone from the call to the written file; libvips with its operation",
              "cache off (cache_set_max(0), cache_set_max_files(0)) and one thread. velvane is a process per run,",
              f"as it is called: one warm-up and {warm_runs} timed runs, start-up included. Same CPU for all. Median ms;",
              "peak RSS of the whole worker process (library, interpreter and all) and of velvane's process.",
              "ImageMagick has no warm form here: its job is one `convert` command line, and a warm form would",
              "mean writing the job again against MagickWand (python3-wand), which this benchmark does not do;",
              "it is in the cold table only.", "",
              "| base | output | velvane ms (process) | vips warm ms | pillow warm ms | fastest warm peer ÷ velvane |"
              " peak RSS MB velvane / vips / pillow |",
              "|---|---|---:|---:|---:|---:|---:|"]
    warm_results = {}  # (size, fmt) -> {name: Tool}
    for size in sizes:
        base = os.path.join(work, f"base_{size}.jpg")
        for f in FORMATS:
            v_out = os.path.join(outdir, f"warm_velvane_{size}.{f}")
            v = Tool("velvane", [velvane], v_out, stdin=json.dumps(job.request(base, person, v_out)).encode(),
                     env=env, check=velvane_check)
            measure([v], warm_runs)
            row = {"velvane": v}
            for peer in WARM_PEERS:
                row[peer] = warm_peer(peer, base, person, os.path.join(outdir, f"warm_{peer}_{size}.{f}"), env,
                                      warm_runs)
            warm_results[(size, f)] = row
            v_ms = median_ms(v)
            peer_ms = [median_ms(row[p]) for p in WARM_PEERS if row[p].error is None]
            ratio = min(peer_ms) / v_ms if peer_ms and v_ms else None
            cells = [("failed: " + row[t].error) if row[t].error else fmt(median_ms(row[t])) for t in ["velvane"] + WARM_PEERS]
            rss = " / ".join(fmt(row[t].rss_mb) for t in ["velvane"] + WARM_PEERS)
            lines.append(f"| {size} | {FORMAT_NAMES[f]} | {' | '.join(cells)} | {fmt(ratio, 2)} | {rss} |")
            print(f"measured {size} {f}, warm peers", file=sys.stderr, flush=True)
    warm_check_at = len(lines)
    lines += warm_targets(warm_results, sizes)

    lines += ["", "### Cold peers: a process per run", "",
              "Every tool started as a process per run, start-up included (the peers' Python imports too).", ""]
    lines += ["| tool | base | output | median ms | peak RSS MB | CPU % | output MB | ms ÷ velvane ms |",
              "|---|---|---|---:|---:|---:|---:|---:|"]
    results = {}  # (size, fmt) -> {name: Tool}
    floors = {}   # (size, kind) -> Tool

    def compose_tools(size, f, out):
        """velvane (streamed where the job streams), velvane_whole_raster (the whole-raster run) and the
        peers doing the job on the base of `size` into format f, and for JPEG the decode + encode floor;
        out(name) is each tool's output path."""
        base = os.path.join(work, f"base_{size}.jpg")
        base_w, base_h = SIZES[size]
        tools = [
            Tool("velvane", [velvane], out("velvane"),
                 stdin=json.dumps(job.request(base, person, out("velvane"))).encode(), env=env, check=velvane_check),
            Tool(WHOLE, [velvane_whole], out("whole"),
                 stdin=json.dumps(job.request(base, person, out("whole"))).encode(), env=env, check=velvane_check),
            Tool("vips", [py, os.path.join(here, "peer_vips.py"), base, person, out("vips")],
                 out("vips"), env=env),
            Tool("magick", magick_args(base, person, out("magick"), base_w, base_h),
                 out("magick"), env=env),
            Tool("pillow", [py, os.path.join(here, "peer_pillow.py"), base, person, out("pillow")],
                 out("pillow"), env=env),
        ]
        if f == "jpg":
            tools.append(Tool("decode + libjpeg-turbo encode",
                              [os.path.join(bench_bin, "jpeg_encode_only"), base, out("floor")],
                              out("floor"), env=env))
        return tools

    for size in sizes:
        base = os.path.join(work, f"base_{size}.jpg")
        base_w, base_h = SIZES[size]
        decode = Tool("decode only (libjpeg-turbo)", [os.path.join(bench_bin, "decode_only"), base],
                      None, env=env)
        measure([decode], runs)
        floors[(size, "decode")] = decode
        for f in FORMATS:
            tools = compose_tools(size, f, lambda name: os.path.join(outdir, f"{name}_{size}.{f}"))
            if f == "jpg":
                floors[(size, "encode")] = tools[-1]
            measure(tools, runs)
            results[(size, f)] = {t.name: t for t in tools}
            v_ms = median_ms(tools[0])
            rows = tools + ([decode] if f == "png" else [])
            for t in rows:
                ms = median_ms(t)
                ratio = f"{ms / v_ms:.2f}" if ms is not None and v_ms else "—"
                out_mb = os.path.getsize(t.out) / 1e6 if t.out and t.error is None and os.path.exists(t.out) else None
                shown = "failed: " + t.error if t.error else fmt(ms)
                lines.append(f"| {t.name} | {size} {base_w}×{base_h} | {FORMAT_NAMES[f] if t.out else '—'} | {shown} "
                             f"| {fmt(t.rss_mb)} | {t.cpu if t.cpu is not None else '—'} | {fmt(out_mb, 2)} | {ratio} |")
            print(f"measured {size} {f}", file=sys.stderr, flush=True)

    # The same 12 MP JPEG row with the tools taking turns.
    if "12mp" in sizes:
        turns = compose_tools("12mp", "jpg", lambda name: os.path.join(outdir, f"turns_{name}_12mp.jpg"))
        measure(turns, runs, taking_turns=True)
        warm = results[("12mp", "jpg")]
        lines += ["", "### Tools taking turns (12 MP, JPEG)", "",
                  "The 12 MP JPEG row again, one run of each tool in turn, so that each run starts seconds",
                  "after the same tool's run before.", "",
                  "| tool | median ms, taking turns | ms ÷ velvane ms | median ms, runs one after another |",
                  "|---|---:|---:|---:|"]
        v_ms = median_ms(turns[0])
        for t in turns:
            ms = median_ms(t)
            ratio = f"{ms / v_ms:.2f}" if ms is not None and v_ms else "—"
            lines.append(f"| {t.name} | {'failed: ' + t.error if t.error else fmt(ms)} | {ratio} | "
                         f"{fmt(median_ms(warm[t.name]))} |")
        print("measured 12mp jpg, taking turns", file=sys.stderr, flush=True)

    lines += memory_table(results, warm_results, sizes)

    # The two positions: velvane and velvane_whole_raster into PNG and JPEG, and for JPEG the peers and
    # libjpeg-turbo's decode + encode floor too.
    position_rounds = int(os.environ.get("BENCH_POSITION_ROUNDS", str(runs)))
    idle = float(os.environ.get("BENCH_IDLE_SECONDS", "2.5"))
    position_groups = {}
    for size in sizes:
        for f in STREAMED_FORMATS:
            tools = compose_tools(size, f, lambda name: os.path.join(outdir, f"positions_{name}_{size}.{f}"))
            position_groups[(size, f)] = tools if f == "jpg" else tools[:2]
    position_times = measure_positions(list(position_groups.values()), position_rounds, idle)
    lines += position_tables(position_groups, position_times, position_rounds, idle, sizes)
    print("measured the two positions", file=sys.stderr, flush=True)

    def velvane_job(name, base_of, person_of, with_floor, replace=False, job_runs=runs, rounds=None):
        """velvane on every size with the given base and person; (size, fmt) -> Tool, and with_floor adds
        (size, "decode") -> the decode floor on the same base. With replace, every run writes over the
        output of the run before. With rounds, the sizes take turns in that many rounds (see
        measure_in_rounds); otherwise each size's runs follow one another."""
        per_size = {}
        groups = []
        for size in sizes:
            base = base_of(size)
            tools = []
            if with_floor:
                tools.append(Tool("decode only (libjpeg-turbo)",
                                  [os.path.join(bench_bin, "decode_only"), base], None, env=env))
                per_size[(size, "decode")] = tools[-1]
            for f in FORMATS:
                out = os.path.join(outdir, f"velvane_{name}_{size}.{f}")
                tools.append(Tool("velvane", [velvane], out,
                                  stdin=json.dumps(job.request(base, person_of(size), out)).encode(), env=env,
                                  check=velvane_check, replace=replace))
                per_size[(size, f)] = tools[-1]
            groups.append(tools)
            if rounds is None:
                measure(tools, job_runs)
                print(f"measured {size} {name} job", file=sys.stderr, flush=True)
        if rounds is not None:
            measure_in_rounds(groups, rounds, -(-job_runs // rounds))
            print(f"measured {name} job, sizes taking turns", file=sys.stderr, flush=True)
        return per_size

    # The scaled job: velvane alone, the person made in advance at exactly the box's size on each base,
    # so that no stage has a fixed cost (the standard job loads and fits the same 1000 x 1500 person
    # on every base).
    scaled = velvane_job("scaled", lambda size: os.path.join(work, f"base_{size}.jpg"),
                         lambda size: os.path.join(work, f"person_{size}.png"), with_floor=False)
    # The tiled job: like the scaled job, but base and person are the 2 MP ones mirror-tiled to each
    # size, so every size has the same detail per pixel; with the decode floor on the same bases.
    tiled_runs = -(-max(runs, TILED_RUNS) // TILED_ROUNDS) * TILED_ROUNDS
    tiled = velvane_job("tiled",
                        lambda size: os.path.join(work, "base_2mp.jpg" if size == "2mp" else f"base_tiled_{size}.jpg"),
                        lambda size: os.path.join(work, f"person_tiled_{size}.png"), with_floor=True,
                        job_runs=tiled_runs, rounds=TILED_ROUNDS)

    # The standard job again, each run replacing the output of the run before.
    replaced = velvane_job("replace", lambda size: os.path.join(work, f"base_{size}.jpg"), lambda size: person,
                           with_floor=False, replace=True)

    # Agreement of the PNG outputs: each peer against velvane, or against Pillow while velvane fails.
    # The warm workers did the cold scripts' job: their outputs hold the same bytes.
    same, differ = [], []
    for (size, f), row in warm_results.items():
        for peer in WARM_PEERS:
            cold = results[(size, f)][peer]
            if row[peer].error is None and cold.error is None:
                (same if file_bytes(row[peer].out) == file_bytes(cold.out) else differ).append(f"{peer} {size} {f}")
    lines[warm_check_at:warm_check_at] = [
        "", "Warm outputs against the same peer's cold output: " +
        (f"all {len(same)} byte-identical" if not differ else f"{len(same)} byte-identical, differing: " + ", ".join(differ)) + "."]

    lines += throughput(velvane, work, person, outdir, env, throughput_cpus(all_cpus, cpu, probe))
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})

    lines += ["", "### PNG outputs compared", "",
              "| base | tool | against | same size | mean abs diff | pixels off by > 8 |", "|---|---|---|---|---:|---:|"]
    for size in sizes:
        tools = results[(size, "png")]
        ref = "velvane" if tools["velvane"].error is None else "pillow"
        for name in ["velvane"] + PEERS:
            t = tools[name]
            if name == ref or t.error is not None or tools[ref].error is not None:
                continue
            same, mean, off = compare_png(t.out, tools[ref].out)
            lines.append(f"| {size} | {name} | {ref} | {'yes' if same else 'NO'} | {fmt(mean, 3)} | "
                         f"{'—' if off is None else f'{off * 100:.3f} %'} |")

    # velvane alone: cost per megapixel (linearity) and memory against its budget.
    lines += ["", "### velvane per megapixel and memory", "",
              "Memory budget: 1.3 × (base width × height × 4) + 5 × fitted person bytes + output size.", "",
              "| base | output | median ms | ms per MP | peak RSS MB | budget MB |", "|---|---|---:|---:|---:|---:|"]
    per_mp = {f: [] for f in FORMATS}
    for size in sizes:
        w, h = SIZES[size]
        tw, th = job.target_size(w, h)
        for f in FORMATS:
            t = results[(size, f)]["velvane"]
            ms = median_ms(t)
            mp = w * h / 1e6
            budget = None
            if t.error is None:
                budget = (1.3 * w * h * 4 + 5 * tw * th * 4 + os.path.getsize(t.out)) / (1024 * 1024)
                per_mp[f].append(ms / mp)
            lines.append(f"| {size} | {FORMAT_NAMES[f]} | {'failed: ' + t.error if t.error else fmt(ms)} | "
                         f"{fmt(ms / mp if ms else None, 2)} | {fmt(t.rss_mb)} | {fmt(budget)} |")
    spreads = []
    for f in FORMATS:
        if len(per_mp[f]) >= 2:
            spreads.append(f"{FORMAT_NAMES[f]} {max(per_mp[f]) / min(per_mp[f]):.2f}")
    lines += ["", "Largest ÷ smallest ms per MP across sizes: " + (", ".join(spreads) if spreads else "—")]
    lines += ["", "This standard job cannot be flat per megapixel: it loads the same 1000 × 1500 person and fits it",
              "on every base, a cost of about the same milliseconds at 2 MP as at 48 MP, which weighs 24 times",
              "more per megapixel at 2 MP. The scaled job below takes that away.", ""]
    lines += ["### velvane per megapixel, scaled job", "",
              "The person made in advance (Pillow Lanczos) at exactly the box's size on each base",
              "(person_2mp.png 520 × 693, …): fit does nothing, and loading the person, key, feather, composite",
              "and encoding all grow with the base.", "",
              "| base | output | median ms | ms per MP | peak RSS MB |", "|---|---|---:|---:|---:|"]
    for size in sizes:
        w, h = SIZES[size]
        for f in FORMATS:
            t = scaled[(size, f)]
            ms = median_ms(t)
            lines.append(f"| {size} | {FORMAT_NAMES[f]} | {'failed: ' + t.error if t.error else fmt(ms)} | "
                         f"{fmt(ms / (w * h / 1e6) if ms else None, 2)} | {fmt(t.rss_mb)} |")
    lines += ["", "Largest ÷ smallest ms per MP across sizes (scaled job): " +
              (", ".join(f"{FORMAT_NAMES[f]} {v:.2f}" for f, v in linearity(scaled, sizes).items()) or "—")]
    floor = [median_ms(floors[(size, "decode")]) / (SIZES[size][0] * SIZES[size][1] / 1e6) for size in sizes
             if median_ms(floors[(size, "decode")])]
    if len(floor) >= 2:
        lines += ["", f"For comparison, libjpeg-turbo decoding the base alone (the decode-only rows): largest ÷ smallest"
                      f" ms per MP {max(floor) / min(floor):.2f}. The bases are one photograph scaled to each size,"
                      " so the smaller ones carry more detail per pixel (larger files per pixel), which costs every"
                      " codec more per megapixel; process start-up (see its table) is part of every run."]

    lines += ["", "### velvane per megapixel, tiled job", "",
              "The 2 MP base (before JPEG) and the 2 MP box-sized person mirror-tiled to each size, so that every",
              "size carries the same detail per pixel: what is left of the per-megapixel spread is velvane's own.",
              f"{tiled_runs} timed runs per row in {TILED_ROUNDS} rounds; in each round every size has one untimed round of its",
              "rows and then its timed ones, the rows taking turns. CPU ms is user + system time of the process.", "",
              "| base | output | median ms | ms per MP | median CPU ms | CPU ms per MP | decode-only ms per MP |",
              "|---|---|---:|---:|---:|---:|---:|"]
    for size in sizes:
        mp = SIZES[size][0] * SIZES[size][1] / 1e6
        d = median_ms(tiled[(size, "decode")])
        for f in FORMATS:
            ms, cpu_ms = median_ms(tiled[(size, f)]), median_cpu_ms(tiled[(size, f)])
            lines.append(f"| {size} | {FORMAT_NAMES[f]} | {fmt(ms)} | {fmt(ms / mp if ms else None, 2)} | "
                         f"{fmt(cpu_ms)} | {fmt(cpu_ms / mp if cpu_ms else None, 2)} | "
                         f"{fmt(d / mp if d else None, 2)} |")
    tiled_spread = linearity(tiled, sizes)
    lines += ["", "Largest ÷ smallest ms per MP across sizes (tiled job): " +
              (", ".join(f"{FORMAT_NAMES[f]} {v:.2f}" for f, v in tiled_spread.items()) or "—") +
              "; in CPU time: " +
              (", ".join(f"{FORMAT_NAMES[f]} {v:.2f}" for f, v in linearity(tiled, sizes, median_cpu_ms).items())
               or "—")]
    fits = [(f, affine_fit(tiled, sizes, f)) for f in FORMATS]
    fits = [(f, fit) for f, fit in fits if fit is not None]
    if fits:
        lines += ["", "The same times as a fixed cost per run plus a cost per megapixel (least squares over the sizes): " +
                  "; ".join(f"{FORMAT_NAMES[f]} {a:.1f} ms + {b:.2f} ms per MP" for f, (a, b) in fits) + "."]

    # Where the tiled job's PNG runs spend their time: start, velvane's own run, end.
    stamps = os.path.join(bench_bin, "run_stamps.so")
    phase_groups = [[Tool("/bin/true", ["/bin/true"], None, env=env)]]
    for size in sizes:
        t = tiled[(size, "png")]
        phase_groups.append([Tool(size, t.argv, t.out, stdin=t.stdin, env=env)])
    phases = measure_phases(phase_groups, stamps, TILED_ROUNDS, -(-tiled_runs // TILED_ROUNDS))
    print("measured where the tiled PNG runs spend their time", file=sys.stderr, flush=True)
    lines += ["", "### Where a run's time goes (tiled job, PNG)", "",
              "The PNG rows of the tiled job once more, with bench/run_stamps.cpp preloaded: its constructor and",
              "destructor stamp the time. Start is the harness starting the process up to the constructor",
              "(process creation, exec, the dynamic loader); own run is velvane from the constructor to the",
              "destructor (request, loads, stages, output file, result line); end is the destructor up to the",
              "harness having the exit status (exit, the kernel freeing the process, the harness reading its",
              "pipes). /bin/true through the same path is what starting any process costs here. Medians of",
              f"{tiled_runs} runs per row in {TILED_ROUNDS} rounds, as above; the preloaded library adds its own load to start.", "",
              "| run | start ms | own run ms | end ms | whole ms | own run ms per MP | whole ms per MP |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    own_per_mp, whole_per_mp = {}, {}
    for group in phase_groups:
        name = group[0].name
        splits = phases[name]
        if not splits:
            lines.append(f"| {name} | failed | | | | | |")
            continue
        start, own, end = (statistics.median(x[i] for x in splits) * 1000 for i in range(3))
        whole = statistics.median(sum(x) for x in splits) * 1000
        if name in SIZES:
            mp = SIZES[name][0] * SIZES[name][1] / 1e6
            own_per_mp[name], whole_per_mp[name] = own / mp, whole / mp
            per_mp = f"{own / mp:.2f} | {whole / mp:.2f}"
        else:
            per_mp = "— | —"
        lines.append(f"| {name} | {start:.2f} | {own:.2f} | {end:.2f} | {whole:.2f} | {per_mp} |")
    own_spread = max(own_per_mp.values()) / min(own_per_mp.values()) if len(own_per_mp) >= 2 else None
    if own_spread is not None:
        lines += ["", "Largest ÷ smallest ms per MP: whole run "
                  f"{max(whole_per_mp.values()) / min(whole_per_mp.values()):.2f}, velvane's own run "
                  f"{own_spread:.2f}."]

    lines += ["", "### Replacing an existing output", "",
              "Every timed run above writes a new file (the output of the run before is deleted first, for every",
              "tool), as a service writing one output per request does. Here the standard job writes over the",
              "file of the run before: the new image still goes to a temporary file that is renamed over the old",
              "one, and ext4 starts writing a file out at once when a rename replaces another.", "",
              "| base | output | new file: median ms | replacing: median ms | difference ms |",
              "|---|---|---:|---:|---:|"]
    for size in sizes:
        for f in FORMATS:
            new, old = median_ms(results[(size, f)]["velvane"]), median_ms(replaced[(size, f)])
            diff = fmt(old - new) if new and old else "—"
            lines.append(f"| {size} | {FORMAT_NAMES[f]} | {fmt(new)} | {fmt(old)} | {diff} |")

    # Start-up: velvane with empty standard input (it reads, fails to parse, and exits), against the
    # cost of starting any process from this harness.
    startup = []
    for name, argv, n in [("velvane, empty stdin", [velvane], STARTUP_RUNS),
                          ("/bin/true (spawn floor)", ["/bin/true"], STARTUP_RUNS),
                          ("vips peer: python3 importing Vips", [py, "-c", VIPS_IMPORT], 10),
                          ("pillow peer: python3 importing PIL and numpy", [py, "-c", PILLOW_IMPORT], 10),
                          ("magick peer: convert -version", ["/usr/bin/convert", "-version"], 10)]:
        t = Tool(name, argv, None, env=env)
        for _ in range(n):
            elapsed, _, _ = run_once(t)
            t.times.append(elapsed)
        startup.append(t)
    lines += ["", "### Process start-up", "",
              f"Median of {STARTUP_RUNS} runs (the peers' rows: 10 runs; part of every peer time above).", "",
              "| command | median ms |", "|---|---:|"]
    lines += [f"| {t.name} | {fmt(median_ms(t), 2)} |" for t in startup]

    lines += targets(results, floors, sizes, startup, scaled, tiled, own_spread)
    stage_ms = {}
    lines += stages(bench_bin, work, cpu, stage_ms)
    lines += jpeg_floor_tables(position_groups, position_times, stage_ms, median_ms(startup[0]))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(work, "results.md"), "w") as f:
        f.write(text)
    print(text)


def memory_table(results, warm_results, sizes):
    """Peak RSS of the benchmark job side by side: the cold table's warm-up runs (one process each, under
    /usr/bin/time -v) and the warm vips worker's peak, with the targets marked."""
    lines = ["", "### Memory: peak RSS side by side", "",
             "Maximum resident set size (/usr/bin/time -v) of each tool's first run in the cold table above: the",
             "benchmark job (JPEG base, PNG person with key and feather) as one process, the peers' Python",
             "interpreter included; vips warm is the warm worker's own peak from the warm table (library imported,",
             "one job after another). velvane streams PNG and JPEG output; WebP output takes the whole-raster run",
             f"in both builds. Targets for PNG and JPEG output: 12 MP ≤ {RSS_TARGETS['12mp']:g} MB, 48 MP ≤ "
             f"{RSS_TARGETS['48mp']:g} MB, and below libvips (the smaller of its process and its warm worker) at every size.", "",
             "| base | output | velvane MB | velvane_whole_raster MB | vips MB | vips warm MB | magick MB | pillow MB |"
             " velvane ÷ whole-raster | ≤ size target | below libvips |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---|---|"]
    for size in sizes:
        for f in FORMATS:
            row = results[(size, f)]
            rss = {name: (row[name].rss_mb if row[name].error is None else None) for name in ["velvane", WHOLE] + PEERS}
            warm_row = warm_results.get((size, f))
            vips_warm = warm_row["vips"].rss_mb if warm_row and warm_row["vips"].error is None else None
            v, w = rss["velvane"], rss[WHOLE]
            vips = [m for m in (rss["vips"], vips_warm) if m is not None]
            cap, below = "—", "—"
            if f in STREAMED_FORMATS:
                if size in RSS_TARGETS and v is not None:
                    cap = f"{'yes' if v <= RSS_TARGETS[size] else 'NO'} (≤ {RSS_TARGETS[size]:g})"
                if v is not None and vips:
                    below = "yes" if v < min(vips) else "NO"
            name = FORMAT_NAMES[f] + ("" if f in STREAMED_FORMATS else " (whole-raster run)")
            lines.append(f"| {size} | {name} | {fmt(v)} | {fmt(w)} | {fmt(rss['vips'])} | {fmt(vips_warm)} | "
                         f"{fmt(rss['magick'])} | {fmt(rss['pillow'])} | {fmt(v / w if v and w else None, 2)} | {cap} | {below} |")
    return lines


def measure_positions(groups, rounds, idle):
    """The two-position runs: in each of `rounds` rounds, every tool of every group in turn waits `idle`
    seconds and then runs twice in a row. Position 1 is the run after the wait: the memory the runs before
    freed has gone back to the host, and the run's fresh pages have to come from the host again. Position 2
    is the run right after: the memory its first run freed is still the guest's. Each tool's warm-up
    (which also checks it works) comes first. {tool: ([position 1 s], [position 2 s])}"""
    times = {}
    for group in groups:
        for tool in group:
            warm_up(tool)
            times[tool] = ([], [])
    for _ in range(rounds):
        for group in groups:
            for tool in group:
                if tool.error is not None:
                    continue
                time.sleep(idle)
                for position in (0, 1):
                    elapsed, _, proc = run_once(tool)
                    if proc.returncode != 0:
                        tool.error = f"exit status {proc.returncode} in a timed run"
                        break
                    times[tool][position].append(elapsed)
    return times


def position_tables(groups, times, rounds, idle, sizes):
    """The two-position tables and their targets; groups maps (size, fmt) to its tools, velvane first and
    velvane_whole_raster second."""
    def med(tool, position):
        ts = times[tool][position]
        return statistics.median(ts) * 1000 if ts and tool.error is None else None

    lines = ["", "### Two positions: fresh memory and memory the guest still holds", "",
             f"This virtual machine hands freed memory back to its host about 2 s after it is freed, and fresh huge",
             "pages then cost about 100 ms per 63 MB. Here every tool waits "
             f"{idle:g} s and then runs twice in a row, in each of {rounds} rounds",
             "(sizes, outputs and tools taking turns within a round): position 1 is the run after the wait, on",
             "memory the host took back; position 2 is the run right after, on memory the guest still holds, as",
             "for a service running requests of one size back to back. A process per run, start-up included;",
             "median ms per position; every ratio is taken within one position. The peers and libjpeg-turbo's",
             "floors run here for JPEG output only (their PNG times are in the tables above). velvane streams",
             "this job; velvane_whole_raster is the same program with every request in the whole-raster run.", "",
             "| base | output | tool | position 1 ms | position 2 ms | 1 ÷ 2 | ÷ velvane, position 1 | ÷ velvane, position 2 |",
             "|---|---|---|---:|---:|---:|---:|---:|"]
    for (size, f), tools in groups.items():
        v1, v2 = med(tools[0], 0), med(tools[0], 1)
        for t in tools:
            a, b = med(t, 0), med(t, 1)
            if t.error is not None:
                lines.append(f"| {size} | {FORMAT_NAMES[f]} | {t.name} | failed: {t.error} | | | | |")
                continue
            lines.append(f"| {size} | {FORMAT_NAMES[f]} | {t.name} | {fmt(a)} | {fmt(b)} | "
                         f"{fmt(a / b if a and b else None, 2)} | {fmt(a / v1 if a and v1 else None, 2)} | "
                         f"{fmt(b / v2 if b and v2 else None, 2)} |")
    lines += ["", f"Targets, two positions: velvane ÷ velvane_whole_raster within a position (position 1 ≤ "
                  f"{POSITION_1_SHARE:g}, i.e. at least {(1 - POSITION_1_SHARE) * 100:.0f} % faster, at "
                  f"{' and '.join(s.replace('mp', ' MP') for s in POSITION_1_SIZES)}; position 2 ≤ 1 at every size)", "",
              "| base | output | position | velvane ms | velvane_whole_raster ms | velvane ÷ whole-raster | target | met |",
              "|---|---|---|---:|---:|---:|---:|---|"]
    for (size, f), tools in groups.items():
        v, w = tools[0], tools[1]
        for position, need in ((0, POSITION_1_SHARE if size in POSITION_1_SIZES else None), (1, 1.0)):
            a, b = med(v, position), med(w, position)
            x = a / b if a and b else None
            met = "—" if x is None or need is None else ("yes" if x <= need else "NO")
            lines.append(f"| {size} | {FORMAT_NAMES[f]} | {position + 1} | {fmt(a)} | {fmt(b)} | {fmt(x, 3)} | "
                         f"{'—' if need is None else f'≤ {need:g}'} | {met} |")
    return lines


def jpeg_floor_tables(groups, times, stage_ms, startup_ms):
    """velvane's JPEG job against libjpeg-turbo's decode + encode of the same base (the two-position runs),
    and at 12 MP where the rest of velvane's time goes (the stage benchmark)."""
    def med(tool, position):
        ts = times[tool][position]
        return statistics.median(ts) * 1000 if ts and tool.error is None else None

    lines = ["", "### JPEG output against libjpeg-turbo's own decode + encode", "",
             "From the two-position runs: velvane's whole job into JPEG against bench/jpeg_encode_only (libjpeg-turbo",
             "decodes the base into one RGBA raster and encodes it as velvane writes JPEG: baseline, quality 75, no",
             "chroma subsampling), each a process per run. The floor holds the whole raster, so in position 1 it",
             "pays for fresh memory that the streamed run does not take; position 2 is the like-for-like comparison.", "",
             "| base | position | velvane ms | decode + encode ms | velvane − (decode + encode) ms |"
             " velvane ÷ (decode + encode) |", "|---|---|---:|---:|---:|---:|"]
    for (size, f), tools in groups.items():
        if f != "jpg":
            continue
        by_name = {t.name: t for t in tools}
        floor = by_name.get("decode + libjpeg-turbo encode")
        for position in (0, 1):
            v = med(tools[0], position)
            e = med(floor, position) if floor else None
            lines.append(f"| {size} | {position + 1} | {fmt(v)} | {fmt(e)} | "
                         f"{fmt(v - e if v and e else None)} | {fmt(v / e if v and e else None, 2)} |")
    key = ("12mp", "jpg")
    if key in groups and stage_ms:
        tools = groups[key]
        by_name = {t.name: t for t in tools}
        v = med(tools[0], 1)
        e = med(by_name["decode + libjpeg-turbo encode"], 1)
        rest = v - e if v and e else None
        person = [n for n in ("load_person", "fit", "key", "feather", "composite") if n in stage_ms]
        person_ms = sum(stage_ms[n] for n in person)
        lines += ["", "Where velvane's 12 MP JPEG time goes, against the floor (position 2; the stage figures are",
                  "velvane_stages' whole-raster stages, each alone on warm memory, so their sum need not match the",
                  "whole job exactly):", "", "| part | ms |", "|---|---:|",
                  f"| velvane, whole job (process) | {fmt(v)} |", f"| decode + libjpeg-turbo encode (process) | {fmt(e)} |",
                  f"| difference | {fmt(rest)} |"]
        names = {"load_person": "person PNG load (inflate, unfilter, to RGBA)", "fit": "fit (Lanczos-3, both passes)",
                 "key": "chroma key", "feather": "feather", "composite": "blend onto the base"}
        lines += [f"| {names[n]} | {stage_ms[n]:.2f} |" for n in person]
        lines.append(f"| person stages together | {person_ms:.2f} |")
        own = None
        if "load_base" in stage_ms and "encode_jpeg" in stage_ms:
            own = stage_ms["load_base"] + stage_ms["encode_jpeg"]
            lines.append(f"| velvane's own base decode + JPEG encode (load_base + encode_jpeg), the floor's part | {own:.2f} |")
        if startup_ms is not None:
            lines.append(f"| velvane's start-up with empty stdin, part of both process times | {startup_ms:.2f} |")
        if own is not None:
            total = own + person_ms + (startup_ms or 0)
            lines.append(f"| stages together with start-up, against the whole job {fmt(v)} ms | {total:.2f} |")
    return lines


WARM_PEERS = ["vips", "pillow"]
THROUGHPUT_CONFIGS = ["velvane", "pillow", "vips threads", "vips pool"]
THROUGHPUT_NAMES = {"velvane": "velvane, n processes at once", "pillow": "pillow, pool of n warm workers",
                    "vips threads": "vips, one warm worker with n threads",
                    "vips pool": "vips, pool of n warm single-threaded workers"}


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def warm_peer(peer, base, person, out, env, runs):
    """A warm worker of `peer` doing the job once untimed and then `runs` times, as a Tool whose times
    are the worker's own per-call times."""
    t = Tool(peer, None, out)
    worker = warm.Worker(peer, env)
    reply = worker.call(base, person, out)
    for _ in range(runs):
        if not reply.get("ok"):
            break
        reply = worker.call(base, person, out)
        if reply.get("ok"):
            t.times.append(reply["s"])
            t.cpu_times.append(reply["cpu"])
    if not reply.get("ok"):
        t.error, t.times, t.cpu_times = reply.get("error", "failed"), [], []
    rss = worker.close()
    t.rss_mb = rss / 1024 if rss else None
    return t


def warm_targets(warm_results, sizes):
    if "12mp" not in sizes:
        return []
    lines = ["", "Targets, 12 MP, one core, position 2 (velvane's runs back to back, on memory the guest still holds):",
             "fastest warm peer ÷ velvane", "", "| output | target | measured | met |",
             "|---|---:|---:|---|"]
    for f, need in (("png", 10.0), ("jpg", 3.0), ("webp", 7.0)):
        row = warm_results[("12mp", f)]
        v = median_ms(row["velvane"])
        peers = [median_ms(row[p]) for p in WARM_PEERS if row[p].error is None]
        x = min(peers) / v if peers and v else None
        met = "—" if x is None else ("yes" if x >= need else f"NO ({x / need * 100:.0f} % of it)")
        lines.append(f"| {FORMAT_NAMES[f]} | ≥ {need:g}× | {fmt(x, 2)}× | {met} |")
    return lines


def throughput_cpus(all_cpus, cpu, probe):
    """The CPUs in the order the throughput points take them: fastest in the probe first, or the pinned
    CPU first."""
    if probe:
        return [c for c, _ in sorted(probe, key=lambda p: p[1])]
    return sorted(all_cpus, key=lambda c: (c != cpu, c))


def throughput(velvane, work, person, outdir, env, cpus):
    """The throughput tables (see warm.py): requests per second on 1, 2, 4, 8 and all CPUs.
    Environment: BENCH_THROUGHPUT_CORES (default "1,2,4,8,all"; "none" leaves the tables out),
    BENCH_THROUGHPUT_SIZES (default "2mp,12mp"), BENCH_THROUGHPUT_FORMATS (default "png,jpg,webp"),
    BENCH_THROUGHPUT_SECONDS (per point, default 5)."""
    core_counts = os.environ.get("BENCH_THROUGHPUT_CORES", "1,2,4,8,all")
    if core_counts == "none":
        return []
    counts = []
    for c in core_counts.split(","):
        n = len(cpus) if c == "all" else min(int(c), len(cpus))
        if n not in counts:
            counts.append(n)
    tp_sizes = [s for s in os.environ.get("BENCH_THROUGHPUT_SIZES", "2mp,12mp").split(",") if s]
    tp_formats = [f for f in os.environ.get("BENCH_THROUGHPUT_FORMATS", ",".join(FORMATS)).split(",") if f]
    seconds = float(os.environ.get("BENCH_THROUGHPUT_SECONDS", "5"))
    spawn_loop = os.path.join(os.path.dirname(velvane), "bench", "spawn_loop")
    points = {}  # (size, fmt, config, n) -> (rate, rss MB, error)
    for size in tp_sizes:
        base = os.path.join(work, f"base_{size}.jpg")
        for f in tp_formats:
            for n in counts:
                for config in THROUGHPUT_CONFIGS:
                    points[(size, f, config, n)] = warm.run_point(config, n, set(cpus[:n]), velvane, base, person,
                                                                  outdir, f"{size}.{f}", env, seconds,
                                                                  spawn_loop=spawn_loop)
            print(f"measured throughput {size} {f}", file=sys.stderr, flush=True)
    lines = ["", "### Throughput on several cores", "",
             f"Requests per second with n CPUs: every configuration's slots run requests back to back for {seconds:g} s",
             "(at least 2 requests per slot) after one untimed request each, all starting together; a slot's rate",
             "is its requests over the time to its last completion, summed over the slots (bench/warm.py). velvane:",
             "n processes at once, each slot with its own output file, a process per request, started by a small",
             "process of the slot's own (bench/spawn_loop.cpp); pillow: a pool of n",
             "warm workers; vips threads: one warm worker with n libvips threads (VIPS_CONCURRENCY=n), its",
             "requests one after another; vips pool: n warm single-threaded workers. libvips's cache is off in",
             "both. The n CPUs are the first n in the list above; in brackets the scaling over the same",
             "configuration's 1-CPU rate.", "",
             "| base | output | configuration | " + " | ".join(f"{n} CPU{'s' if n > 1 else ''}" for n in counts) + " |",
             "|---|---|---|" + "---:|" * len(counts)]
    one = counts[0] if counts and counts[0] == 1 else None

    def cell(size, f, config, n):
        rate, _, error = points[(size, f, config, n)]
        if error:
            return "failed: " + error
        scale = ""
        if one is not None and n != one:
            base_rate = points[(size, f, config, one)][0]
            scale = f" ({rate / base_rate:.2f}×)" if base_rate else ""
        return f"{rate:.2f}{scale}"

    for size in tp_sizes:
        for f in tp_formats:
            for config in THROUGHPUT_CONFIGS:
                lines.append(f"| {size} | {FORMAT_NAMES[f]} | {THROUGHPUT_NAMES[config]} | " +
                             " | ".join(cell(size, f, config, n) for n in counts) + " |")
    lines += ["", "Peak RSS in MB, summed over the processes of each point (per velvane slot its largest process, per",
              "worker its own peak):", "",
              "| base | output | configuration | " + " | ".join(f"{n} CPU{'s' if n > 1 else ''}" for n in counts) + " |",
              "|---|---|---|" + "---:|" * len(counts)]
    for size in tp_sizes:
        for f in tp_formats:
            for config in THROUGHPUT_CONFIGS:
                lines.append(f"| {size} | {FORMAT_NAMES[f]} | {THROUGHPUT_NAMES[config]} | " +
                             " | ".join(fmt(points[(size, f, config, n)][1], 0) for n in counts) + " |")

    lines += ["", "Targets, throughput", "", "| target | measured | met |", "|---|---:|---|"]
    top = counts[-1] if counts else None
    if "2mp" in tp_sizes and one is not None and top != one:
        for f in tp_formats:
            r1, rn = points[("2mp", f, "velvane", one)][0], points[("2mp", f, "velvane", top)][0]
            x = rn / (top * r1) if r1 and rn else None
            met = "—" if x is None else ("yes" if x >= 0.8 else "NO")
            lines.append(f"| 2 MP {FORMAT_NAMES[f]}: velvane on {top} CPUs ≥ 0.8 × {top} × its 1-CPU rate "
                         f"(share of linear) | {fmt(x, 2)} | {met} |")
    for size in tp_sizes:
        for f in tp_formats:
            worst = None  # (velvane ÷ best peer configuration, n, that configuration)
            for n in counts:
                v = points[(size, f, "velvane", n)][0]
                peers = [(points[(size, f, c, n)][0], c) for c in THROUGHPUT_CONFIGS[1:] if points[(size, f, c, n)][0]]
                if v and peers:
                    best, name = max(peers)
                    if worst is None or v / best < worst[0]:
                        worst = (v / best, n, name)
            if worst is None:
                lines.append(f"| {size} {FORMAT_NAMES[f]}: velvane more requests/s than every peer configuration | — | — |")
            else:
                x, n, name = worst
                lines.append(f"| {size} {FORMAT_NAMES[f]}: velvane more requests/s than every peer configuration "
                             f"(lowest velvane ÷ best peer over the CPU counts: at {n} CPU{'s' if n > 1 else ''}, {name}) | {x:.2f} | "
                             f"{'yes' if x > 1 else 'NO'} |")
    return lines


def linearity(per_size, sizes, measure_ms=median_ms):
    """Largest ÷ smallest ms per MP of velvane across the sizes, per format; per_size maps (size, fmt) to a Tool."""
    spreads = {}
    for f in FORMATS:
        vals = []
        for size in sizes:
            ms = measure_ms(per_size[(size, f)])
            if ms:
                vals.append(ms / (SIZES[size][0] * SIZES[size][1] / 1e6))
        if len(vals) >= 2:
            spreads[f] = max(vals) / min(vals)
    return spreads


def affine_fit(per_size, sizes, f):
    """(fixed ms, ms per MP) of the least-squares line through velvane's median times, or None."""
    points = [(SIZES[size][0] * SIZES[size][1] / 1e6, median_ms(per_size[(size, f)])) for size in sizes]
    points = [(x, y) for x, y in points if y]
    if len(points) < 2:
        return None
    mx = sum(x for x, _ in points) / len(points)
    my = sum(y for _, y in points) / len(points)
    b = sum((x - mx) * (y - my) for x, y in points) / sum((x - mx) ** 2 for x, _ in points)
    return my - b * mx, b


def targets(results, floors, sizes, startup, scaled, tiled, own_spread=None):
    if "12mp" not in sizes:
        return []
    lines = ["", "### Targets at 12 MP", "", "| target | measured | met |", "|---|---:|---|"]

    def row(name, value, ok):
        lines.append(f"| {name} | {value} | {'—' if ok is None else ('yes' if ok else 'NO')} |")

    def fastest_peer(f):
        peers = [median_ms(results[("12mp", f)][p]) for p in PEERS]
        peers = [m for m in peers if m is not None]
        return min(peers) if peers else None

    for f, need in (("png", 5.0), ("jpg", 2.5), ("webp", 4.0)):
        v = median_ms(results[("12mp", f)]["velvane"])
        p = fastest_peer(f)
        x = p / v if v and p else None
        row(f"{FORMAT_NAMES[f]}: fastest peer ÷ velvane ≥ {need}", fmt(x, 2), None if x is None else x >= need)
    v = median_ms(results[("12mp", "png")]["velvane"])
    d = median_ms(floors[("12mp", "decode")])
    x = v / d if v and d else None
    row("PNG: velvane ÷ decode only ≤ 3.5", fmt(x, 2), None if x is None else x <= 3.5)
    v = median_ms(results[("12mp", "jpg")]["velvane"])
    e = median_ms(floors[("12mp", "encode")])
    x = v / e if v and e else None
    row("JPEG: velvane ÷ (decode + libjpeg-turbo encode) ≤ 1.5", fmt(x, 2), None if x is None else x <= 1.5)
    w, h = SIZES["12mp"]
    tw, th = job.target_size(w, h)
    for f in FORMATS:
        t = results[("12mp", f)]["velvane"]
        if t.error is None and t.rss_mb is not None:
            budget = (1.3 * w * h * 4 + 5 * tw * th * 4 + os.path.getsize(t.out)) / (1024 * 1024)
            row(f"{FORMAT_NAMES[f]}: peak RSS ≤ budget ({budget:.1f} MB)", f"{t.rss_mb:.1f} MB", t.rss_mb <= budget)
        else:
            row(f"{FORMAT_NAMES[f]}: peak RSS ≤ budget", "—", None)
    for f, x in linearity(tiled, sizes).items():
        row(f"{FORMAT_NAMES[f]}, tiled job: linear in pixels, largest ÷ smallest ms per MP ≤ 1.2", fmt(x, 2), x <= 1.2)
    for f, x in linearity(tiled, sizes, median_cpu_ms).items():
        row(f"{FORMAT_NAMES[f]}, tiled job, CPU time: largest ÷ smallest CPU ms per MP ≤ 1.2", fmt(x, 2), x <= 1.2)
    if own_spread is not None:
        row("(PNG, tiled job, velvane's own run without process start and end: largest ÷ smallest ms per MP)",
            fmt(own_spread, 2), None)
    for f, x in linearity(scaled, sizes).items():
        row(f"({FORMAT_NAMES[f]}, scaled job, detail per pixel varies with size: largest ÷ smallest ms per MP)",
            fmt(x, 2), None)
    standard = linearity({k: v["velvane"] for k, v in results.items()}, sizes)
    x = max(standard.values()) if standard else None
    row("(standard job, fixed person cost: largest ÷ smallest ms per MP, all formats)", fmt(x, 2), None)
    s = median_ms(startup[0])
    row("start-up (velvane, empty stdin) < 5 ms", f"{fmt(s, 2)} ms", None if s is None else s < 5)
    return lines


def stages(bench_bin, work, cpu, stage_ms=None):
    """The per-stage benchmark on the 12 MP base, as a table; stage_ms, if given, gets each stage's ms."""
    program = os.path.join(bench_bin, "velvane_stages")
    base = os.path.join(work, "base_12mp.jpg")
    if not (os.path.exists(program) and os.path.exists(base)):
        return []
    min_time = os.environ.get("BENCH_STAGE_MIN_TIME", "0.5")
    proc = subprocess.run([program, base, os.path.join(work, "person.png"), "--benchmark_format=json",
                                  f"--benchmark_min_time={min_time}"],
                          capture_output=True, text=True, env=single_thread_env())
    lines = ["", "### Stages at 12 MP (velvane_stages, Google Benchmark)", "",
             "| stage | ms | MP | MP/s | output MB |", "|---|---:|---:|---:|---:|"]
    try:
        report = json.loads(proc.stdout)
    except ValueError:
        return lines + [f"| failed to run: {proc.stderr.strip()[:160]} | | | | |"]
    for b in report.get("benchmarks", []):
        name = b["name"].split("/")[0]
        if b.get("error_occurred"):
            lines.append(f"| {name} | skipped: {b.get('error_message', '')} | | | |")
            continue
        if stage_ms is not None:
            stage_ms[name] = b["real_time"]
        lines.append(f"| {name} | {b['real_time']:.2f} | {b.get('MP', 0):.2f} | {b.get('MP/s', 0):.0f} | "
                     f"{fmt(b.get('out_MB'), 2) if 'out_MB' in b else '—'} |")
    return lines


if __name__ == "__main__":
    main()
