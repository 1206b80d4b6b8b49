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

void blend_person_row(const std::uint8_t* p, std::uint8_t* q, std::size_t columns) {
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

PersonPlacement place_person(std::uint32_t canvas_width, std::uint32_t canvas_height, const RgbaRaster& person,
                             const PlacementBox& box) {
  return place_person(canvas_width, canvas_height, person.width, person.height, box);
}

PersonPlacement place_person(std::uint32_t canvas_width, std::uint32_t canvas_height, std::uint32_t person_width,
                             std::uint32_t person_height, const PlacementBox& box) {
  PersonPlacement placed;
  placed.left = placement_offset(box.x, canvas_width);
  placed.top = placement_offset(box.y, canvas_height);
  // The person is clipped at the right and bottom edges; left and top are
  // never negative, so nothing lies beyond the left or top edge.
  placed.columns = static_cast<std::size_t>(std::min<std::int64_t>(person_width, canvas_width - placed.left));
  placed.rows = static_cast<std::size_t>(std::min<std::int64_t>(person_height, canvas_height - placed.top));
  return placed;
}

PersonRowSpan person_rows_in_band(std::uint32_t first_row, std::uint32_t row_count, const PersonPlacement& placed) {
  const auto top = static_cast<std::uint64_t>(placed.top);
  const std::uint64_t begin = std::max<std::uint64_t>(first_row, top);
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{first_row} + row_count, top + placed.rows);
  if (begin >= end) return {};
  return {static_cast<std::size_t>(begin - top), static_cast<std::size_t>(end - top)};
}

void blend_person_row_into_band(const std::uint8_t* p, std::size_t r, std::uint8_t* band, std::uint32_t canvas_width,
                                std::uint32_t first_row, const PersonPlacement& placed) {
  const std::size_t band_row = static_cast<std::size_t>(placed.top) + r - first_row;
  std::uint8_t* q = band + std::size_t{4} * (std::size_t{canvas_width} * band_row + static_cast<std::size_t>(placed.left));
  blend_person_row(p, q, placed.columns);
}

void composite_band(std::uint8_t* band, std::uint32_t canvas_width, std::uint32_t first_row, std::uint32_t row_count,
                    const RgbaRaster& person, const PersonPlacement& placed) {
  const PersonRowSpan rows = person_rows_in_band(first_row, row_count, placed);
  for (std::size_t r = rows.first; r < rows.end; ++r)
    blend_person_row_into_band(person.pixels.data() + std::size_t{4} * person.width * r, r, band, canvas_width,
                               first_row, placed);
}

RgbaRaster composite_onto(RgbaRaster base, const RgbaRaster& person, const PlacementBox& box) {
  // The canvas starts as an exact copy of the base: it is the base itself.
  RgbaRaster canvas = std::move(base);
  const PersonPlacement placed = place_person(canvas.width, canvas.height, person, box);
  for (std::size_t r = 0; r < placed.rows; ++r) {
    const std::uint8_t* p = person.pixels.data() + std::size_t{4} * person.width * r;
    std::uint8_t* q = canvas.pixels.data() + std::size_t{4} * (canvas.width * (placed.top + r) + placed.left);
    blend_person_row(p, q, placed.columns);
  }
  return canvas;
}
