#pragma once
// The JPEG writer's input: the colour conversion, and the strip of eight
// converted rows it fills, one block row at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cpu_level.h"
#include "base/rgba_raster.h"
#include "output/jpeg_file.h"

// Y, Cb and Cr of `count` RGBA pixels into three planes, alpha ignored:
//   Y  = (19595 R + 38469 G +  7471 B +   32767) >> 16
//   Cb = (-11059 R - 21709 G + 32768 B + 8421375) >> 16
//   Cr = (32768 R - 27439 G -  5329 B + 8421375) >> 16
// (8421375 = 128 * 65536 + 32767; every result lies in 0..255.)
// rgba_to_ycbcr uses the widest vector loops the processor runs (AVX2, else
// SSE2 on every x86-64), with rgba_to_ycbcr_plain, the reference, for the
// rest; rgba_to_ycbcr_using runs those of one level. All give the same bytes.
void rgba_to_ycbcr(const std::uint8_t* rgba, std::size_t count, std::uint8_t* y, std::uint8_t* cb,
                   std::uint8_t* cr);
void rgba_to_ycbcr_plain(const std::uint8_t* rgba, std::size_t count, std::uint8_t* y, std::uint8_t* cb,
                         std::uint8_t* cr);
void rgba_to_ycbcr_using(CpuLevel path, const std::uint8_t* rgba, std::size_t count, std::uint8_t* y,
                         std::uint8_t* cb, std::uint8_t* cr);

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
