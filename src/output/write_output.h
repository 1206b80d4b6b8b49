#pragma once
// Writing the canvas to the output path: parent directories, format by
// extension, encoder, and the file itself.

#include <cstdint>
#include <string>

#include "base/failure.h"
#include "base/image_format.h"
#include "base/rgba_raster.h"
#include "output/output_file.h"

// Creates the directory and every missing one above it; 0 or the errno of the
// step that failed (EINVAL for a path holding a NUL byte, which no system
// call can name).
[[nodiscard]] int ensure_parent_dirs(const std::string& dir);

// Success, or a failure named Reason::DirectoryFailed (a parent directory
// could not be made) or Reason::SaveFailed (anything after). The image gets
// its name only when complete (see output_file.h); `temporary` is for tests of
// the named fallback.
Result<void> write_output(const RgbaRaster& canvas, const std::string& path,
                          TemporaryKind temporary = TemporaryKind::Unnamed);

// The most bytes the encoder of `format` can write for a canvas of this
// size: how far a replacing file is allocated ahead at most.
std::uint64_t encoded_size_bound(ImageFileFormat format, std::uint32_t width, std::uint32_t height);
