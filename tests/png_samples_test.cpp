// The PNG loader's conversion of a scanline's samples to RGBA, for the
// layouts without palette or key: grey repeats into red, green and blue, a
// missing alpha is 255, 16-bit samples (big-endian in the file) become the
// nearest 8-bit value.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pipeline/decode/png_samples.h"

namespace {

// The RGBA pixels of one scanline of `values`, one sample each, at `depth`.
std::vector<std::uint8_t> converted(std::uint8_t colour_type, std::uint8_t depth, std::vector<std::uint16_t> values,
                                    std::size_t channels) {
  std::vector<std::uint8_t> row;
  for (std::uint16_t v : values) {
    if (depth == 16) row.push_back(static_cast<std::uint8_t>(v >> 8));
    row.push_back(static_cast<std::uint8_t>(v));
  }
  PngSamples samples;
  make_png_samples(samples, colour_type, depth, nullptr, 0, nullptr, 0, nullptr);
  const std::size_t pixels = values.size() / channels;
  std::vector<std::uint8_t> rgba(4 * pixels);
  png_samples_to_rgba(samples, row.data(), 0, pixels, rgba.data());
  return rgba;
}

TEST(PngSamples, EveryLayoutAtEightAndSixteenBits) {
  struct Case {
    std::uint8_t colour_type, depth;
    std::size_t channels;
    std::vector<std::uint16_t> values;
    std::vector<std::uint8_t> rgba;
  };
  const Case cases[] = {
      {PNG_GREY, 8, 1, {0, 7, 255}, {0, 0, 0, 255, 7, 7, 7, 255, 255, 255, 255, 255}},
      {PNG_GREY_ALPHA, 8, 2, {9, 0, 200, 128}, {9, 9, 9, 0, 200, 200, 200, 128}},
      {PNG_RGB, 8, 3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {PNG_RGBA, 8, 4, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {PNG_GREY, 16, 1, {0, 128, 129, 32896, 65535},
       {0, 0, 0, 255, 0, 0, 0, 255, 1, 1, 1, 255, 128, 128, 128, 255, 255, 255, 255, 255}},
      {PNG_GREY_ALPHA, 16, 2, {386, 385}, {2, 2, 2, 1}},
      {PNG_RGB, 16, 3, {65406, 65407, 32767}, {254, 255, 127, 255}},
      {PNG_RGBA, 16, 4, {257, 514, 642, 643}, {1, 2, 2, 3}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(converted(c.colour_type, c.depth, c.values, c.channels), c.rgba)
        << "colour type " << int{c.colour_type} << ", depth " << int{c.depth};
}

}  // namespace
