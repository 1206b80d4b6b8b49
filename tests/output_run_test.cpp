// Output writing seen through whole runs of the program: directories made on
// the way, the two failure families in the result line, and the written
// image decoded again.

#include <gtest/gtest.h>

#include <array>
#include <sys/stat.h>
#include <variant>

#include <webp/encode.h>

#include "output/encode_jpeg.h"
#include "pipeline/decode/load.h"
#include "support/run_program.h"

namespace {

// Pixels are packed four bytes each, so `i` steps by 4 and `i + c` is channel `c` of one pixel. In
// a 40-wide image, pixel (1, 0) starts at byte 4 and its alpha is byte 7.
RgbaRaster flat(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  RgbaRaster image = make_raster(width, height);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    for (int c = 0; c < 4; ++c) image.pixels[i + c] = rgba[c];
  return image;
}

// The sink is given no descriptor, so after the flush the whole image is read from `sink.memory`.
// A failed ASSERT returns from this helper only: the test is marked failed, but its caller carries
// on.
void write_jpeg_fixture(const std::string& path, const RgbaRaster& image) {
  ByteSink sink;
  ASSERT_TRUE(encode_jpeg(image, sink).ok());
  ASSERT_TRUE(sink_flush(sink));
  write_file(path, std::string(sink.memory.begin(), sink.memory.end()));
}

// Lossless WebP, told to keep the colour under alpha 0 exactly, which a JPEG
// fixture cannot carry.
void write_webp_fixture(const std::string& path, const RgbaRaster& image) {
  WebPConfig config;
  ASSERT_TRUE(WebPConfigInit(&config));
  config.lossless = 1;
  config.exact = 1;
  WebPPicture picture;
  ASSERT_TRUE(WebPPictureInit(&picture));
  // Set before the import, so that libwebp keeps the ARGB samples; a detour through YUV would
  // round the colours that the lossless file is meant to hold.
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  ASSERT_TRUE(WebPPictureImportRGBA(&picture, image.pixels.data(), static_cast<int>(4 * image.width)));
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  // The result is kept and asserted only after both libwebp buffers are released, because a
  // failing ASSERT returns at once and would leak them.
  bool encoded = WebPEncode(&config, &picture);
  WebPPictureFree(&picture);
  // Copied out before `WebPMemoryWriterClear` frees `writer.mem`.
  std::string bytes(reinterpret_cast<char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  ASSERT_TRUE(encoded);
  write_file(path, bytes);
}

// The box is given in fractions of the base: on a 40 x 24 base it covers columns 10 to 29 and rows
// 6 to 17.
std::string request(const std::string& base, const std::string& person, const std::string& out) {
  return R"({"op":"compose","base":)" + json_string(base) + R"(,"person":)" + json_string(person) +
         R"(,"out":)" + json_string(out) + R"(,"box":{"x":0.25,"y":0.25,"w":0.5,"h":0.5}})";
}

// Compared byte for byte with standard output, so key order, spacing and the closing newline all
// count.
std::string success(const std::string& out, std::uint32_t width, std::uint32_t height) {
  return R"({"engine":"velvane/0.1.0","height":)" + std::to_string(height) + R"(,"ok":true,"out":)" +
         json_string(out) + R"(,"width":)" + std::to_string(width) + "}\n";
}

class OutputRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    base_ = dir_ + "/base.jpg";
    person_ = dir_ + "/person.jpg";
    write_jpeg_fixture(base_, flat(40, 24, {30, 60, 90, 255}));
    write_jpeg_fixture(person_, flat(10, 10, {220, 200, 10, 255}));
  }
  void TearDown() override { remove_tree(dir_); }
  std::string dir_, base_, person_;
};

