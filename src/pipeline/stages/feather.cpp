#include "pipeline/stages/feather.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

// Alpha A at edge distance d < v becomes round(A x (d / v)): the quotient
// first, then the product, in double precision, halves away from zero. The
// result lies between 0 and A.
void fade(std::uint8_t& alpha, std::uint32_t d, double band) {
  double scaled = static_cast<double>(alpha) * (static_cast<double>(d) / band);
  alpha = static_cast<std::uint8_t>(std::round(scaled));
}

}  // namespace

void feather_row(std::uint8_t* row, std::uint32_t width, std::uint32_t height, std::uint32_t y, std::uint32_t feather) {
  if (feather == 0) return;
  const std::uint32_t v = std::min({feather, width / 2, height / 2});
  if (v == 0) return;
  const double band = static_cast<double>(v);

  // Only pixels with edge distance d = min(x, y, W-1-x, H-1-y) below v change:
  // the first and last v rows entirely, and in the rows between them only the
  // first and last v columns, whose distance is their column distance. Since
  // v <= W/2 and v <= H/2 these parts do not overlap.
  const std::uint32_t dy = std::min(y, height - 1 - y);
  if (dy < v) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t d = std::min({dy, x, width - 1 - x});
      fade(row[std::size_t{4} * x + 3], d, band);
    }
  } else {
    for (std::uint32_t x = 0; x < v; ++x) {
      fade(row[std::size_t{4} * x + 3], x, band);
      fade(row[std::size_t{4} * (width - 1 - x) + 3], x, band);
    }
  }
}

void feather_edges(RgbaRaster& person, std::uint32_t feather) {
  if (feather == 0) return;
  for (std::uint32_t y = 0; y < person.height; ++y)
    feather_row(person.pixels.data() + std::size_t{4} * person.width * y, person.width, person.height, y, feather);
}
