#!/usr/bin/env bash
# Sets up, builds and runs every test. Fails when any test fails.
#  1. the Release build and its test suite (build/);
#  2. the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
#     (build-asan/, scripts/sanitize.sh);
#  3. every fuzz target once over its committed corpus (build-fuzz/,
#     scripts/fuzz.sh replay), a minute at most in all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)" </dev/null
bash scripts/sanitize.sh
bash scripts/fuzz.sh replay 60
bash scripts/package_test.sh  # 4. install, Debian package, manual page, schemas and caller examples
