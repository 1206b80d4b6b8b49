#pragma once
// The residuals this encoder's two transforms leave, one row at a time.
//
// A residual is the pixel minus its prediction channel by channel (mod 256),
// with green then subtracted from red and blue (mod 256). Subtracting green
// from the difference equals taking the difference of the green-subtracted
// pixels, so both transforms happen in one step. Residuals are packed as
// R | G << 8 | B << 16 | A << 24.

#include <cstddef>
#include <cstdint>

// out[i] = residual of pixel i of `row` against pixel i of `predicted`
// (both RGBA bytes). Uses SSE2 where the target has it (every x86-64).
void webp_residual_row(const std::uint8_t* row, const std::uint8_t* predicted, std::size_t count, std::uint32_t* out);

// The same, one channel at a time: the reference the vector loop must match.
void webp_residual_row_plain(const std::uint8_t* row, const std::uint8_t* predicted, std::size_t count,
                             std::uint32_t* out);

#if defined(__x86_64__)
// The same, eight pixels at a time: only for processors with AVX2
// (pipeline/cpu_level.h).
void webp_residual_row_avx2(const std::uint8_t* row, const std::uint8_t* predicted, std::size_t count,
                            std::uint32_t* out);
#endif
