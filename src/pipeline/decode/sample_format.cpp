/*
 * Multiplies channels by bytes per sample to get a pixel's size, then checks image dimensions
 * against the memory limit with it.
 */
#include "pipeline/decode/sample_format.h"

#include "pipeline/decode/decode_limit.h"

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
  // Multiplying by the pixel size could wrap; dividing cannot, and rounding down stays exact: at 3
  // bytes per pixel, a limit of 10 admits 3 pixels, not 4.
  return pixels <= DECODE_MEMORY_LIMIT / bytes_per_pixel(format);
}
