#pragma once
// Huffman codes as deflate (the PNG writer), lossless WebP and JPEG store
// them: code lengths from symbol frequencies, limited to a maximum; the
// canonical codes those lengths give (shorter codes first, equal lengths in
// symbol order); and the run-length coding of a list of code lengths that
// deflate and WebP share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// The longest code deflate and WebP can describe.
inline constexpr unsigned HUFFMAN_MAX_BITS = 15;
// The longest code JPEG can describe.
inline constexpr unsigned CANONICAL_MAX_BITS = 16;

// How the lengths are held to max_bits. The two give different lengths for
// some frequencies; each writer keeps the one its files were made with.
enum class LengthLimiter {
  // A Huffman tree, its too-deep leaves moved up to max_bits, the code made
  // complete again by splitting shorter leaves (the PNG writer).
  TreeThenTrim,
  // Package-merge: the optimal lengths within the limit (the WebP writer).
  PackageMerge,
};

// Code lengths for `count` symbols from their frequencies: 0 for a symbol of
// frequency 0, otherwise 1..max_bits, forming a complete code when at least
// two symbols occur (one occurring symbol gets length 1). Needs
// 2 ^ max_bits >= the number of occurring symbols, and max_bits <= 15.
void huffman_lengths(const std::uint32_t* freq, std::size_t count, unsigned max_bits, LengthLimiter limiter,
                     std::uint8_t* lengths);

// The first canonical code of each length 1..CANONICAL_MAX_BITS, from the
// number of codes of each length (per_length[0] is ignored): codes of one
// length are consecutive from there, the next length continues from the
// doubled code after them.
std::array<std::uint32_t, CANONICAL_MAX_BITS + 1> first_canonical_codes(const std::uint32_t* per_length);

// The low `length` bits of `code` in the opposite order.
std::uint32_t reverse_bits(std::uint32_t code, unsigned length);

// The canonical code of each symbol (lengths of at most HUFFMAN_MAX_BITS),
// bit-reversed so that writing it least significant bit first sends its first
// bit first; 0 for an unused symbol.
void canonical_codes(const std::uint8_t* lengths, std::size_t count, std::uint16_t* codes);

// The code-length alphabet of deflate and WebP: 0..15 are lengths, 16
// repeats the previous length 3..6 times (2 extra bits), 17 repeats a zero
// 3..10 times (3 extra bits), 18 repeats a zero 11..138 times (7 extra bits).
inline constexpr std::size_t CODE_LENGTH_ALPHABET = 19;
inline constexpr std::uint8_t REPEAT_PREVIOUS = 16;
inline constexpr std::uint8_t REPEAT_ZERO_SHORT = 17;
inline constexpr std::uint8_t REPEAT_ZERO_LONG = 18;

struct LengthToken {
  std::uint8_t symbol;  // of the code-length alphabet
  std::uint8_t extra;   // value of its extra bits
};

// The number of extra bits after a code-length symbol.
inline unsigned length_token_extra_bits(std::uint8_t symbol) {
  return symbol == REPEAT_PREVIOUS ? 2 : symbol == REPEAT_ZERO_SHORT ? 3 : symbol == REPEAT_ZERO_LONG ? 7 : 0;
}

// Run-length codes `count` lengths: runs of zeros with 17 and 18, runs of an
// equal non-zero length as the length itself followed by 16s.
std::vector<LengthToken> run_length_code(const std::uint8_t* lengths, std::size_t count);
