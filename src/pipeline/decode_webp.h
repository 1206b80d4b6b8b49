#pragma once
// WebP decoding with libwebp from the file's RIFF data in memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "pipeline/input_file.h"
#include "pipeline/rgba_raster.h"

// Reads the file's RIFF container: the 12-byte header, then the rest up to
// the size the header declares (bytes after it are never read). Returns the
// bytes, or the failure detail for a failed read or a file that is not RIFF.
std::variant<PixelBytes, std::string> read_webp_file(const InputFile& file);

// The image as RGBA, or the failure detail. Lossy, lossless and extended
// (VP8X) files decode; without alpha, A is 255. Colour profiles and
// orientation are not applied; animated files are refused.
std::variant<RgbaRaster, std::string> decode_webp(const std::uint8_t* data, std::size_t size);
