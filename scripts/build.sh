#!/usr/bin/env bash
# Configures and builds velvane and its tests into build/ (Release, warnings on).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELVANE_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
