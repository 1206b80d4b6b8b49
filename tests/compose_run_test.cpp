// The whole program on small PNG fixtures, with the composed pixels read back
// from the lossless PNG output: resampling, chroma key, feather, placement
// and blend to the byte.

#include <gtest/gtest.h>

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

using Pixel = std::vector<std::uint8_t>;

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Pixel> pixels;  // row-major
};

// An 8-bit RGBA PNG of the image.
std::string png_of(const Image& image) {
  std::vector<std::uint8_t> bytes;
  for (const Pixel& p : image.pixels) bytes.insert(bytes.end(), p.begin(), p.end());
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  EXPECT_EQ(spng_encode_image(ctx, bytes.data(), bytes.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t size = 0;
  int error = 0;
  void* png = spng_get_png_buffer(ctx, &size, &error);
  std::string out(static_cast<const char*>(png), size);
  std::free(png);
  spng_ctx_free(ctx);
  return out;
}

Image decode_png(const std::string& file) {
  Image image;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, file.data(), file.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_get_ihdr(ctx, &ihdr) != 0 || spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) != 0) {
    ADD_FAILURE() << "output is not a PNG";
    spng_ctx_free(ctx);
    return image;
  }
  std::vector<std::uint8_t> bytes(size);
  EXPECT_EQ(spng_decode_image(ctx, bytes.data(), size, SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  image.width = ihdr.width;
  image.height = ihdr.height;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) image.pixels.push_back(Pixel(bytes.begin() + i, bytes.begin() + i + 4));
  return image;
}

Image filled(std::uint32_t width, std::uint32_t height, const Pixel& colour) {
  return Image{width, height, std::vector<Pixel>(std::size_t{width} * height, colour)};
}

// Writes base.png and person.png into a fresh directory, runs one compose
// request with the given extra members and returns the run and the output.
struct Composed {
  ProgramRun run;
  std::string out_path;
  Image canvas;
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { remove_tree(dir_); }

  Composed compose(const Image& base, const Image& person, const std::string& members) {
    write_file(dir_ + "/base.png", png_of(base));
    write_file(dir_ + "/person.png", png_of(person));
    Composed c;
    c.out_path = dir_ + "/out/canvas.png";
    std::string request = "{\"op\":\"compose\",\"base\":" + json_string(dir_ + "/base.png") +
                          ",\"person\":" + json_string(dir_ + "/person.png") + ",\"out\":" + json_string(c.out_path) +
                          "," + members + "}";
    c.run = run_velvane(request);
    if (c.run.status == 0) c.canvas = decode_png(read_file(c.out_path));
    return c;
  }

  void expect_success(const Composed& c, std::uint32_t width, std::uint32_t height) {
    EXPECT_EQ(c.run.status, 0);
    EXPECT_EQ(c.run.err, "");
    EXPECT_EQ(c.run.out, "{\"engine\":\"velvane/0.1.0\",\"height\":" + std::to_string(height) +
                             ",\"ok\":true,\"out\":" + json_string(c.out_path) + ",\"width\":" + std::to_string(width) +
                             "}\n");
    EXPECT_EQ(c.canvas.width, width);
    EXPECT_EQ(c.canvas.height, height);
  }

  std::string dir_;
};

}  // namespace

TEST_F(Pipeline, SameSizePersonIsBlendedUnfiltered) {
  // Box 1 x 1 on a base of the person's size: no resampling, so each pixel
  // shows one coverage case of the blend.
  Image base{3, 2, {{9, 8, 7, 6}, {9, 8, 7, 6}, {0, 0, 0, 255}, {10, 20, 30, 255}, {10, 20, 30, 0}, {100, 50, 200, 0}}};
  Image person{3, 2,
               {{200, 100, 50, 0}, {200, 100, 50, 255}, {255, 255, 255, 128}, {250, 130, 0, 64}, {250, 130, 0, 64},
                {0, 0, 0, 1}}};
  Composed c = compose(base, person, "\"box\":{\"x\":0,\"y\":0,\"w\":1,\"h\":1}");
  expect_success(c, 3, 2);
  const std::vector<Pixel> expected = {{9, 8, 7, 6},      {200, 100, 50, 255}, {128, 128, 128, 255},
                                       {70, 48, 22, 255}, {70, 48, 22, 255},   {100, 50, 199, 255}};
  EXPECT_EQ(c.canvas.pixels, expected);
}

