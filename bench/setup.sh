#!/usr/bin/env bash
# Installs what the benchmark needs on top of the build's own packages, when
# missing: the peer tools, the source photograph, the timing tools and Google
# Benchmark. Runs apt-get as root (or through sudo); does nothing when
# everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

PACKAGES=(
  python3 python3-numpy python3-pil   # input generation, and the Pillow peer
  python3-gi gir1.2-vips-8.0          # the libvips peer, in one Python process
  libvips-tools                       # vipsheader, to look at inputs and outputs
  imagemagick                         # the ImageMagick peer (convert)
  mate-backgrounds                    # the photograph the backgrounds are made from
  time                                # /usr/bin/time -v for peak RSS
  libbenchmark-dev                    # the per-stage benchmark
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q </dev/null
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
