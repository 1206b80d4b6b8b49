#!/usr/bin/env bash
# Installs the Debian 12 packages velvane needs to build and test, when missing,
# and any further packages named as arguments (bench/setup.sh names its own).
# Runs apt-get as root (or through sudo); does nothing when everything is there.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libjpeg62-turbo-dev   # JPEG decoding and entropy coding
  libspng-dev           # PNG decoding
  libwebp-dev           # WebP decoding
  libdeflate-dev        # checksums for the PNG writer; the tests' reference deflate
  zlib1g-dev            # inflate for PNG loading (with libspng)
  libgtest-dev googletest
  webp pngcheck         # reference decoders the tests compare against
  clang libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes for tests/fuzz
  debhelper dpkg-dev libjpeg-dev lintian  # building and checking the Debian package
  mandoc python3-jsonschema nodejs  # the manual page, schema and caller-example checks
  libjpeg-turbo-progs exiftran liblcms2-utils imagemagick  # README's image-preparing commands and their fixtures
  "$@"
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
