// load_rgba on x.png. Beyond the common properties, a file that loads is
// decoded again by libspng in one call to 16-bit RGBA and narrowed with
// (v + 128) / 257: the row-wise paths of the loader (16-bit, interlaced,
// palettes, tRNS) must give the same pixels.

#include <spng.h>

#include <memory>
#include <vector>

#include "fuzz_load.h"

namespace {

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// libspng's own decode as RGBA8 values, or empty when it refuses the file.
std::vector<std::uint8_t> reference_decode(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(0));
  spng_ctx* c = ctx.get();
  spng_set_png_buffer(c, data, size);
  spng_set_chunk_limits(c, 1u << 26, 1u << 26);
  spng_ihdr header{};
  if (spng_get_ihdr(c, &header) != 0) return {};
  spng_trns trns{};
  int flags = spng_get_trns(c, &trns) == 0 ? SPNG_DECODE_TRNS : 0;
  std::size_t bytes = 0;
  if (spng_decoded_image_size(c, SPNG_FMT_RGBA16, &bytes) != 0) return {};
  std::vector<std::uint16_t> wide(bytes / 2);
  if (spng_decode_image(c, wide.data(), bytes, SPNG_FMT_RGBA16, flags) != 0) return {};
  std::vector<std::uint8_t> narrow(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) narrow[i] = static_cast<std::uint8_t>((wide[i] + 128u) / 257u);
  return narrow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto loaded = fuzz::check_load("png", "Png", data, size);
  if (const auto* raster = std::get_if<RgbaRaster>(&loaded)) {
    std::vector<std::uint8_t> reference = reference_decode(data, size);
    FUZZ_CHECK(reference.size() == raster->pixels.size());
    FUZZ_CHECK(std::equal(reference.begin(), reference.end(), raster->pixels.begin()));
  }
  return 0;
}
