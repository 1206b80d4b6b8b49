#pragma once
// PNG row filters for 8-bit RGBA (4 bytes per pixel) and the per-row choice.
//
// For byte i of a row, x is the byte itself, a the byte one pixel to the left
// (0 in the first pixel), b the byte in the row above and c the byte above a
// (0 in the first pixel); the row above the first row is all zero. Filtered
// byte, modulo 256:
//   Sub (type 1)      x - a
//   Up (type 2)       x - b
//   Average (type 3)  x - floor((a + b) / 2)
//   Paeth (type 4)    x - the one of a, b, c nearest to a + b - c
//                     (ties: a before b before c)
// Choice: Up, Sub, Average and Paeth are tried in that order; the cost of a
// filtered row is the sum of |byte read as a signed 8-bit number|. The cheapest
// wins, a later filter winning a tie, and a filter costing 0 is taken at once
// without trying the ones after it. Type 0 (None) is never chosen.

#include <cstddef>
#include <cstdint>

#include "base/cpu_level.h"
#include "base/png_format.h"


// The longest span or row costed at once: the vector loops add up each
// filter's costs (at most 128 a byte) in 32 bits.
inline constexpr std::size_t PNG_FILTER_MAX_SPAN = std::size_t{1} << 24;

// Filters `row` (row_bytes bytes, a multiple of 4, at most PNG_FILTER_MAX_SPAN:
// wider rows are costed span by span) against `above` and returns the chosen
// filter type; the chosen filtered bytes are written to out[0, row_bytes).
// The costs are taken with the bytes of filter `guess` (1..4) stored to `out`
// on the way: when the guess is chosen (as the filter of the row before
// mostly is) the row is not filtered again.
std::uint8_t choose_png_filter_into(CpuLevel path, const std::uint8_t* row, const std::uint8_t* above,
                                    std::size_t row_bytes, std::uint8_t guess, std::uint8_t* out);

// Adds the cost of each filter over n bytes of a row from `row` on (against
// `above`, the same bytes of the row above) to sums[type - 1], without
// storing the filtered bytes. With row_start the span begins its row;
// otherwise the 4 bytes before `row` and before `above` are readable and are
// the pixel to the left. A row costed span by span gives the costs of the
// whole row at once. n is at most PNG_FILTER_MAX_SPAN.
void png_filter_costs(CpuLevel path, const std::uint8_t* row, const std::uint8_t* above, std::size_t n,
                      bool row_start, std::uint64_t sums[4]);

// Filters the same n bytes with filter `type` into out[0, n): span by span,
// the bytes of the whole row filtered at once.
void png_filter_apply(CpuLevel path, std::uint8_t type, const std::uint8_t* row, const std::uint8_t* above,
                      std::size_t n, bool row_start, std::uint8_t* out);

// The choice rule applied to the costs of all four filters of a row.
std::uint8_t pick_png_filter(const std::uint64_t sums[4]);

// The plain definition above, one filter after the other: the reference the
// vector paths are tested against.
std::uint8_t choose_png_filter_plain(const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes,
                                      std::uint8_t* const candidates[4]);
