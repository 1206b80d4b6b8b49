// Weak stand-ins for encoders that velvane_core may not define: the stage
// programs link velvane_core whole, so a definition in the library always
// replaces these, and a missing one makes its benchmark report itself as
// skipped instead of breaking the link.

#include "output/encode_jpeg.h"
#include "output/encode_png.h"
#include "output/encode_webp.h"

__attribute__((weak)) std::optional<std::string> encode_png(const RgbaRaster&, ByteSink&) {
  return std::string("encode_png is not in velvane_core");
}

__attribute__((weak)) std::optional<std::string> encode_jpeg(const RgbaRaster&, ByteSink&) {
  return std::string("encode_jpeg is not in velvane_core");
}

__attribute__((weak)) std::optional<std::string> encode_webp_lossless(const RgbaRaster&, ByteSink&) {
  return std::string("encode_webp_lossless is not in velvane_core");
}
