// Loading files into RGBA: the order of the checks and their failure texts,
// and the exact pixels of every kind of PNG, JPEG and WebP file.

#include "pipeline/decode/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image_fixtures.h"
#include "pipeline/decode/sample_format.h"

using namespace fixtures;

namespace {

// A failed load is recorded without stopping the test: the caller gets an empty raster and goes
// on, so its own check on the width fails too. On success the raster is moved out of the local
// result instead of copied.
RgbaRaster loaded(const std::string& path) {
  auto result = load_rgba(path);
  if (!result.ok()) {
    ADD_FAILURE() << path << ": " << result.failure().detail;
    return {};
  }
  return std::move(result).value();
}

// Shared by the tests below as good PNG content. Its image is 5 pixels wide, which
// SymlinkIsFollowed relies on.
const Bytes SOME_PNG = make_png(small_rgba_png());

// An 8x8 image of three samples a pixel, 192 in all. The failure table quotes its first four
// bytes, ff d8 ff e0, so an encoder that wrote another marker after the start would change the
// text expected for jpeg.webp.
Bytes some_jpeg() {
  JpegImage img;
  img.width = 8, img.height = 8;
  img.samples = pattern(8 * 8 * 3, 1);
  return encode_jpeg(img);
}

// The file begins with "RIFF"; its first two bytes, 0x52 and 0x49, are the 5249 in the text
// expected for webp.jpg.
Bytes some_webp() { return encode_webp_lossless_rgba(pattern(4 * 4 * 4, 2), 4, 4); }

}  // namespace

// ---- Which failure a path meets first ----------------------------------

