// load_rgba on x.webp. Beyond the common properties, a file that loads gives
// the same pixels as libwebp's one-call RGBA decode.

#include <webp/decode.h>

#include <algorithm>

#include "fuzz_load.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto loaded = fuzz::check_load("webp", "WebP", data, size);
  if (const auto* raster = std::get_if<RgbaRaster>(&loaded)) {
    int width = 0, height = 0;
    std::uint8_t* reference = WebPDecodeRGBA(data, size, &width, &height);
    FUZZ_CHECK(reference != nullptr);
    FUZZ_CHECK(static_cast<std::uint32_t>(width) == raster->width && static_cast<std::uint32_t>(height) == raster->height);
    FUZZ_CHECK(std::equal(raster->pixels.begin(), raster->pixels.end(), reference));
    WebPFree(reference);
  }
  return 0;
}
