#pragma once
// The inner loops of the Lanczos-3 resampler, in three interchangeable forms:
// the plain loops (the reference), SSE2 (every x86-64 has it) and AVX2
// (chosen at run time when the processor has it). Every form performs exactly
// the same single-precision products and sums in the same order for every
// output value, so all three produce identical bytes; only the number of
// values handled per instruction differs.
//
// The resampler works one output row at a time: the vertical pass turns the
// window of source rows into one intermediate row of 4 floats per source
// pixel (R, G, B, A, neither clamped nor rounded), and the horizontal pass
// turns that row into one output row. An ordinary fit does so over the whole
// width; a very wide one over runs of output columns, each with the source
// columns its windows reach, so that the intermediate and the weights stay
// within a fixed budget whatever the shape. An output row whose vertical
// window and weights equal the previous row's is copied, not computed.

#include <cstddef>
#include <cstdint>

#include "pipeline/stages/resample_window.h"


// Vertical pass for one output row, or a run of its columns: out[e] = sum over
// k < count of float(rows[k * row_stride + e]) * weights[k], for every
// e < row_bytes, products and sums rounded to single precision, k increasing.
// The sums start from 0, or, with continue_sums, from the values already in
// out, so that a window taken in consecutive pieces adds exactly the same
// products in the same order as the whole window at once. rows points at the
// first source row of the window (or piece) at the first column wanted;
// row_stride is the distance between source rows.
void vertical_row_plain(const std::uint8_t* rows, std::size_t row_stride, std::size_t row_bytes, std::uint32_t count,
                         const float* weights, float* out, bool continue_sums);
void vertical_row_sse2(const std::uint8_t* rows, std::size_t row_stride, std::size_t row_bytes, std::uint32_t count,
                       const float* weights, float* out, bool continue_sums);
void vertical_row_avx2(const std::uint8_t* rows, std::size_t row_stride, std::size_t row_bytes, std::uint32_t count,
                       const float* weights, float* out, bool continue_sums);

// Horizontal pass for one output row: for each output column i and channel c,
// the sum over the window of row[4 * j + c] * weight, in the same way, then
// clamped to 0..255 and rounded half away from zero into out[4 * i + c].
void horizontal_row_plain(const float* row, const WeightWindow* windows, const float* weights,
                           std::uint32_t target_width, std::uint8_t* out);
void horizontal_row_sse2(const float* row, const WeightWindow* windows, const float* weights,
                         std::uint32_t target_width, std::uint8_t* out);
void horizontal_row_avx2(const float* row, const WeightWindow* windows, const float* weights,
                         std::uint32_t target_width, std::uint8_t* out);
