// encode_webp_lossless, then the loader's WebP decoder: every pixel, alpha
// included, comes back exactly, and each instruction-set level of the writer
// writes the same bytes as the plain one. Sizes up to 1100 x 40, so that
// images span more than one 512-pixel predictor block; pixels from
// fuzz::program_raster.

#include <algorithm>
#include <variant>

#include "fuzz_input.h"
#include "output/byte_sink.h"
#include "output/encode_webp.h"
#include "pipeline/decode/decode_webp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteReader in{data, size};
  std::uint32_t width = in.side(1100), height = in.side(40);
  RgbaRaster canvas = fuzz::program_raster(in, width, height);

  auto sink = std::make_unique<ByteSink>();
  FUZZ_CHECK(encode_webp_lossless(canvas, *sink).ok());
  FUZZ_CHECK(sink_flush(*sink));

  auto decoded = decode_webp(sink->memory.data(), sink->memory.size());
  FUZZ_CHECK(decoded.ok());
  const RgbaRaster& back = decoded.value();
  FUZZ_CHECK(back.width == width && back.height == height);
  FUZZ_CHECK(std::equal(back.pixels.begin(), back.pixels.end(), canvas.pixels.begin()));

  for (CpuLevel path : {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2}) {
    if (!cpu_level_available(path, CpuExtra::Bmi2)) continue;
    auto level = std::make_unique<ByteSink>();
    FUZZ_CHECK(encode_webp_lossless_using(canvas, *level, path).ok());
    FUZZ_CHECK(sink_flush(*level));
    FUZZ_CHECK(level->memory == sink->memory);
  }
  return 0;
}
