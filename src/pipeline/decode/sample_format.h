#pragma once
// The layout a file decodes to before it becomes the RGBA raster: samples
// of grey (or red, green, blue), then alpha, at 8 or 16 bits each. The
// decoders size their work by it against the memory limit.

#include <cstddef>
#include <cstdint>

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

// 16-bit to 8-bit: the 8-bit value nearest to v * 255 / 65535.
inline std::uint8_t sample_16_to_8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128u) / 257u); }
