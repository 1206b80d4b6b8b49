// load_rgba on x.jpg: the common properties of fuzz_load.h. Every decoded
// JPEG is opaque.

#include "fuzz_load.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto loaded = fuzz::check_load("jpg", "Jpeg", data, size);
  if (loaded.ok()) {
    const RgbaRaster* raster = &loaded.value();
    for (std::size_t i = 3; i < raster->pixels.size(); i += 4) FUZZ_CHECK(raster->pixels[i] == 255);
  }
  return 0;
}
