#include "pipeline/fit.h"

std::variant<RgbaRaster, std::string> fit_person(RgbaRaster, const PlacementBox&, std::uint32_t, std::uint32_t) {
  return std::string("person fitting is not built yet");
}
