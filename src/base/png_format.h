#pragma once
// The parts of the PNG format that both the loader and the writer spell.

#include <cstdint>
#include <cstdlib>

// The eight bytes every PNG file begins with.
inline constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Colour types.
inline constexpr std::uint8_t PNG_GREY = 0;
inline constexpr std::uint8_t PNG_RGB = 2;
inline constexpr std::uint8_t PNG_PALETTE = 3;
inline constexpr std::uint8_t PNG_GREY_ALPHA = 4;
inline constexpr std::uint8_t PNG_RGBA = 6;

// Row filter types, the byte before each scanline's data. For byte x of a
// row, a is the byte one pixel to the left (0 in the first pixel), b the byte
// above it and c the byte above a (0 in the first row and pixel); the filtered
// byte is x minus, modulo 256: 0 for None, a for Sub, b for Up,
// floor((a + b) / 2) for Average, png_paeth_predictor(a, b, c) for Paeth.
inline constexpr std::uint8_t PNG_FILTER_NONE = 0;
inline constexpr std::uint8_t PNG_FILTER_SUB = 1;
inline constexpr std::uint8_t PNG_FILTER_UP = 2;
inline constexpr std::uint8_t PNG_FILTER_AVERAGE = 3;
inline constexpr std::uint8_t PNG_FILTER_PAETH = 4;  // the last type; a larger filter byte is invalid

// The one of a, b, c nearest to a + b - c; ties go to a, then b.
inline std::uint8_t png_paeth_predictor(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Adam7 interlacing: the first column of each of the seven passes and the
// step between its columns, and the same for its rows.
inline constexpr std::uint32_t ADAM7_X_START[7] = {0, 4, 0, 2, 0, 1, 0};
inline constexpr std::uint32_t ADAM7_X_STEP[7] = {8, 8, 4, 4, 2, 2, 1};
inline constexpr std::uint32_t ADAM7_Y_START[7] = {0, 0, 4, 0, 2, 0, 1};
inline constexpr std::uint32_t ADAM7_Y_STEP[7] = {8, 8, 8, 4, 4, 2, 2};
