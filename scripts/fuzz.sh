#!/usr/bin/env bash
# The libFuzzer targets of tests/fuzz, built with clang into build-fuzz/.
#
#   bash scripts/fuzz.sh build                 configure and build every target
#   bash scripts/fuzz.sh list                  the target names
#   bash scripts/fuzz.sh seeds                 write the generated seeds into tests/fuzz/corpus/
#   bash scripts/fuzz.sh run <target> <secs> [libFuzzer flags...]
#                                              fuzz one target for that long; new inputs
#                                              go to build-fuzz/corpus/<target>/, crashes
#                                              to build-fuzz/crashes/<target>/
#   bash scripts/fuzz.sh merge <target> [libFuzzer flags...]
#                                              minimise the committed corpus together
#                                              with what runs found, back into
#                                              tests/fuzz/corpus/<target>/ (the JSON
#                                              target with -use_counters=0: edges only)
#   bash scripts/fuzz.sh replay [<seconds>]    run every target over its committed
#                                              corpus once, all at the same time (what
#                                              CI does), bounded by the given time
#                                              (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build-fuzz
CORPUS=tests/fuzz/corpus
# Every report is fatal; leaks count.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# The input size each target is run with: files must be big enough to hold a
# few small images, pixel programs a few thousand pixels.
max_len() {
  case "$1" in
    fuzz_json) echo 4096 ;;
    fuzz_load_*) echo 16384 ;;
    *) echo 8192 ;;
  esac
}

targets() {
  for f in tests/fuzz/fuzz_*.cpp; do basename "$f" .cpp; done
}

build() {
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELVANE_FUZZ=ON -DVELVANE_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j"${JOBS:-8}"
}

case "${1:-}" in
  build) build ;;
  list) targets ;;
  seeds)
    build
    "$BUILD/fuzz/make_seeds" "$CORPUS"
    ;;
  run)
    target="$2" seconds="$3"
    shift 3
    mkdir -p "$BUILD/corpus/$target" "$BUILD/crashes/$target"
    exec "$BUILD/fuzz/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" -rss_limit_mb=2048 \
      -timeout=20 -print_final_stats=1 -artifact_prefix="$BUILD/crashes/$target/" "$@" \
      "$BUILD/corpus/$target" "$CORPUS/$target"
    ;;
  merge)
    target="$2"
    shift 2
    mkdir -p "$BUILD/merged/$target" "$BUILD/corpus/$target"
    rm -rf "$BUILD/merged/$target"/*
    "$BUILD/fuzz/$target" -merge=1 -max_len="$(max_len "$target")" -rss_limit_mb=2048 -timeout=20 "$@" \
      "$BUILD/merged/$target" "$CORPUS/$target" "$BUILD/corpus/$target"
    rm -rf "${CORPUS:?}/$target"
    mkdir -p "$CORPUS/$target"
    # Content-named files, as libFuzzer writes them, and the generated seeds
    # again: small valid files of every kind, which the minimising keeps only
    # where velvane's own code tells them apart.
    for f in "$BUILD/merged/$target"/*; do cp "$f" "$CORPUS/$target/$(sha1sum "$f" | cut -c1-40)"; done
    rm -rf "$BUILD/seeds"
    "$BUILD/fuzz/make_seeds" "$BUILD/seeds"
    if [ -d "$BUILD/seeds/$target" ]; then cp "$BUILD/seeds/$target"/* "$CORPUS/$target/"; fi
    ;;
  replay)
    budget="${2:-60}"
    build
    # Every target at once, each over its whole corpus, each input run once;
    # a crash, leak, sanitizer report or failed check ends the target with a
    # non-zero status, and the time bound ends a replay that hangs.
    pids=()
    for target in $(targets); do
      echo "replay $target: $(ls "$CORPUS/$target" | wc -l) inputs"
      timeout --signal=KILL "$budget" "$BUILD/fuzz/$target" -rss_limit_mb=2048 -timeout=10 \
        "$CORPUS/$target"/* >"$BUILD/replay-$target.log" 2>&1 &
      pids+=("$target:$!")
    done
    failed=0
    for entry in "${pids[@]}"; do
      target="${entry%%:*}"
      if ! wait "${entry##*:}"; then
        tail -n 40 "$BUILD/replay-$target.log"
        echo "replay of $target failed"
        failed=1
      fi
    done
    exit "$failed"
    ;;
  *)
    sed -n '2,19p' "$0"
    exit 2
    ;;
esac
