#pragma once
// The pieces of the JPEG writer below encode_jpeg, for tests and benchmarks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "output/byte_sink.h"
#include "pipeline/rgba_raster.h"

// libjpeg refuses images wider or taller than this (its JPEG_MAX_DIMENSION,
// kept below 64 Ki against overflow); larger ones, up to the 65535 the format
// allows, go through the portable scan coder.
inline constexpr std::uint32_t LIBJPEG_MAX_DIMENSION = 65500;

// Y, Cb and Cr of `count` RGBA pixels into three planes, alpha ignored:
//   Y  = (19595 R + 38469 G +  7471 B +   32767) >> 16
//   Cb = (-11059 R - 21709 G + 32768 B + 8421375) >> 16
//   Cr = (32768 R - 27439 G -  5329 B + 8421375) >> 16
// (8421375 = 128 * 65536 + 32767; every result lies in 0..255.)
// rgba_to_ycbcr uses SSE2 where the target has it (every x86-64), with
// rgba_to_ycbcr_plain, the reference, for the rest; both give the same bytes.
void rgba_to_ycbcr(const std::uint8_t* rgba, std::size_t count, std::uint8_t* y, std::uint8_t* cb,
                   std::uint8_t* cr);
void rgba_to_ycbcr_plain(const std::uint8_t* rgba, std::size_t count, std::uint8_t* y, std::uint8_t* cb,
                         std::uint8_t* cr);

// Who turns the blocks into the entropy-coded scan: libjpeg (fast, up to
// LIBJPEG_MAX_DIMENSION) or the portable coder here (any size). Both give the
// same bytes for the same image.
enum class JpegScanCoder { Libjpeg, Portable };

// encode_jpeg with the scan coder chosen by the caller; the size check of
// encode_jpeg applies, plus LIBJPEG_MAX_DIMENSION for Libjpeg.
Result<void> encode_jpeg_using(const RgbaRaster& canvas, ByteSink& sink, JpegScanCoder coder);
