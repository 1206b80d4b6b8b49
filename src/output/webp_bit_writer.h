#pragma once
// The bit order of a lossless WebP stream: values are packed from the least
// significant bit of each byte upwards, a value's low bit first. Prefix codes
// are stored bit-reversed so that their first bit comes out first.

#include <cstdint>

struct BitWriter {
  std::uint8_t* out = nullptr;  // where the next four complete bytes go
  std::uint64_t pending = 0;    // bits not yet stored, oldest in bit 0
  unsigned count = 0;           // how many bits `pending` holds; below 32 between calls
};

// Appends the low `n` bits of `bits` (n at most 32, higher bits zero).
inline void put_bits(BitWriter& w, std::uint32_t bits, unsigned n) {
  w.pending |= static_cast<std::uint64_t>(bits) << w.count;
  w.count += n;
  if (w.count >= 32) {
    const auto word = static_cast<std::uint32_t>(w.pending);
    w.out[0] = static_cast<std::uint8_t>(word);
    w.out[1] = static_cast<std::uint8_t>(word >> 8);
    w.out[2] = static_cast<std::uint8_t>(word >> 16);
    w.out[3] = static_cast<std::uint8_t>(word >> 24);
    w.out += 4;
    w.pending >>= 32;
    w.count -= 32;
  }
}

// Stores the last partial bytes, zero bits filling the final one.
inline void finish_bits(BitWriter& w) {
  while (w.count > 0) {
    *w.out++ = static_cast<std::uint8_t>(w.pending);
    w.pending >>= 8;
    w.count = w.count > 8 ? w.count - 8 : 0;
  }
}

// Bits written so far, counted from `start`.
inline std::uint64_t bits_written(const BitWriter& w, const std::uint8_t* start) {
  return static_cast<std::uint64_t>(w.out - start) * 8 + w.count;
}
