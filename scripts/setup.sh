#!/usr/bin/env bash
# Installs the Debian 12 packages velvane needs, when missing, and any further
# packages named as arguments (bench/setup.sh names its own).
#
#   bash scripts/setup.sh [PACKAGE...]          what the program and every test
#                                               need (scripts/test.sh)
#   bash scripts/setup.sh --build [PACKAGE...]  only what building the program
#                                               needs (scripts/demo.sh)
#
# Runs apt-get as root (or through sudo); does nothing when everything is there.
set -euo pipefail

# The program: a compiler, CMake and the libraries it links, as debian/control's
# Build-Depends name them.
BUILD_PACKAGES=(
  g++ make cmake pkg-config
  libjpeg62-turbo-dev   # JPEG decoding and entropy coding
  libspng-dev           # PNG decoding
  libwebp-dev           # WebP decoding
  libdeflate-dev        # checksums for the PNG writer; the tests' reference deflate
  zlib1g-dev            # inflate for PNG loading (with libspng)
)
# The tests, the sanitizer and fuzz builds, the package and its checks.
TEST_PACKAGES=(
  build-essential python3
  libgtest-dev googletest
  webp pngcheck         # reference decoders the tests compare against
  clang libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes for tests/fuzz
  debhelper dpkg-dev libjpeg-dev lintian  # building and checking the Debian package
  devscripts            # hardening-check of the packaged program
  mandoc python3-jsonschema nodejs golang-go  # the manual page, schema and caller-example checks
  libjpeg-turbo-progs exiftran liblcms2-utils imagemagick  # README's image-preparing commands and their fixtures
)

if [ "${1:-}" = --build ]; then
  shift
  PACKAGES=("${BUILD_PACKAGES[@]}" "$@")
else
  PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "$@")
fi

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
