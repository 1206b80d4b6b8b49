#pragma once
// The portable scan coder: the DCT, quantization and Huffman coding of the
// one interleaved scan, for images of any size the format allows (libjpeg
// refuses sides above LIBJPEG_MAX_DIMENSION). It gives the bytes libjpeg
// gives for the same image and tables.


#include "base/failure.h"
#include "base/rgba_raster.h"
#include "output/byte_sink.h"
#include "output/jpeg_file.h"
#include "output/jpeg_ycbcr.h"

// The entropy-coded scan of `canvas` and the EOI after it (the header is
// already written), block row by block row through `strip`. A failed write
// ends the coding and stays in the sink, for the caller to report.
Result<void> encode_jpeg_scan_portable(const RgbaRaster& canvas, ByteSink& sink, const JpegTables& tables,
                                       Strip& strip);
