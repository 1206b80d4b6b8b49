#include "pipeline/stages/composite.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "pipeline/stages/blend.h"

namespace {

// round(clamp(fraction, 0, 1) x length), halves away from zero; it lies in
// 0 .. length. A NaN fraction (which no JSON number yields) converts to 0, as
// a saturating conversion does.
std::int64_t placement_offset(double fraction, std::uint32_t length) {
  double q = fraction < 0.0 ? 0.0 : (fraction > 1.0 ? 1.0 : fraction);
  double offset = std::round(q * static_cast<double>(length));
  return std::isnan(offset) ? 0 : static_cast<std::int64_t>(offset);
}

}  // namespace

RgbaRaster composite_onto(RgbaRaster base, const RgbaRaster& person, const PlacementBox& box) {
  // The canvas starts as an exact copy of the base: it is the base itself.
  RgbaRaster canvas = std::move(base);
  const std::int64_t left = placement_offset(box.x, canvas.width);
  const std::int64_t top = placement_offset(box.y, canvas.height);

  // The person is clipped at the right and bottom edges; left and top are
  // never negative, so nothing lies beyond the left or top edge.
  const auto columns = static_cast<std::size_t>(std::min<std::int64_t>(person.width, canvas.width - left));
  const auto rows = static_cast<std::size_t>(std::min<std::int64_t>(person.height, canvas.height - top));
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* p = person.pixels.data() + std::size_t{4} * person.width * r;
    std::uint8_t* q = canvas.pixels.data() + std::size_t{4} * (canvas.width * (top + r) + left);
    for (std::size_t c = 0; c < columns; ++c, p += 4, q += 4) {
      const std::uint8_t a = p[3];
      if (a == 0) continue;
      if (a == 255) {
        std::memcpy(q, p, 4);
        continue;
      }
      q[0] = blend_channel(q[0], p[0], a);
      q[1] = blend_channel(q[1], p[1], a);
      q[2] = blend_channel(q[2], p[2], a);
      q[3] = 255;
    }
  }
  return canvas;
}
