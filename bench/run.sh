#!/usr/bin/env bash
# The compose benchmark in one command: installs what it needs from Debian,
# builds velvane and the benchmark programs, generates the inputs and prints
# the results as markdown (also kept in build/bench-work/results.md).
#
# Environment: BENCH_WORK (default build/bench-work), BENCH_SIZES, BENCH_RUNS,
# BENCH_WARM_RUNS, BENCH_CPU, BENCH_STAGE_MIN_TIME, and for the throughput
# tables BENCH_THROUGHPUT_CORES ("none" leaves them out), BENCH_THROUGHPUT_SIZES,
# BENCH_THROUGHPUT_FORMATS, BENCH_THROUGHPUT_SECONDS (see bench/harness.py).
# A quick run: BENCH_SIZES=12mp BENCH_RUNS=3 BENCH_THROUGHPUT_CORES=1,4
# BENCH_THROUGHPUT_FORMATS=jpg BENCH_THROUGHPUT_SECONDS=1 bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
WORK="$(realpath -m "${BENCH_WORK:-build/bench-work}")"

# Everything but the results goes to standard error.
bash bench/setup.sh >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELVANE_BENCH=ON >/dev/null
bash scripts/build.sh >&2
/usr/bin/python3 bench/make_inputs.py "$WORK" >&2
/usr/bin/python3 bench/harness.py "$ROOT" "$WORK"
