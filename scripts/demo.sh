#!/usr/bin/env bash
# Installs what building the program needs, builds the program alone (no
# tests) and composes the sample figure onto the sample landscape: writes
# out/demo/compose.png and prints the result line. scripts/test.sh installs
# and builds the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --build
# A build/ configured before (by scripts/build.sh, with the tests) keeps its
# configuration; only the program's target is built either way.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELVANE_TESTS=OFF >/dev/null
fi
cmake --build build --target velvane -j"$(nproc)"
./build/velvane <<'JSON'
{
  "op": "compose",
  "base": "samples/background.png",
  "person": "samples/person-green.png",
  "out": "out/demo/compose.png",
  "box": {"x": 0.12, "y": 0.42, "w": 0.25, "h": 0.56},
  "chroma": [0, 255, 0],
  "tolerance": 40,
  "feather": 3
}
JSON
echo "wrote out/demo/compose.png"
