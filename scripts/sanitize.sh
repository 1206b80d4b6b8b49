#!/usr/bin/env bash
# Builds velvane and its tests with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan/ and runs the whole test suite there. The end-to-end tests
# start build-asan/velvane, so the program itself runs sanitized too.
#
# Every report is fatal and goes to standard error, which the tests require to
# be empty, so any finding fails its test. Leak detection stays on: a run must
# release what it allocates, also when it ends through a failure line.
# Reports end the process with status 86, which no test expects (1 would look
# like a failure result).
set -euo pipefail
cd "$(dirname "$0")/.."

export ASAN_OPTIONS="detect_leaks=1:exitcode=86:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=86"
export LSAN_OPTIONS="exitcode=86"

JOBS="${JOBS:-$(nproc)}"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Release -DVELVANE_SANITIZE=ON -DCMAKE_CXX_FLAGS="-g" -DCMAKE_C_FLAGS="-g" >/dev/null
cmake --build build-asan -j"$JOBS"
ctest --test-dir build-asan --output-on-failure -j"$JOBS" </dev/null
