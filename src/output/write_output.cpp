#include "output/write_output.h"

int ensure_parent_dirs(const std::string&) { return 0; }

std::optional<OutputFailure> write_output(const RgbaRaster&, const std::string&) {
  return OutputFailure{OutputFailure::Kind::Save, "output writing is not built yet"};
}
