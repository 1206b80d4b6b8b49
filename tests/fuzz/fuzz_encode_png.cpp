// encode_png, then the loader: every pixel, alpha included, comes back
// exactly. Each instruction-set path of the writer must write the same
// bytes as the plain one, and the libdeflate yardstick must round-trip too.
//
// Input: width and height (one byte each, 1..200), then the pixels as a
// program (fuzz_input.h).

#include <algorithm>
#include <variant>

#include "fuzz_input.h"
#include "output/byte_sink.h"
#include "output/encode_png.h"
#include "pipeline/decode/load.h"
#include "support/png_yardstick.h"

namespace {

std::vector<std::uint8_t> encoded(const RgbaRaster& canvas, PngDeflater deflater, CpuLevel path) {
  auto sink = std::make_unique<ByteSink>();
  FUZZ_CHECK(encode_png_by(canvas, *sink, deflater, path).ok());
  FUZZ_CHECK(sink_flush(*sink));
  return std::move(sink->memory);
}

void check_round_trip(const RgbaRaster& canvas, const std::vector<std::uint8_t>& file) {
  const std::string& path = fuzz::scratch_path("png");
  fuzz::write_scratch(path, file.data(), file.size());
  auto loaded = load_rgba(path);
  if (!loaded.ok()) {
    std::fprintf(stderr, "load failed: %s\n", loaded.failure().detail.c_str());
    std::abort();
  }
  const RgbaRaster& back = loaded.value();
  FUZZ_CHECK(back.width == canvas.width && back.height == canvas.height);
  FUZZ_CHECK(std::equal(back.pixels.begin(), back.pixels.end(), canvas.pixels.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteReader in{data, size};
  std::uint32_t width = in.side(200), height = in.side(200);
  RgbaRaster canvas = fuzz::program_raster(in, width, height);

  auto sink = std::make_unique<ByteSink>();
  FUZZ_CHECK(encode_png(canvas, *sink).ok());
  FUZZ_CHECK(sink_flush(*sink));
  check_round_trip(canvas, sink->memory);

  const std::vector<std::uint8_t> plain = encoded(canvas, PngDeflater::DeflateCoder, CpuLevel::Scalar);
  for (CpuLevel path : {CpuLevel::Sse2, CpuLevel::Avx2})
    if (cpu_level_available(path, CpuExtra::Bmi2)) FUZZ_CHECK(encoded(canvas, PngDeflater::DeflateCoder, path) == plain);
  check_round_trip(canvas, encoded(canvas, PngDeflater::Libdeflate, CpuLevel::Scalar));
  return 0;
}
