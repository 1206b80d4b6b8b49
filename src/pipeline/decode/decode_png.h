#pragma once
// PNG decoding, streamed from the open file through an 8192-byte buffer.
// Regular files with no chunks but the image's own are decoded by the plain
// path (decode_plain_png.h); any other file, and any file with a fault, is
// decoded by libspng.
//
// libspng rather than libpng: it is as fast or faster on the common 8-bit
// layouts (SIMD defiltering, direct RGBA8 output), reports faults as return
// codes instead of longjmp, and has built-in limits on image size, chunk size
// and chunk memory, which a decoder of untrusted files needs anyway.

#include <string>

#include "base/failure.h"
#include "base/rgba_raster.h"
#include "pipeline/decode/input_file.h"

// The image as RGBA, or the failure detail. Palettes, low bit depths and tRNS
// are expanded as png_samples.h describes; gamma, sBIT and colour profiles
// are ignored; an APNG gives its default image.
Result<RgbaRaster> decode_png(const InputFile& file);
