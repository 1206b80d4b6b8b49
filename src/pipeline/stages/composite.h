#pragma once
// Blending the fitted person into the base at the box's corner.

#include <cstddef>
#include <cstdint>

#include "base/placement_box.h"
#include "base/rgba_raster.h"

// The canvas: the base with the person blended in, clipped at the right and
// bottom edges. The base's buffer becomes the canvas, so no second full-size
// raster exists; the caller gives the base up.
RgbaRaster composite_onto(RgbaRaster base, const RgbaRaster& person, const PlacementBox& box);

// Where the person lands on a canvas of the given size: its top-left corner
// at column `left`, row `top`, and how many of its columns and rows lie on
// the canvas.
struct PersonPlacement {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::size_t columns = 0;
  std::size_t rows = 0;
};
PersonPlacement place_person(std::uint32_t canvas_width, std::uint32_t canvas_height, const RgbaRaster& person,
                             const PlacementBox& box);
PersonPlacement place_person(std::uint32_t canvas_width, std::uint32_t canvas_height, std::uint32_t person_width,
                             std::uint32_t person_height, const PlacementBox& box);

// One canvas row's part under the person: `columns` person pixels `p` blended
// into the canvas pixels `q`.
void blend_person_row(const std::uint8_t* p, std::uint8_t* q, std::size_t columns);

// composite_onto for a band of the canvas only: `band` holds canvas rows
// first_row .. first_row + row_count - 1 (4 * canvas_width bytes each), and
// the person rows that fall in them are blended in, exactly as composite_onto
// blends them into the whole canvas.
// The person rows first .. end - 1 are those that land in canvas rows
// first_row .. first_row + row_count - 1 (none when first == end); person
// row r lands on canvas row placed.top + r.
struct PersonRowSpan {
  std::size_t first = 0;
  std::size_t end = 0;
};
PersonRowSpan person_rows_in_band(std::uint32_t first_row, std::uint32_t row_count, const PersonPlacement& placed);

// Person row r (its pixels `p`) blended into the band of canvas rows that
// starts at canvas row first_row, where it lands.
void blend_person_row_into_band(const std::uint8_t* p, std::size_t r, std::uint8_t* band, std::uint32_t canvas_width,
                                std::uint32_t first_row, const PersonPlacement& placed);

void composite_band(std::uint8_t* band, std::uint32_t canvas_width, std::uint32_t first_row, std::uint32_t row_count,
                    const RgbaRaster& person, const PersonPlacement& placed);
