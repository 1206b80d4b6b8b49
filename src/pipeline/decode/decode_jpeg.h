#pragma once
// JPEG decoding with libjpeg-turbo, from a file read as the decoder asks for
// data.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/failure.h"
#include "base/rgba_raster.h"
#include "pipeline/decode/input_file.h"

// The image as RGBA, or the failure detail. Grey files give R = G = B;
// YCbCr and RGB files decode with libjpeg-turbo's defaults (accurate integer
// DCT, fancy upsampling); CMYK and YCCK files become RGB (see the .cpp).
// Orientation tags and colour profiles are not applied.
//
// The file is read from its start through a 64 KiB buffer as libjpeg wants
// data, and only up to the end of the image: a baseline file to
// the end of its scan's data, a multi-scan file to the end of the scan that
// completes the image (to its EOI marker when its scans never do). A file
// that lacks only its final EOI marker loads; one cut inside or between
// scans fails with "Premature end of JPEG file". A file's own read failure
// gives the operating system's text.
Result<RgbaRaster> decode_jpeg_file(const InputFile& file);

// ---- a single-scan file a band of rows at a time ----------------------------
//
// The streamed run decodes a baseline (single-scan) file into a few rows at a
// time instead of a raster: the same libjpeg calls, in the same order, with
// the same checks and texts as decode_jpeg_file, only with each group of rows
// handed to the caller before the next is decoded.

struct JpegRowReader;
struct JpegRowReaderFree {
  void operator()(JpegRowReader* reader) const;
};
using JpegRows = std::unique_ptr<JpegRowReader, JpegRowReaderFree>;

// The reader, positioned before the first row, for a single-scan file whose
// header reads and whose decompression starts; nullptr for anything else
// (a multi-scan file, a header fault, CMYK, an image over the budget), which
// decode_jpeg_file then decodes and judges as a whole. The file stays open
// for as long as the reader lives.
JpegRows open_jpeg_rows(const InputFile& file);

std::uint32_t jpeg_rows_width(const JpegRowReader& reader);
std::uint32_t jpeg_rows_height(const JpegRowReader& reader);

// Decodes the next `count` rows as RGBA into `rows` (4 * width bytes each,
// one after the other), or returns the failure detail decode_jpeg_file would
// have returned for the file. After a failure the reader is spent.
Result<void> read_jpeg_rows(JpegRowReader& reader, std::uint8_t* rows, std::uint32_t count);