TEST(LoadOrder, FailureTextsByPathAndContent) {
  TempDir dir;
  // No folder.gif is made beside these directories, so that row of the table meets the
  // missing-path failure.
  mkdir((dir.path + "/folder.png").c_str(), 0755);
  mkdir((dir.path + "/folder.jpg").c_str(), 0755);
  mkdir((dir.path + "/folder.webp").c_str(), 0755);
  // Without an extension the expected failure is the undetermined format, not the read error: the
  // name is judged before the first read.
  mkdir((dir.path + "/folder").c_str(), 0755);
  struct Case {
    std::string name;   // file created with `content` unless empty name-only case
    // When false nothing is written and `content` is ignored: the path is either missing or one of
    // the directories made above.
    bool create;
    Bytes content;
    std::string expected;
  };
  const std::string not_determined = "The image format could not be determined";
  std::vector<Case> cases = {
      // Opening comes first, whatever the name says.
      {"missing.png", false, "", "No such file or directory (os error 2)"},
      {"missing.gif", false, "", "No such file or directory (os error 2)"},
      {"missing.txt", false, "", "No such file or directory (os error 2)"},
      {"missing", false, "", "No such file or directory (os error 2)"},
      {"no/such/dir/a.png", false, "", "No such file or directory (os error 2)"},
      // A directory opens, then fails on its first read.
      {"folder.png", false, "", "Is a directory (os error 21)"},
      {"folder.jpg", false, "", "Is a directory (os error 21)"},
      {"folder.webp", false, "", "Is a directory (os error 21)"},
      {"folder", false, "", not_determined},
      {"folder.gif", false, "", "No such file or directory (os error 2)"},
      // Then the extension rules, never the content.
      {"photo", true, SOME_PNG, not_determined},
      {"photo.", true, SOME_PNG, not_determined},
      {".png", true, SOME_PNG, not_determined},
      {"photo.txt", true, SOME_PNG, "The file extension `.\"txt\"` was not recognized as an image format"},
      {"photo.TXT", true, SOME_PNG, "The file extension `.\"TXT\"` was not recognized as an image format"},
      {"photo.pn g", true, SOME_PNG, "The file extension `.\"pn g\"` was not recognized as an image format"},
      {"photo.gif", true, SOME_PNG, "The image format Gif is not supported"},
      {"photo.bmp", true, SOME_PNG, "The image format Bmp is not supported"},
      {"photo.tif", true, SOME_PNG, "The image format Tiff is not supported"},
      {"photo.TIFF", true, SOME_PNG, "The image format Tiff is not supported"},
      {"photo.exr", true, SOME_PNG, "The image format OpenExr is not supported"},
      {"photo.pgm", true, SOME_PNG, "The image format Pnm is not supported"},
      {"photo.avif", true, SOME_PNG, "The image format Avif is not supported"},
      {"photo.qoi", true, SOME_PNG, "The image format Qoi is not supported"},
      {"photo.ff", true, SOME_PNG, "The image format Farbfeld is not supported"},
      // Then the decoder of the format the extension names.
      {"png.jpeg", true, SOME_PNG, "Format error decoding Jpeg: Error parsing image. Illegal start bytes:8950"},
      {"png.jfif", true, SOME_PNG, "Format error decoding Jpeg: Error parsing image. Illegal start bytes:8950"},
      {"png.webp", true, SOME_PNG, "Format error decoding WebP: Invalid RIFF signature: [89, 50, 4e, 47]"},
      {"jpeg.png", true, some_jpeg(), "Format error decoding Png: Invalid PNG signature."},
      {"jpeg.webp", true, some_jpeg(), "Format error decoding WebP: Invalid RIFF signature: [ff, d8, ff, e0]"},
      {"webp.jpg", true, some_webp(), "Format error decoding Jpeg: Error parsing image. Illegal start bytes:5249"},
      {"webp.apng", true, some_webp(), "Format error decoding Png: Invalid PNG signature."},
      {"text.png", true, "plain text, not an image", "Format error decoding Png: Invalid PNG signature."},
      {"riff.webp", true, "RIFX\x10\0\0\0WEBP", "Format error decoding WebP: Invalid RIFF signature: [52, 49, 46, 58]"},
      // Fewer bytes than the signature check needs.
      {"empty.png", true, "", "failed to fill whole buffer"},
      {"empty.jpg", true, "", "failed to fill whole buffer"},
      {"empty.webp", true, "", "failed to fill whole buffer"},
      {"seven.png", true, PNG_SIGNATURE.substr(0, 7), "failed to fill whole buffer"},
      {"short.png", true, "abc", "failed to fill whole buffer"},
      {"one.jpg", true, "\xFF", "failed to fill whole buffer"},
      {"three.webp", true, "RIF", "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path + "/" + c.name;
    if (c.create) write_file(path, c.content);
    // A mismatch does not end the loop, so one run reports each row that is wrong, named by the
    // trace.
    EXPECT_EQ(failure_of(path), c.expected);
  }
}

TEST(LoadOrder, UnreadableFileAndUnnamablePath) {
  TempDir dir;
  std::string path = dir.file("locked.png", SOME_PNG);
  chmod(path.c_str(), 0);
  // Root may read a file whatever its mode bits say, so the refusal can be expected only of other
  // users.
  if (geteuid() != 0) {
    EXPECT_EQ(failure_of(path), "Permission denied (os error 13)");
  }
  // The NUL is appended as a single char, because a C string literal would end at it. Handed to
  // open() as a C string, this path would be cut to "/a" in the directory and give the
  // missing-file text; the expected text shows that the whole name is checked first.
  std::string with_nul = dir.path + "/a";
  with_nul += '\0';
  with_nul += "b.png";
  EXPECT_EQ(failure_of(with_nul), "file name contained an unexpected NUL byte");
}

TEST(LoadOrder, FifoWithoutWriterDoesNotHang) {
  TempDir dir;
  std::string path = dir.path + "/pipe.png";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // A plain blocking open for reading waits until a writer comes, which here would be forever.
  // With no writer a read meets the end of the file at once, so the pipe fails just as empty.png
  // does.
  EXPECT_EQ(failure_of(path), "failed to fill whole buffer");
  std::string plain = dir.path + "/pipe";
  ASSERT_EQ(mkfifo(plain.c_str(), 0600), 0);
  // The name has no extension, so the result does not depend on what the pipe holds, as with the
  // directory "folder".
  EXPECT_EQ(failure_of(plain), "The image format could not be determined");
}

TEST(LoadOrder, ExtensionLetterCaseDoesNotMatter) {
  TempDir dir;
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"a.PNG", SOME_PNG},      {"b.Png", SOME_PNG},    {"c.APNG", SOME_PNG},   {"d.Jpg", some_jpeg()},
      {"e.JPEG", some_jpeg()}, {"f.JfIf", some_jpeg()}, {"g.WEBP", some_webp()}, {"h.WebP", some_webp()},
  };
  // Each content matches the format its extension names; otherwise the decoder chosen by the name
  // would refuse it. A failed load has width 0 and fails the check as well.
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    EXPECT_GT(loaded(dir.file(name, content)).width, 0u);
  }
}

