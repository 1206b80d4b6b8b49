#include "pipeline/load.h"

std::variant<RgbaRaster, std::string> load_rgba(const std::string&) { return std::string("image loading is not built yet"); }
