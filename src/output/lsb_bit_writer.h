#pragma once
// The bit order of deflate (the PNG writer) and of a lossless WebP stream:
// values are packed from the least significant bit of each byte upwards, a
// value's low bit first. Prefix codes are stored bit-reversed so that their
// first bit comes out first (canonical_codes in huffman_code.h makes them so).

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/function_attributes.h"

struct LsbBitWriter {
  std::uint8_t* out = nullptr;  // where the next byte goes
  std::uint64_t pending = 0;    // bits not yet complete bytes, oldest in bit 0
  unsigned count = 0;           // how many bits `pending` holds; below 8 between calls
};

// At most this many bits per put_bits: with up to 7 bits pending, they still fit
// the 64-bit store.
inline constexpr unsigned MAX_PUT_BITS = 56;

// Moves the complete bytes of `pending` out, leaving at most 7 bits in it.
// Stores eight bytes every time, without a branch, and moves on by the
// complete ones; the buffer needs 8 bytes of room past the last byte of the
// stream. For coding loops that add several codes to `pending` (up to 64 bits
// in all) before one flush.
VELVANE_FORCE_INLINE void flush_bits(LsbBitWriter& w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(w.out, &w.pending, 8);
  } else {
    for (unsigned i = 0; i < 8; ++i) w.out[i] = static_cast<std::uint8_t>(w.pending >> (8 * i));
  }
  w.out += w.count >> 3;
  w.pending >>= w.count & ~7u;
  w.count &= 7;
}

// Appends the low `n` bits of `bits` (n at most MAX_PUT_BITS, higher bits
// zero).
inline void put_bits(LsbBitWriter& w, std::uint64_t bits, unsigned n) {
  w.pending |= bits << w.count;
  w.count += n;
  flush_bits(w);
}

// Appends up to 64 bits.
inline void put_wide_bits(LsbBitWriter& w, std::uint64_t bits, unsigned n) {
  if (n > 32) {
    put_bits(w, bits & 0xffffffffu, 32);
    bits >>= 32;
    n -= 32;
  }
  put_bits(w, bits, n);
}

// Fills the last partial byte with zero bits, so that every bit written is
// in a complete byte.
inline void pad_to_byte(LsbBitWriter& w) {
  if (w.count > 0) put_bits(w, 0, 8 - w.count);
}

// Bits written so far, counted from `start`.
inline std::uint64_t bits_written(const LsbBitWriter& w, const std::uint8_t* start) {
  return static_cast<std::uint64_t>(w.out - start) * 8 + w.count;
}
