#pragma once
// The PNG writer with its deflate coder chosen: `encode_png` uses the row
// coder; libdeflate at level 1 over the same filtered rows is the yardstick
// that tests and benchmarks compare its output against.

#include "output/byte_sink.h"
#include "output/png_filter.h"
#include "pipeline/rgba_raster.h"
#include "protocol/failure.h"

enum class PngDeflater {
  DeflateCoder,    // streams row by row through the coder made for filtered rows
               // (rows wider than 65536 pixels in pieces)
  DeflateCoderInPieces,  // the same, every row in pieces whatever its width
  Libdeflate,  // filters the whole image into memory, then libdeflate level 1
};

Result<void> encode_png_using(const RgbaRaster& canvas, ByteSink& sink, PngDeflater deflater, CpuLevel cpu_path);
