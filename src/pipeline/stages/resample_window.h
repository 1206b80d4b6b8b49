#pragma once
// What the resampler's loops share: the window of source indices of one
// output position, and how an accumulated value becomes an output byte.

#include <cmath>
#include <cstddef>
#include <cstdint>

// The source indices first .. first + count - 1 of one output position along
// one axis; their normalised weights lie at weights[weight_start ...] of the
// axis's weight list, in increasing source index order.
struct WeightWindow {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::size_t weight_start = 0;
};

// One accumulated value as the output byte: clamped to 0..255, then rounded
// to the nearest integer with halves away from zero.
inline std::uint8_t clamp_round_to_byte(float v) {
  if (v < 0.0f) v = 0.0f;
  if (v > 255.0f) v = 255.0f;
  return static_cast<std::uint8_t>(std::round(v));
}
