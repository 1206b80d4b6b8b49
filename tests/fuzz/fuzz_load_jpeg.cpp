// load_rgba on x.jpg: the common properties of fuzz_load.h. Every decoded
// JPEG is opaque. A file the streamed run's row reader takes gives, band by
// band, exactly the loader's pixels, or fails where the loader fails, with
// the same detail.

#include <algorithm>
#include <vector>

#include "fuzz_load.h"
#include "pipeline/decode/decode_jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto loaded = fuzz::check_load("jpg", "Jpeg", data, size);
  if (loaded.ok()) {
    const RgbaRaster* raster = &loaded.value();
    for (std::size_t i = 3; i < raster->pixels.size(); i += 4) FUZZ_CHECK(raster->pixels[i] == 255);
  }

  InputFile file = fuzz::open_scratch("jpg");
  JpegRows rows = open_jpeg_rows(file);
  if (!rows) return 0;
  const std::uint32_t width = jpeg_rows_width(*rows), height = jpeg_rows_height(*rows);
  std::vector<std::uint8_t> band(std::size_t{4} * width * fuzz::FUZZ_BAND_ROWS);
  for (std::uint32_t y = 0; y < height; y += fuzz::FUZZ_BAND_ROWS) {
    const std::uint32_t count = std::min(fuzz::FUZZ_BAND_ROWS, height - y);
    Result<void> read = read_jpeg_rows(*rows, band.data(), count);
    if (!read.ok()) {
      FUZZ_CHECK(!loaded.ok() && read.failure().detail == loaded.failure().detail);
      return 0;
    }
    // A band can read well where the file fails further on.
    if (!loaded.ok()) continue;
    FUZZ_CHECK(loaded.value().width == width && loaded.value().height == height);
    const std::uint8_t* expected = loaded.value().pixels.data() + std::size_t{4} * width * y;
    FUZZ_CHECK(std::equal(band.begin(), band.begin() + std::size_t{4} * width * count, expected));
  }
  FUZZ_CHECK(loaded.ok());
  return 0;
}