TEST_F(OutputRun, MissingDirectoriesAreCreatedAndTheImageWritten) {
  const std::string out = dir_ + "/a/b/c.jpg";
  // The first run has to make `a` and `a/b`; the second finds them and the image in place and must
  // report exactly the same.
  for (int run_number = 0; run_number < 2; ++run_number) {
    ProgramRun run = run_velvane(request(base_, person_, out));
    EXPECT_EQ(run.out, success(out, 40, 24)) << run_number;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
  auto loaded = load_rgba(out);
  ASSERT_TRUE(loaded.ok()) << loaded.failure().detail;
  const RgbaRaster& image = loaded.value();
  EXPECT_EQ(image.width, 40u);
  EXPECT_EQ(image.height, 24u);
  // A corner of the base and the middle of the person.
  EXPECT_NEAR(image.pixels[0], 30, 4);
  EXPECT_NEAR(image.pixels[2], 90, 4);
  // Row 12, column 20 of a 40-wide image: 4 * (12 * 40 + 20) = byte 2000. The colours are compared
  // with a tolerance because JPEG is lossy.
  const std::size_t middle = 4 * (12 * std::size_t{40} + 20);
  EXPECT_NEAR(image.pixels[middle], 220, 6);
  EXPECT_NEAR(image.pixels[middle + 2], 10, 6);
}

TEST_F(OutputRun, FailuresNameTheirFamily) {
  write_file(dir_ + "/file", "x");
  ::mkdir((dir_ + "/taken.jpg").c_str(), 0777);
  write_file(dir_ + "/keep.gif", "untouched");
  struct Case {
    std::string out;
    std::string reason;
  };
  // The first two cases differ in depth: with `file` as the parent itself the answer is error 17,
  // with `file` one level higher it is error 20. Both belong to the directory family; the rest get
  // past that step and fail in the save family.
  const Case cases[] = {
      {dir_ + "/file/sub/c.png", "创建输出目录失败: Not a directory (os error 20)"},
      {dir_ + "/file/c.png", "创建输出目录失败: File exists (os error 17)"},
      {dir_ + "/new/result.gif", "保存输出失败: The image format `Gif` is not supported"},
      {dir_ + "/keep.gif", "保存输出失败: The image format `Gif` is not supported"},
      {dir_ + "/result", "保存输出失败: The image format could not be determined"},
      {dir_ + "/result.", "保存输出失败: The file extension `.\"\"` was not recognized as an image format"},
      {dir_ + "/taken.jpg", "保存输出失败: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    ProgramRun run = run_velvane(request(base_, person_, c.out));
    EXPECT_EQ(run.out, failure_json(c.reason)) << c.out;
    EXPECT_EQ(run.status, 1) << c.out;
    EXPECT_EQ(run.err, "");
  }
  struct stat info;
  EXPECT_EQ(::stat((dir_ + "/new").c_str(), &info), 0);  // made before the format was judged
  // A refused format must not truncate or replace a file that already has the name.
  EXPECT_EQ(read_file(dir_ + "/keep.gif"), "untouched");
}

TEST_F(OutputRun, JpegDropsAlphaOfATransparentCanvas) {
  const std::string base = dir_ + "/clear.webp";
  write_webp_fixture(base, flat(32, 16, {200, 100, 50, 0}));
  const std::string out = dir_ + "/out.JPEG";
  ProgramRun run = run_velvane(request(base, person_, out));
  ASSERT_EQ(run.out, success(out, 32, 16));
  auto loaded = load_rgba(out);
  ASSERT_TRUE(loaded.ok()) << loaded.failure().detail;
  const RgbaRaster& image = loaded.value();
  // The first and last block of row 0 lie outside the box: the canvas there
  // is the base, (200, 100, 50, 0).
  for (std::uint32_t x : {0u, 3u, 7u, 24u, 31u}) {
    // Blending the transparent canvas onto black or white would give about 0 or 255 here, so these
    // values show that the colour is kept and only alpha is dropped. Alpha reads back as 255
    // because JPEG stores none.
    EXPECT_NEAR(image.pixels[4 * x], 200, 3) << x;
    EXPECT_NEAR(image.pixels[4 * x + 1], 100, 3) << x;
    EXPECT_NEAR(image.pixels[4 * x + 2], 50, 3) << x;
    EXPECT_EQ(image.pixels[4 * x + 3], 255) << x;
  }
}

}  // namespace
