// TEMPORARY: stand-ins for the PNG and WebP encoders, which are written
// elsewhere; this file goes away when they arrive.
#include "output/encode_png.h"
#include "output/encode_webp.h"

std::optional<std::string> encode_png(const RgbaRaster&, ByteSink&) { return "PNG encoder pending"; }

std::optional<std::string> webp_size_error(std::uint32_t width, std::uint32_t height) {
  // The VP8L header stores each dimension minus one in 14 bits.
  if (width >= 1 && width <= 16384 && height >= 1 && height <= 16384) return std::nullopt;
  return std::string("Format error encoding WebP:\nInvalid dimensions");
}

std::optional<std::string> encode_webp_lossless(const RgbaRaster&, ByteSink&) { return "WebP encoder pending"; }
