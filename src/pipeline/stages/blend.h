#pragma once
// One colour channel of a partly covered canvas pixel.

#include <cmath>
#include <cstdint>

// The blend as defined, in double precision: with a = alpha / 255,
// round(base x (1 - a) + person x a), halves away from zero, clamped to
// 0..255. This is the reference that blend_channel must equal.
inline std::uint8_t blend_channel_double(std::uint8_t base, std::uint8_t person, std::uint8_t alpha) {
  double a = alpha / 255.0;
  double sum = static_cast<double>(base) * (1.0 - a) + static_cast<double>(person) * a;
  double rounded = std::round(sum);
  if (rounded < 0.0) rounded = 0.0;
  if (rounded > 255.0) rounded = 255.0;
  return static_cast<std::uint8_t>(rounded);
}

// The same in integers: the nearest integer to
// n / 255 with n = base x (255 - alpha) + person x alpha. n / 255 never lies
// exactly halfway between two integers (255 is odd), so (n + 127) / 255 is that
// nearest integer, and n <= 255 x 255 keeps it within 0..255. Equal to
// blend_channel_double for all 256^3 inputs (checked exhaustively by a test).
inline std::uint8_t blend_channel(std::uint8_t base, std::uint8_t person, std::uint8_t alpha) {
  unsigned n = unsigned{base} * (255u - alpha) + unsigned{person} * alpha;
  return static_cast<std::uint8_t>((n + 127u) / 255u);
}
