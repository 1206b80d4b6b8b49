#pragma once
// WebP decoding with libwebp, from a file or from a whole file in memory.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/failure.h"
#include "base/rgba_raster.h"
#include "pipeline/decode/input_file.h"

// Loads a WebP file: the RIFF container's chunks that make the image are
// read (the others passed over), never past the size the RIFF header
// declares; the image's bitstream is fed to libwebp in pieces, as far as the
// image needs, so that memory follows the image, not the sizes the file
// claims. Returns the image as decode_webp does, or the failure detail.
Result<RgbaRaster> decode_webp_file(const InputFile& file);

// The image as RGBA, or the failure detail. Lossy, lossless and extended
// (VP8X) files decode; without alpha, A is 255. Colour profiles and
// orientation are not applied; animated files are refused.
Result<RgbaRaster> decode_webp(const std::uint8_t* data, std::size_t size);
