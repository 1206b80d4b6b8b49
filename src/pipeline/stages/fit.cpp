#include "pipeline/stages/fit.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "pipeline/stages/resample.h"

namespace {

// One target dimension: the clamped fraction of the base dimension, rounded
// half away from zero, saturated to unsigned 32-bit, and at least 1.
std::uint32_t target_length(double fraction, std::uint32_t base_length) {
  double rounded = std::round(fraction * static_cast<double>(base_length));
  std::uint32_t length = 0;
  if (rounded >= 4294967295.0) {
    length = std::numeric_limits<std::uint32_t>::max();
  } else if (rounded > 0.0) {
    length = static_cast<std::uint32_t>(rounded);
  }
  return length == 0 ? 1 : length;
}

double clamp_unit(double q) {
  if (q < 0.0) return 0.0;
  if (q > 1.0) return 1.0;
  return q;
}

}  // namespace

Result<RgbaRaster> fit_person(RgbaRaster person, const PlacementBox& box, std::uint32_t base_width,
                              std::uint32_t base_height) {
  double w = clamp_unit(box.w);
  double h = clamp_unit(box.h);
  if (w <= 0.0 || h <= 0.0) return Failure(Reason::BoxNotPositive);
  std::uint32_t target_width = target_length(w, base_width);
  std::uint32_t target_height = target_length(h, base_height);
  if (person.width == target_width && person.height == target_height) return person;
  return resample_lanczos3(person, target_width, target_height);
}