TEST_F(Pipeline, ResampledPersonIsBlendedByItsFilteredAlpha) {
  // The person row 0, 255 (all four channels) enlarged to 4 pixels becomes
  // 0, 59, 196, 255, alpha included, and is then blended onto grey 100.
  Image person{2, 1, {{0, 0, 0, 0}, {255, 255, 255, 255}}};
  Composed c = compose(filled(4, 1, {100, 100, 100, 255}), person, "\"box\":{\"x\":0,\"y\":0,\"w\":1,\"h\":1}");
  expect_success(c, 4, 1);
  const std::vector<Pixel> expected = {
      {100, 100, 100, 255},  // alpha 0: the base
      {91, 91, 91, 255},     // (100 x 196 + 59 x 59) / 255 = 90.5...
      {174, 174, 174, 255},  // (100 x 59 + 196 x 196) / 255 = 173.8...
      {255, 255, 255, 255}};
  EXPECT_EQ(c.canvas.pixels, expected);
}

TEST_F(Pipeline, ReducedPersonIsACentreWeightedMean) {
  // 3 x 1 -> 1 x 1: (0, 90, 255) gives 113; alpha 255 stays 255.
  Image person{3, 1, {{0, 0, 0, 255}, {90, 90, 90, 255}, {255, 255, 255, 255}}};
  Composed c = compose(filled(1, 1, {1, 2, 3, 4}), person, "\"box\":{\"x\":0,\"y\":0,\"w\":1,\"h\":1}");
  expect_success(c, 1, 1);
  EXPECT_EQ(c.canvas.pixels, std::vector<Pixel>{Pixel({113, 113, 113, 255})});
}

TEST_F(Pipeline, ChromaKeyThenFeather) {
  // A 5 x 5 person of (10, 245, 10), which lies at distance 30 from pure
  // green, except (1, 1) and the centre with (10, 245, 11) at distance 31.
  // Tolerance 10 keys exactly the first; feather 2 then halves the alpha of
  // the inner ring (128) and clears the outer ring.
  Image person = filled(5, 5, {10, 245, 10, 255});
  person.pixels[1 * 5 + 1] = {10, 245, 11, 255};
  person.pixels[2 * 5 + 2] = {10, 245, 11, 255};
  Image base = filled(5, 5, {0, 0, 0, 255});
  base.pixels[0] = {7, 7, 7, 0};
  Composed c = compose(base, person,
                       "\"box\":{\"x\":0,\"y\":0,\"w\":1,\"h\":1},\"chroma\":[0,255,0],\"tolerance\":10,\"feather\":2");
  expect_success(c, 5, 5);
  Image expected = base;
  expected.pixels[1 * 5 + 1] = {5, 123, 6, 255};    // (10, 245, 11) at alpha 128 over black
  expected.pixels[2 * 5 + 2] = {10, 245, 11, 255};  // distance 2 from the border: untouched
  EXPECT_EQ(c.canvas.pixels, expected.pixels);
}

TEST_F(Pipeline, PlacementAndClipping) {
  // Box (0.5, 0.25) on 101 x 3 puts the corner at (51, 1); a box 0.5 wide
  // starting at 0.7 on a 10 wide base is cut off at the right edge.
  Image base = filled(101, 3, {0, 0, 0, 255});
  Composed c = compose(base, filled(1, 1, {1, 2, 3, 255}), "\"box\":{\"x\":0.5,\"y\":0.25,\"w\":0.01,\"h\":0.34}");
  expect_success(c, 101, 3);
  Image expected = base;
  expected.pixels[1 * 101 + 51] = {1, 2, 3, 255};
  EXPECT_EQ(c.canvas.pixels, expected.pixels);

  Image small = filled(10, 2, {0, 0, 0, 255});
  Composed clipped = compose(small, filled(5, 2, {9, 9, 9, 255}), "\"box\":{\"x\":0.7,\"y\":0.5,\"w\":0.5,\"h\":1}");
  expect_success(clipped, 10, 2);
  Image expected_clipped = small;
  for (std::uint32_t x = 7; x < 10; ++x) expected_clipped.pixels[10 + x] = {9, 9, 9, 255};
  EXPECT_EQ(clipped.canvas.pixels, expected_clipped.pixels);
}

TEST_F(Pipeline, BadBoxFailsAfterLoadingAndWritesNothing) {
  Composed c = compose(filled(4, 4, {0, 0, 0, 255}), filled(2, 2, {1, 1, 1, 255}),
                       "\"box\":{\"x\":0,\"y\":0,\"w\":0,\"h\":0.5}");
  EXPECT_EQ(c.run.status, 1);
  EXPECT_EQ(c.run.err, "");
  EXPECT_EQ(c.run.out, failure_json("box.w / box.h 必须大于 0"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out"));
}
