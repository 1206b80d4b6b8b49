#!/usr/bin/env bash
# Installs what the benchmark needs on top of the build's own packages, when
# missing: the peer tools, the source photograph, the timing tools and Google
# Benchmark. Runs apt-get as root (or through sudo); does nothing when
# everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

exec bash scripts/setup.sh \
  python3 python3-numpy python3-pil `# input generation, and the Pillow peer` \
  python3-gi gir1.2-vips-8.0        `# the libvips peer, in one Python process` \
  libvips-tools                     `# vipsheader, to look at inputs and outputs` \
  imagemagick                       `# the ImageMagick peer (convert)` \
  mate-backgrounds                  `# the photograph the backgrounds are made from` \
  time                              `# /usr/bin/time -v for peak RSS` \
  libbenchmark-dev                  `# the per-stage benchmark` \
  libjpeg-turbo-progs               `# cjpeg and djpeg, for output_hashes.py` \
  nlohmann-json3-dev                `# a library's JSON fault texts (bench/json_texts.py)`
