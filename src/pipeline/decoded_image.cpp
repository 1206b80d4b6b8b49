/*
 * Turns decoded samples of four layouts and two depths into 8-bit RGBA. The size helpers give the
 * bytes a pixel takes and test an image's size against the memory limit. The whole-image
 * conversion makes the raster, then hands its pixels to the run conversion, which picks a plain
 * copy or a per-layout loop by depth and layout. No sample buffer's length is checked here, so
 * callers must supply enough samples.
 */
#include "pipeline/decoded_image.h"

#include <cstring>

#include "pipeline/load.h"

std::size_t channel_count(SampleLayout layout) {
  switch (layout) {
    case SampleLayout::Grey: return 1;
    case SampleLayout::GreyAlpha: return 2;
    case SampleLayout::Rgb: return 3;
    case SampleLayout::Rgba: return 4;
  }
  return 4;
}

std::size_t bytes_per_pixel(SampleFormat format) { return channel_count(format.layout) * (format.depth / 8); }

bool fits_memory_limit(std::uint32_t width, std::uint32_t height, SampleFormat format) {
  std::uint64_t pixels = std::uint64_t{width} * height;  // < 2^64, no overflow
  // Dividing the limit avoids a product that could overflow; rounding down loses nothing, as
  // pixels are whole: with a limit of 100 bytes and 3 per pixel, 33 pixels fit and 34 do not.
  return pixels <= DECODE_MEMORY_LIMIT / bytes_per_pixel(format);
}

namespace {

template <class Sample, std::uint8_t (*To8)(Sample)>
void convert(SampleLayout layout, const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
  auto sample = [&](std::size_t i) {
    Sample v;
    // The index counts samples, not bytes; memcpy is needed because a byte pointer need not be
    // aligned for 16-bit reads.
    std::memcpy(&v, in + i * sizeof(Sample), sizeof(Sample));
    return To8(v);
  };
  switch (layout) {
    case SampleLayout::Grey:
      for (std::size_t p = 0; p < pixels; ++p) {
        std::uint8_t l = sample(p);
        out[4 * p] = l, out[4 * p + 1] = l, out[4 * p + 2] = l, out[4 * p + 3] = 255;
      }
      break;
    case SampleLayout::GreyAlpha:
      for (std::size_t p = 0; p < pixels; ++p) {
        std::uint8_t l = sample(2 * p);
        // Pixel 1 reads samples 2 and 3 and writes bytes 4 to 7.
        out[4 * p] = l, out[4 * p + 1] = l, out[4 * p + 2] = l, out[4 * p + 3] = sample(2 * p + 1);
      }
      break;
    case SampleLayout::Rgb:
      for (std::size_t p = 0; p < pixels; ++p) {
        out[4 * p] = sample(3 * p), out[4 * p + 1] = sample(3 * p + 1), out[4 * p + 2] = sample(3 * p + 2);
        out[4 * p + 3] = 255;
      }
      break;
    case SampleLayout::Rgba:
      for (std::size_t i = 0; i < 4 * pixels; ++i) out[i] = sample(i);
      break;
  }
}

std::uint8_t same_8(std::uint8_t v) { return v; }

}  // namespace

void to_rgba_pixels(SampleFormat format, const std::uint8_t* samples, std::uint8_t* rgba, std::size_t pixels) {
  if (format.depth == 16) {
    convert<std::uint16_t, sample_16_to_8>(format.layout, samples, rgba, pixels);
  } else if (format.layout == SampleLayout::Rgba) {
    std::memcpy(rgba, samples, 4 * pixels);  // already the raster's layout
  } else {
    convert<std::uint8_t, same_8>(format.layout, samples, rgba, pixels);
  }
}

RgbaRaster to_rgba(const DecodedImage& image) {
  RgbaRaster raster = make_raster(image.width, image.height);
  make_present(raster.pixels.data(), 0, raster.pixels.size());
  // Widening before multiplying keeps 65536 x 65536 from wrapping to 0 in 32 bits.
  to_rgba_pixels(image.format, image.samples.data(), raster.pixels.data(),
                 std::size_t{image.width} * image.height);
  return raster;
}
