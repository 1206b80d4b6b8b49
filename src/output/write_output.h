#pragma once
// Writing the canvas to the output path: parent directories, format by
// extension, encoder, and the file itself.

#include <optional>
#include <string>

#include "output/output_file.h"
#include "pipeline/rgba_raster.h"

struct OutputFailure {
  enum class Kind { Directory, Save };
  Kind kind = Kind::Save;
  std::string detail;
};

// Creates the directory and every missing one above it; 0 or the errno of the
// step that failed (EINVAL for a path holding a NUL byte, which no system
// call can name).
int ensure_parent_dirs(const std::string& dir);

// None on success. The image gets its name only when complete (see
// output_file.h); `temporary` is for tests of the named fallback.
std::optional<OutputFailure> write_output(const RgbaRaster& canvas, const std::string& path,
                                          TemporaryKind temporary = TemporaryKind::Unnamed);
