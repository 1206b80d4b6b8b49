// The floor of the benchmark: decodes the base JPEG to RGBA with
// libjpeg-turbo and exits. No compose can take less than this.
//
// Usage: decode_only BASE.jpg

#include <cstdio>

#include "jpeg_rgba.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: decode_only BASE.jpg\n");
    return 2;
  }
  JpegRgba image = decode_jpeg_rgba(argv[1]);
  return image.width == 0 ? 1 : 0;
}
