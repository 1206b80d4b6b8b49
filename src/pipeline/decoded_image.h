#pragma once
// What a decoder yields before it becomes RGBA: samples in one of four
// layouts at 8 or 16 bits, row-major and interleaved, and the conversion of
// such samples to the 8-bit RGBA raster.
//
// Sample data: each pixel is `channels(layout)` samples in the order grey
// (or red, green, blue), then alpha; 8-bit samples take one byte, 16-bit
// samples two bytes in host byte order.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pipeline/rgba_raster.h"

enum class SampleLayout { Grey, GreyAlpha, Rgb, Rgba };

struct SampleFormat {
  SampleLayout layout = SampleLayout::Rgba;
  unsigned depth = 8;  // bits per sample: 8 or 16
};

std::size_t channel_count(SampleLayout layout);
std::size_t bytes_per_pixel(SampleFormat format);

// Whether width * height * bytes_per_pixel(format) stays within
// DECODE_MEMORY_LIMIT (exactly the limit fits). No overflow for any sizes.
bool fits_memory_limit(std::uint32_t width, std::uint32_t height, SampleFormat format);

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SampleFormat format;
  std::vector<std::uint8_t> samples;  // width * height * bytes_per_pixel(format)
};

// 16-bit to 8-bit: the 8-bit value nearest to v * 255 / 65535.
inline std::uint8_t sample_16_to_8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128u) / 257u); }

// Converts `pixels` pixels of samples in `format` to RGBA: grey repeats into
// red, green and blue, a missing alpha is 255, 16-bit samples go through
// sample_16_to_8. `rgba` may not overlap `samples`.
void to_rgba_pixels(SampleFormat format, const std::uint8_t* samples, std::uint8_t* rgba, std::size_t pixels);

// The whole image as an RGBA raster of the same size, pixel for pixel.
RgbaRaster to_rgba(const DecodedImage& image);
