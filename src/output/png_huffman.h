#pragma once
// Huffman codes as deflate stores them: code lengths limited to a maximum,
// and the canonical codes those lengths give (shorter codes first, equal
// lengths in symbol order).

#include <cstddef>
#include <cstdint>

// The longest code deflate can describe.
inline constexpr unsigned HUFFMAN_MAX_BITS = 15;

// Code lengths for `count` symbols from their frequencies: 0 for a symbol of
// frequency 0, otherwise 1..max_bits, forming a complete code when at least
// two symbols occur (one occurring symbol gets length 1). Needs
// 2 ^ max_bits >= the number of occurring symbols, and max_bits <= 15.
void huffman_lengths(const std::uint32_t* freq, std::size_t count, unsigned max_bits, std::uint8_t* lengths);

// The canonical code of each symbol, bit-reversed so that writing it
// least significant bit first sends its first bit first.
void canonical_codes(const std::uint8_t* lengths, std::size_t count, std::uint16_t* codes);
