#pragma once
// The file the JPEG writer produces, byte for byte (numbers big-endian):
//   SOI   FF D8
//   APP0  FF E0, length 16, "JFIF" 00, version 1.02, density units 0 (aspect
//         ratio only), density 1 x 1, no thumbnail
//   SOF0  FF C0, length 17, precision 8, height, width, three components:
//         Y id 1, Cb id 2, Cr id 3, each sampled 1 x 1 (no chroma
//         subsampling); Y uses quantization table 0, Cb and Cr table 1
//   DQT   FF DB, length 67, table 0: 8-bit entries in zigzag order
//   DQT   FF DB, length 67, table 1
//   DHT   FF C4, one table per segment: luminance DC (class 0, id 0),
//         luminance AC (1, 0), chrominance DC (0, 1), chrominance AC (1, 1)
//   SOS   FF DA, length 12, Y with Huffman tables 0/0, Cb and Cr with 1/1,
//         spectral selection 0..63, no successive approximation
//   the entropy-coded data of the one interleaved scan, padded with 1-bits to
//   a byte boundary, every FF data byte followed by 00
//   EOI   FF D9
// The quantization tables are the luminance and chrominance examples of the
// JPEG standard (Annex K.1, K.2) scaled for quality 75: each entry t becomes
// (t * 50 + 50) / 100, at least 1. The Huffman tables are the standard ones
// of Annex K.3. libjpeg supplies both tables (encode_jpeg.cpp), does the DCT
// and entropy coding of images it accepts, and its own header is replaced by
// the one write_jpeg_header writes; the portable scan coder
// (jpeg_scan_coder.cpp) codes the scan of the rest.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "output/byte_sink.h"
#include "pipeline/rgba_raster.h"

// Blocks are 8 x 8 samples.
inline constexpr int JPEG_BLOCK = 8;

// The natural (row-major) index of the k-th coefficient in zigzag order.
inline constexpr std::uint8_t JPEG_ZIGZAG[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// A Huffman table as DHT states it.
struct HuffmanDefinition {
  std::uint8_t counts[16] = {};  // number of codes of each length 1..16
  std::uint8_t values[256] = {};  // the symbols, in the order of their codes
  int value_count = 0;
};

enum HuffmanTable { LUMA_DC, LUMA_AC, CHROMA_DC, CHROMA_AC };

struct JpegTables {
  std::uint8_t quant[2][64] = {};  // natural order: luminance, chrominance
  HuffmanDefinition huffman[4];    // in HuffmanTable order
};

// SOI up to and including SOS, as laid out above.
void write_jpeg_header(ByteSink& sink, std::uint32_t width, std::uint32_t height, const JpegTables& tables);

// EOI.
void write_jpeg_trailer(ByteSink& sink);

// Eight pixel rows of the image as Y, Cb and Cr planes, each row padded to a
// whole number of blocks by repeating its last column; rows below the image
// repeat its last row. It is the one buffer of the JPEG writer that grows
// with the width: 3 × 8 × 65536 bytes (1.5 MiB) at the widest image the
// format can state; libjpeg, given raw planes, keeps no rows of its own.
struct Strip {
  std::uint32_t padded_width = 0;
  std::vector<std::uint8_t> samples;  // [component][row][column]

  std::uint8_t* row(int component, int r) {
    return samples.data() + (static_cast<std::size_t>(component) * JPEG_BLOCK + r) * padded_width;
  }
};

Strip make_strip(std::uint32_t width);

// Fills the strip with block row `block_row` of the canvas.
void fill_strip(const RgbaRaster& canvas, std::uint32_t block_row, Strip& strip);

// The same from `rows` (1 to 8) RGBA rows of `width` pixels, one after the other.
void fill_strip_from_rows(const std::uint8_t* rgba_rows, std::uint32_t width, int rows, Strip& strip);
