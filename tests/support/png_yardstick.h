#pragma once
// What the PNG writer's tests and benchmarks compare it with: libdeflate at
// level 1 over the same filtered rows, and the filter choice of one row
// without a guess.

#include <cstddef>
#include <cstdint>

#include "base/cpu_level.h"
#include "base/failure.h"
#include "base/rgba_raster.h"
#include "output/byte_sink.h"
#include "output/encode_png.h"

// The row's filter by the writer's rule (png_filter.h), its filtered bytes to
// out[0, row_bytes): the four costs, the pick, then the chosen filter.
std::uint8_t choose_png_filter(CpuLevel path, const std::uint8_t* row, const std::uint8_t* above,
                               std::size_t row_bytes, std::uint8_t* out);

// The file encode_png lays out, but the whole image filtered into memory and
// deflated by libdeflate at level 1 into one zlib stream, cut into IDAT
// chunks of 65536 bytes.
Result<void> encode_png_with_libdeflate(const RgbaRaster& canvas, ByteSink& sink, CpuLevel path);

// The writer's ways and the yardstick, by name.
enum class PngDeflater {
  DeflateCoder,          // encode_png_using with PngRows::ByWidth
  DeflateCoderInPieces,  // encode_png_using with PngRows::InPieces
  Libdeflate,            // encode_png_with_libdeflate
};

Result<void> encode_png_by(const RgbaRaster& canvas, ByteSink& sink, PngDeflater deflater, CpuLevel path);
