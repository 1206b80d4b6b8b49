#pragma once
// JPEG decoding with libjpeg-turbo, from a file read as the decoder asks for
// data.

#include <cstddef>
#include <cstdint>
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
