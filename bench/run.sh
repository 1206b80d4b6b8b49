#!/usr/bin/env bash
# The compose benchmark in one command: installs what it needs from Debian,
# builds velvane and the benchmark programs, generates the inputs and prints
# the results as markdown (also kept in build/bench-work/results.md).
#
# Environment: BENCH_WORK (default build/bench-work), BENCH_SIZES, BENCH_RUNS,
# BENCH_WARM_RUNS, BENCH_CPU, BENCH_STAGE_MIN_TIME, BENCH_POSITION_ROUNDS,
# BENCH_IDLE_SECONDS, and for the throughput
# tables BENCH_THROUGHPUT_CORES ("none" leaves them out), BENCH_THROUGHPUT_SIZES,
# BENCH_THROUGHPUT_FORMATS, BENCH_THROUGHPUT_SECONDS (see bench/harness.py).
#
# --quick: a first look in about 75 s instead of about 25 minutes: the 2 MP
# inputs only (all sizes are still made, in about 10 s), 3 runs a row, 2
# rounds of the two-position table, the throughput of 1 and 4 cores on JPEG
# for a second each, short stage benchmarks. Variables set by the caller
# still win.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--quick" ]; then
  export BENCH_SIZES=${BENCH_SIZES:-2mp} BENCH_RUNS=${BENCH_RUNS:-3}
  export BENCH_THROUGHPUT_CORES=${BENCH_THROUGHPUT_CORES:-1,4} BENCH_THROUGHPUT_SIZES=${BENCH_THROUGHPUT_SIZES:-2mp}
  export BENCH_THROUGHPUT_FORMATS=${BENCH_THROUGHPUT_FORMATS:-jpg} BENCH_THROUGHPUT_SECONDS=${BENCH_THROUGHPUT_SECONDS:-1}
  export BENCH_STAGE_MIN_TIME=${BENCH_STAGE_MIN_TIME:-0.1} BENCH_POSITION_ROUNDS=${BENCH_POSITION_ROUNDS:-2}
elif [ $# -gt 0 ]; then
  echo "usage: bash bench/run.sh [--quick]" >&2
  exit 2
fi
ROOT="$(pwd)"
WORK="$(realpath -m "${BENCH_WORK:-build/bench-work}")"

# Everything but the results goes to standard error.
bash bench/setup.sh >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELVANE_BENCH=ON >/dev/null
bash scripts/build.sh >&2
/usr/bin/python3 bench/make_inputs.py "$WORK" >&2
/usr/bin/python3 bench/harness.py "$ROOT" "$WORK"
