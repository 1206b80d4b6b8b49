#include "pipeline/stages/fit.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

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

Result<FitSize> fit_size(const PlacementBox& box, std::uint32_t base_width, std::uint32_t base_height) {
  double w = clamp_unit(box.w);
  double h = clamp_unit(box.h);
  if (w <= 0.0 || h <= 0.0) return Failure(Reason::BoxNotPositive);
  return FitSize{target_length(w, base_width), target_length(h, base_height)};
}

Result<RgbaRaster> fit_person(RgbaRaster person, const PlacementBox& box, std::uint32_t base_width,
                              std::uint32_t base_height) {
  Result<FitSize> size = fit_size(box, base_width, base_height);
  if (!size.ok()) return std::move(size).failure();
  if (person.width == size.value().width && person.height == size.value().height) return person;
  return resample_lanczos3(person, size.value().width, size.value().height);
}

FittedRows begin_fitted_rows(RgbaRaster person, FitSize size) {
  FittedRows rows;
  rows.width = size.width;
  rows.height = size.height;
  if (person.width != size.width || person.height != size.height)
    rows.resampled = begin_resample_rows(person, size.width, size.height);
  rows.person = std::move(person);  // its pixels stay where the resampler reads them
  return rows;
}

void next_fitted_row(FittedRows& rows, std::uint8_t* out) {
  std::size_t row_bytes = std::size_t{4} * rows.width;
  const std::uint8_t* row = rows.resampled ? next_resample_row(*rows.resampled)
                                           : rows.person.pixels.data() + row_bytes * rows.next_row;
  std::memcpy(out, row, row_bytes);
  ++rows.next_row;
}
