// The SSE2 unfiltering gives exactly the plain loop's bytes, for every
// filter type and pixel size, on rows of random bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "pipeline/png_unfilter.h"

TEST(PngUnfilter, FastFormMatchesThePlainLoop) {
  std::mt19937 random(12345);
  auto bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(random());
    return v;
  };
  for (std::size_t bpp = 1; bpp <= 8; ++bpp) {
    for (std::size_t pixels : {1, 2, 5, 6, 31, 200}) {
      for (std::uint8_t filter = 0; filter <= PNG_FILTER_PAETH; ++filter) {
        SCOPED_TRACE(testing::Message() << "bpp " << bpp << " pixels " << pixels << " filter " << int{filter});
        std::size_t length = bpp * pixels;
        std::vector<std::uint8_t> prior = bytes(length);
        std::vector<std::uint8_t> plain = bytes(length);
        std::vector<std::uint8_t> fast = plain;
        unfilter_row_scalar(filter, plain.data(), prior.data(), length, bpp);
        unfilter_row(filter, fast.data(), prior.data(), length, bpp);
        EXPECT_EQ(fast, plain);
      }
    }
  }
}
