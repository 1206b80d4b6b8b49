#!/usr/bin/env bash
# Sets up, builds and composes the sample figure onto the sample landscape:
# writes out/demo/compose.png and prints the result line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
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
