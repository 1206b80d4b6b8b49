#pragma once
// Writing the canvas to the output path: parent directories, format by
// extension, encoder, and the file itself.

#include <optional>
#include <string>

#include "pipeline/rgba_raster.h"

struct OutputFailure {
  enum class Kind { Directory, Save };
  Kind kind = Kind::Save;
  std::string detail;
};

// Creates the directory and every missing one above it; 0 or the errno of the
// step that failed.
int ensure_parent_dirs(const std::string& dir);

// None on success.
std::optional<OutputFailure> write_output(const RgbaRaster& canvas, const std::string& path);
