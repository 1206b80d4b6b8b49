#pragma once
// Writing the canvas to the output path: parent directories, format by
// extension, encoder, and the file itself.

#include <cstdint>
#include <string>

#include "base/failure.h"
#include "base/image_format.h"
#include "base/rgba_raster.h"
#include "output/output_file.h"

// Creates the directory and every missing one above it, or the errno of the
// step that failed (EINVAL for a path holding a NUL byte, which no system
// call can name).
OsResult<void> ensure_parent_dirs(const std::string& dir);

// Success, or a failure named Reason::DirectoryFailed (a parent directory
// could not be made) or Reason::SaveFailed (anything after). The image gets
// its name only when complete (see output_file.h).
Result<void> write_output(const RgbaRaster& canvas, const std::string& path);

// The most bytes the encoder of `format` can write for a canvas of this
// size: how far a replacing file is allocated ahead at most.
std::uint64_t encoded_size_bound(ImageFileFormat format, std::uint32_t width, std::uint32_t height);

// ---- Test seam ---------------------------------------------------------------
// write_output with the kind of temporary file chosen by the caller, so that
// tests reach the named fallback on file systems that have unnamed files.
Result<void> write_output_using(const RgbaRaster& canvas, const std::string& path, TemporaryKind temporary);
