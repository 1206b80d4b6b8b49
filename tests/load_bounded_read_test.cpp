// Loading reads what the image needs, not what the file holds: a small
// JPEG or WebP followed by a gigabyte (a hole in a sparse file, costing
// nothing on disk), a stream that never ends after the image, a RIFF size
// claiming 4 GiB, a gigabyte of Exif before the image. Each run has an
// address space that the README's memory formula allows for a tiny image
// plus a margin, so a loader that held the file would fail.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "image_fixtures.h"
#include "support/run_program.h"
#include "support/sanitized.h"

namespace {

using fixtures::Bytes;

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t GIB = 1024 * MIB;

// The formula for 1x1 images: 4 MiB, the rasters' few bytes, and X_base:
// the JPEG loader's two 64 KiB buffers, or a WebP's image chunks (bytes
// here) and libwebp's working image. The margin covers the address space
// that the program's libraries map beyond what they touch.
constexpr std::uint64_t LIMIT = 4 * MIB + 128 * 1024 + 12 * MIB;

std::string compose_request(const std::string& base, const std::string& person, const std::string& out) {
  return "{\"op\":\"compose\",\"base\":" + json_string(base) + ",\"person\":" + json_string(person) +
         ",\"out\":" + json_string(out) + ",\"box\":{\"x\":0,\"y\":0,\"w\":1,\"h\":1}}";
}

std::string success_json(const std::string& out) {
  return "{\"engine\":\"velvane/0.1.0\",\"height\":1,\"ok\":true,\"out\":" + json_string(out) + ",\"width\":1}\n";
}

// `head` followed by a hole, or `head`, a hole and `tail`, as a sparse file.
std::string sparse_file(const std::string& path, const Bytes& head, std::uint64_t hole, const Bytes& tail = "") {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(head.size() + hole)), 0);
  if (!tail.empty()) {
    EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + hole)),
              static_cast<ssize_t>(tail.size()));
  }
  close(fd);
  return path;
}

Bytes u32_le(std::uint32_t v) {
  Bytes out;
  fixtures::put_u32_le(out, v);
  return out;
}

class BoundedRead : public testing::Test {
 protected:
  void SetUp() override {
    if (SANITIZED) GTEST_SKIP() << "address-space limits do not work with AddressSanitizer";
  }
  void expect_run(const std::string& base, const std::string& expected) {
    StreamSetup setup;
    setup.address_space_limit = LIMIT;
    std::string out = dir.path + "/out.png";
    ProgramRun run = run_velvane_with(compose_request(base, person, out), setup);
    EXPECT_EQ(run.out, expected == "ok" ? success_json(out) : failure_json(expected));
    EXPECT_EQ(run.status, expected == "ok" ? 0 : 1);
    EXPECT_EQ(run.err, "");
  }
  fixtures::TempDir dir;
  std::string person = dir.file("person.png", [] {
    fixtures::PngImage img;
    img.width = 1, img.height = 1, img.samples = {10, 20, 30, 255};
    return fixtures::make_png(img);
  }());
};

Bytes one_pixel_jpeg(bool progressive) {
  fixtures::JpegImage img;
  img.width = 1, img.height = 1, img.samples = {200, 100, 50};
  img.progressive = progressive;
  return fixtures::encode_jpeg(img);
}

Bytes one_pixel_webp() { return fixtures::encode_webp_lossless_rgba({200, 100, 50, 255}, 1, 1); }

TEST_F(BoundedRead, JpegFollowedByAGigabyte) {
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    expect_run(sparse_file(dir.path + "/hole.jpg", one_pixel_jpeg(progressive), GIB), "ok");
  }
}

TEST_F(BoundedRead, JpegFromAStreamThatNeverEnds) {
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    fixtures::FedPipe stream(one_pixel_jpeg(progressive), "endless.jpg", true);
    expect_run(stream.path, "ok");
  }
}

TEST_F(BoundedRead, WebpClaimingFourGigabytes) {
  Bytes file = one_pixel_webp();
  file.replace(4, 4, u32_le(0xFFFFFFF0u));
  expect_run(sparse_file(dir.path + "/claim.webp", file, GIB), "底图读取失败: failed to fill whole buffer");
}

TEST_F(BoundedRead, WebpWithAGigabyteOfExif) {
  Bytes image = fixtures::webp_chunks(one_pixel_webp());
  Bytes vp8x = Bytes("VP8X", 4) + u32_le(10) + Bytes("\x08\0\0\0\0\0\0\0\0\0", 10);
  const std::uint64_t exif = GIB;
  Bytes exif_header = Bytes("EXIF", 4) + u32_le(static_cast<std::uint32_t>(exif));
  std::uint32_t payload = static_cast<std::uint32_t>(4 + vp8x.size() + exif_header.size() + exif + image.size());
  Bytes head = Bytes("RIFF", 4) + u32_le(payload) + "WEBP";
  // Before the image: seeked over in a file.
  expect_run(sparse_file(dir.path + "/before.webp", head + vp8x + exif_header, exif, image), "ok");
  // After the image: only its presence is checked.
  Bytes after = head + vp8x + image + exif_header;
  expect_run(sparse_file(dir.path + "/after.webp", after, exif), "ok");
  // From a stream, 64 MiB of it read and discarded.
  const std::uint64_t streamed = 64 * MIB;
  Bytes small_head = Bytes("RIFF", 4) +
                     u32_le(static_cast<std::uint32_t>(4 + vp8x.size() + exif_header.size() + streamed + image.size())) +
                     "WEBP" + vp8x + Bytes("EXIF", 4) + u32_le(static_cast<std::uint32_t>(streamed));
  fixtures::FedPipe stream(small_head + Bytes(streamed, 'e') + image, "stream.webp");
  expect_run(stream.path, "ok");
}

}  // namespace
