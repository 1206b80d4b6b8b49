// The SSE2 unfiltering gives exactly the plain loop's bytes, for every
// filter type and pixel size, on rows of random bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "pipeline/decode/png_unfilter.h"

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
        unfilter_row_plain(filter, plain.data(), prior.data(), length, bpp);
        unfilter_row(filter, fast.data(), prior.data(), length, bpp);
        EXPECT_EQ(fast, plain);
      }
    }
  }
}

// A scanline restored in pieces, each piece behind a copy of the pixel to its
// left and of the pixel above that, as a decoder holding one piece of a very
// wide row at a time does, gives the bytes of the whole row restored at once.
TEST(PngUnfilter, PiecesGiveTheWholeRow) {
  std::mt19937 random(777);
  for (std::size_t bpp : {1, 2, 3, 4, 6, 8}) {
    for (std::uint8_t filter = 0; filter <= PNG_FILTER_PAETH; ++filter) {
      SCOPED_TRACE(testing::Message() << "bpp " << bpp << " filter " << int{filter});
      const std::size_t length = bpp * 97, piece = bpp * 5;
      std::vector<std::uint8_t> prior(length), row(length);
      for (auto& b : prior) b = static_cast<std::uint8_t>(random());
      for (auto& b : row) b = static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> whole = row;
      unfilter_row_plain(filter, whole.data(), prior.data(), length, bpp);

      std::vector<std::uint8_t> pieces;
      std::vector<std::uint8_t> here(bpp + piece, 0), above(bpp + piece, 0);  // carries zero at the row's start
      for (std::size_t at = 0; at < length; at += piece) {
        std::size_t n = std::min(piece, length - at);
        std::copy(row.begin() + at, row.begin() + at + n, here.begin() + bpp);
        std::copy(prior.begin() + at, prior.begin() + at + n, above.begin() + bpp);
        unfilter_row_from(filter, here.data(), above.data(), bpp, bpp + n, bpp);
        pieces.insert(pieces.end(), here.begin() + bpp, here.begin() + bpp + n);
        std::copy(here.begin() + n, here.begin() + n + bpp, here.begin());
        std::copy(above.begin() + n, above.begin() + n + bpp, above.begin());
      }
      EXPECT_EQ(pieces, whole);
    }
  }
}
