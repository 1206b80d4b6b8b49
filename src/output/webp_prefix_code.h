#pragma once
// Prefix codes of a lossless WebP stream: the code of each alphabet (lengths
// by package-merge and their canonical codes, from huffman_code.h) and the two
// header forms that carry the lengths to the decoder.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "output/huffman_code.h"
#include "output/lsb_bit_writer.h"

// Decoders build their tables for codes of at most 15 bits.
inline constexpr unsigned WEBP_MAX_CODE_LENGTH = HUFFMAN_MAX_BITS;

struct PrefixCode {
  // Per symbol, the length the header states (0: symbol unused).
  std::vector<std::uint8_t> lengths;
  // Per symbol, what the data carries: the bit-reversed code in the low 16
  // bits, its bit count above them. A code of one symbol costs no bits at all.
  std::vector<std::uint32_t> entries;
};

inline std::uint32_t entry_bits(std::uint32_t entry) { return entry >> 16; }
inline std::uint32_t entry_code(std::uint32_t entry) { return entry & 0xffff; }

// The code for one alphabet of the image data, from how often each symbol occurs.
PrefixCode build_prefix_code(const std::uint32_t* counts, std::size_t alphabet_size);

// Writes the code's lengths in the simple form (one or two symbols below 256,
// or none) or the normal form (lengths run-length coded with a code of their own).
void write_prefix_code(LsbBitWriter& w, const PrefixCode& code);
