#pragma once
// WebP decoding with libwebp from the image's chunks of the file in memory.

#include <cstddef>
#include <cstdint>
#include <string>

#include "pipeline/input_file.h"
#include "pipeline/rgba_raster.h"
#include "protocol/failure.h"

// Reads the file's RIFF container: the 12-byte header, then chunk by chunk
// only the chunks that make the image, never past the size the header
// declares. Returns them as a RIFF of their own, or the failure detail for a
// failed read or a file that is not RIFF.
Result<PixelBytes> read_webp_file(const InputFile& file);

// The image as RGBA, or the failure detail. Lossy, lossless and extended
// (VP8X) files decode; without alpha, A is 255. Colour profiles and
// orientation are not applied; animated files are refused.
Result<RgbaRaster> decode_webp(const std::uint8_t* data, std::size_t size);
