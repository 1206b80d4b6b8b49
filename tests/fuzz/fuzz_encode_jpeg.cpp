// encode_jpeg, then the loader's JPEG decoder: the file must decode, to the
// canvas's size, opaque. JPEG is lossy, so the pixels are only compared
// loosely: a canvas of one colour must come back within a small distance of
// that colour (each 8x8 block then holds only a DC value).
//
// Input: width and height (one byte each, 1..200), then the pixels as a
// program (fuzz_input.h).

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <variant>

#include "fuzz_input.h"
#include "output/byte_sink.h"
#include "output/encode_jpeg.h"
#include "pipeline/decode/decode_jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteReader in{data, size};
  std::uint32_t width = in.side(200), height = in.side(200);
  RgbaRaster canvas = fuzz::program_raster(in, width, height);

  auto sink = std::make_unique<ByteSink>();
  FUZZ_CHECK(encode_jpeg(canvas, *sink).ok());
  FUZZ_CHECK(sink_flush(*sink));

  // The loader reads files: the bytes go into a memory file first.
  InputFile file;
  file.fd = memfd_create("fuzz-jpeg", MFD_CLOEXEC);
  file.regular = true;
  file.size = sink->memory.size();
  FUZZ_CHECK(file.fd >= 0);
  FUZZ_CHECK(write(file.fd, sink->memory.data(), sink->memory.size()) == static_cast<ssize_t>(sink->memory.size()));
  FUZZ_CHECK(lseek(file.fd, 0, SEEK_SET) == 0);
  auto decoded = decode_jpeg_file(file);
  if (!decoded.ok()) {
    std::fprintf(stderr, "decode failed: %s\n", decoded.failure().detail.c_str());
    std::abort();
  }
  const RgbaRaster& back = decoded.value();
  FUZZ_CHECK(back.width == width && back.height == height);
  bool uniform = true;
  for (std::size_t i = 4; i < canvas.pixels.size() && uniform; i += 4)
    uniform = std::equal(canvas.pixels.begin() + i, canvas.pixels.begin() + i + 3, canvas.pixels.begin());
  for (std::size_t i = 0; i < back.pixels.size(); i += 4) {
    FUZZ_CHECK(back.pixels[i + 3] == 255);
    if (uniform)
      for (int c = 0; c < 3; ++c) FUZZ_CHECK(std::abs(back.pixels[i + c] - canvas.pixels[c]) <= 3);
  }
  return 0;
}