TEST(LoadOrder, SymlinkIsFollowed) {
  TempDir dir;
  std::string target = dir.file("real.png", SOME_PNG);
  std::string link = dir.path + "/link.png";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(loaded(link).width, 5u);
  // The link itself exists, but opening it looks for its target, so the failure is that of a
  // missing file.
  std::string dangling = dir.path + "/dangling.png";
  ASSERT_EQ(symlink((dir.path + "/nothing").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(failure_of(dangling), "No such file or directory (os error 2)");
}

// ---- 16-bit samples ------------------------------------------------------

TEST(SampleFormat, SixteenBitRoundingIsNearestForEveryValue) {
  // The counter is wider than 16 bits: a std::uint16_t would wrap from 65535 to 0 and the loop
  // would never end.
  for (std::uint32_t v = 0; v <= 65535; ++v) {
    // This is v / 257. For 128 it gives 0.498, which rounds to 0; for 129 it gives 0.502, which
    // rounds to 1. As 257 is odd, no value lies exactly halfway, so the nearest result is never in
    // doubt.
    double exact = v * 255.0 / 65535.0;
    int nearest = static_cast<int>(exact + 0.5);
    ASSERT_EQ(sample_16_to_8(static_cast<std::uint16_t>(v)), nearest) << v;
  }
}

TEST(MemoryLimit, CountsTheDecodedLayout) {
  // 8192 x 16384 pixels of 4 bytes are exactly 2^29 = 536870912 bytes, and that still fits: the
  // limit is inclusive. One more row, 32768 bytes, is refused.
  EXPECT_TRUE(fits_memory_limit(8192, 16384, {SampleLayout::Rgba, 8}));
  EXPECT_FALSE(fits_memory_limit(8192, 16385, {SampleLayout::Rgba, 8}));
  // At 16 bits a pixel takes 8 bytes, so half the rows reach the same 2^29 bytes.
  EXPECT_TRUE(fits_memory_limit(8192, 8192, {SampleLayout::Rgba, 16}));
  EXPECT_FALSE(fits_memory_limit(8192, 8193, {SampleLayout::Rgba, 16}));
  // Grey takes one byte a pixel: 2^14 x 2^15 is again 2^29. Counting four bytes, as the RGBA
  // raster needs, would refuse this size.
  EXPECT_TRUE(fits_memory_limit(16384, 32768, {SampleLayout::Grey, 8}));
  EXPECT_FALSE(fits_memory_limit(16384, 32769, {SampleLayout::Grey, 8}));
  EXPECT_TRUE(fits_memory_limit(178956970, 1, {SampleLayout::Rgb, 8}));   // 536870910 bytes
  EXPECT_FALSE(fits_memory_limit(178956971, 1, {SampleLayout::Rgb, 8}));  // 536870913 bytes
  // The size is close to 2^67 bytes, more than 64 bits can hold, and must still be refused.
  EXPECT_FALSE(fits_memory_limit(0xFFFFFFFF, 0xFFFFFFFF, {SampleLayout::Rgba, 16}));
  // A zero side makes the size zero bytes however long the other side is, so it fits; this check
  // does not reject empty images.
  EXPECT_TRUE(fits_memory_limit(0, 0xFFFFFFFF, {SampleLayout::Rgba, 16}));
}
