// The whole program under faults of its surroundings: writes that fail
// midway, standard output closed or without a reader, memory running out in
// each step, and inputs that are not ordinary files or end early. Every run
// must end with its one result line (or none, where standard output cannot
// take it) and the usual status, never by a signal of its own making, a hang
// or a partial output file.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <variant>

#include "image_fixtures.h"
#include "pipeline/decode/load.h"
#include "pipeline/stages/blend.h"
#include "pipeline/stages/resample.h"
#include "support/run_program.h"
#include "support/sanitized.h"

namespace {

using fixtures::Bytes;

constexpr std::uint64_t MIB = 1024 * 1024;

std::string compose_request(const std::string& base, const std::string& person, const std::string& out,
                            double box_size = 1.0) {
  std::string size = std::to_string(box_size);
  return "{\"op\":\"compose\",\"base\":" + json_string(base) + ",\"person\":" + json_string(person) +
         ",\"out\":" + json_string(out) + ",\"box\":{\"x\":0,\"y\":0,\"w\":" + size + ",\"h\":" + size + "}}";
}

std::string success_json(const std::string& out, std::uint32_t width, std::uint32_t height) {
  return "{\"engine\":\"velvane/0.1.0\",\"height\":" + std::to_string(height) + ",\"ok\":true,\"out\":" +
         json_string(out) + ",\"width\":" + std::to_string(width) + "}\n";
}

// An 8-bit RGBA PNG of noise: it compresses to about its raw size in every
// output format, so writing it takes many bytes.
Bytes noise_png(std::uint32_t width, std::uint32_t height) {
  fixtures::PngImage img;
  img.width = width, img.height = height;
  std::uint32_t state = 12345;
  for (std::uint32_t i = 0; i < width * height * 4; ++i) {
    state = state * 1664525u + 1013904223u;
    img.samples.push_back(static_cast<std::uint16_t>(state >> 24));
  }
  return fixtures::make_png(img);
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

void expect_failure(const ProgramRun& run, const std::string& reason) {
  EXPECT_EQ(run.out, failure_json(reason));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
}

// ---- Writing fails midway -------------------------------------------------

class WriteFaults : public testing::Test {
 protected:
  fixtures::TempDir dir;
  std::string base = dir.file("base.png", noise_png(300, 300));
  std::string person = dir.file("person.png", noise_png(7, 5));
};

TEST_F(WriteFaults, FileSizeLimitFailsTheSaveAndLeavesNoFile) {
  StreamSetup setup;
  setup.file_size_limit = 4096;
  for (const std::string name : {"out.png", "out.jpg", "out.webp"}) {
    // A new file, and an existing file that must stay as it was.
    for (bool existing : {false, true}) {
      std::string out = dir.path + "/" + name;
      if (existing) write_file(out, "earlier");
      std::set<std::string> before = entries(dir.path);
      ProgramRun run = run_velvane_with(compose_request(base, person, out, 0.1), setup);
      expect_failure(run, "保存输出失败: File too large (os error 27)");
      EXPECT_EQ(entries(dir.path), before) << name;
      if (existing) {
        EXPECT_EQ(read_file(out), "earlier") << name;
      }
      unlink(out.c_str());
    }
  }
}

TEST_F(WriteFaults, DeviceWithoutSpace) {
  std::string out = dir.path + "/full.webp";
  ASSERT_EQ(symlink("/dev/full", out.c_str()), 0);
  expect_failure(run_velvane(compose_request(base, person, out, 0.1)),
                 "保存输出失败: No space left on device (os error 28)");
}

TEST_F(WriteFaults, FullFileSystemFailsTheSaveAndLeavesNoFile) {
  std::string small = dir.path + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  for (const std::string name : {"out.png", "out.jpg", "out.webp", "deeper/out.webp"}) {
    std::string out = small + "/" + name;
    ProgramRun run = run_velvane(compose_request(base, person, out, 0.1));
    expect_failure(run, "保存输出失败: No space left on device (os error 28)");
    struct stat info;
    EXPECT_NE(stat(out.c_str(), &info), 0) << name;
  }
  // The directory made on the way stays, and nothing else is left.
  EXPECT_EQ(entries(small), (std::set<std::string>{"deeper"}));
  EXPECT_EQ(entries(small + "/deeper"), std::set<std::string>{});
}

// A replacing file takes the old file's owner and group, and gives back the
// blocks allocated past its end, before it gets the old name. A refusal that
// only means "not allowed" (EPERM: the owner stays the caller's) lets the
// save go on; the file system failing either step fails the save, and the old
// file stays as it was with no other name beside it.
TEST_F(WriteFaults, ReplacingFileSystemFaultsFailTheSave) {
  struct Case {
    long call;
    int error;
    std::string reason;  // empty: the save succeeds
  };
  const Case cases[] = {
      {SYS_ftruncate, EIO, "保存输出失败: Input/output error (os error 5)"},
      {SYS_fchown, EIO, "保存输出失败: Input/output error (os error 5)"},
      {SYS_fchown, EPERM, ""},
      {SYS_fchown, EINVAL, ""},
  };
  const std::string out = dir.path + "/out.png";
  for (const Case& c : cases) {
    SCOPED_TRACE("system call " + std::to_string(c.call) + " failing with " + std::strerror(c.error));
    write_file(out, "earlier");
    StreamSetup setup;
    setup.failing_calls = {{c.call, c.error}};
    ProgramRun run = run_velvane_with(compose_request(base, person, out, 0.1), setup);
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"base.png", "person.png", "out.png"}));
    if (c.reason.empty()) {
      EXPECT_EQ(run.out, success_json(out, 300, 300));
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(read_file(out).substr(0, 4), "\x89PNG");
    } else {
      expect_failure(run, c.reason);
      EXPECT_EQ(read_file(out), "earlier");
    }
  }
}

// ---- Standard output ------------------------------------------------------

TEST(OutputStreamFaults, ResultLineLostAfterTheImageIsWritten) {
  fixtures::TempDir dir;
  std::string base = dir.file("base.png", noise_png(8, 6));
  std::string person = dir.file("person.png", noise_png(3, 3));
  std::string out = dir.path + "/out.webp";

  StreamSetup closed;
  closed.stdout_closed = true;
  ProgramRun run = run_velvane_with(compose_request(base, person, out, 0.5), closed);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(read_file(out).empty());
  unlink(out.c_str());

  StreamSetup gone;
  gone.stdout_reader_gone = true;
  run = run_velvane_with(compose_request(base, person, out, 0.5), gone);
  EXPECT_EQ(run.status, 128 + SIGPIPE);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(read_file(out).empty());
}

// ---- Memory runs out --------------------------------------------------------

class MemoryFaults : public testing::Test {
 protected:
  void SetUp() override {
    if (SANITIZED) GTEST_SKIP() << "address-space limits do not work with AddressSanitizer";
  }
  // The program itself runs in well under 16 MiB of address space; each limit
  // below lies near the middle of the range in which the step named fails
  // and the steps before it succeed.
  static ProgramRun run_limited(const std::string& input, std::uint64_t limit) {
    StreamSetup setup;
    setup.address_space_limit = limit;
    return run_velvane_with(input, setup);
  }
  fixtures::TempDir dir;
  std::string small = dir.file("small.png", noise_png(4, 4));
};

TEST_F(MemoryFaults, RequestTooLargeToParse) {
  // Two bytes of text per value, about forty bytes per value parsed.
  std::string many = "[0";
  for (int i = 0; i < 2000000; ++i) many += ",0";
  many += "]";
  expect_failure(run_limited(many, 32 * MIB), "无法读取 stdin");
}

TEST_F(MemoryFaults, EachStepFailsWithItsFamily) {
  // 15.3 MiB as a raster.
  std::string big = dir.file("big.png", noise_png(2000, 2000));
  std::string out = dir.path + "/out.webp";
  // One row of 4 MB as a raster.
  std::string wide = dir.file("wide.png", noise_png(1000000, 1));
  std::string wide_out = dir.path + "/wide-out.png";
  // One row of 256 KiB as a raster.
  std::string jpeg_wide = dir.file("jpeg-wide.png", noise_png(65535, 1));
  std::string jpeg_out = dir.path + "/wide-out.jpg";
  struct Case {
    std::string step, request;
    std::uint64_t limit;
    std::string reason;
  };
  const Case cases[] = {
      {"base raster", compose_request(big, small, out), 16 * MIB, "底图读取失败: Memory limit exceeded"},
      {"person raster", compose_request(small, big, out), 16 * MIB, "人物图读取失败: Memory limit exceeded"},
      // The base fits; the person at the box's size (all of the base) does
      // not fit beside it.
      {"fitted person", compose_request(big, small, out), 30 * MIB, "人物图读取失败: Memory limit exceeded"},
      // The canvas fits; the JPEG writer's eight rows of three planes (six
      // times the canvas's one row) do not fit beside it.
      {"output", compose_request(jpeg_wide, small, jpeg_out, 0.001), 6 * MIB + MIB / 2,
       "保存输出失败: Memory limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::set<std::string> before = entries(dir.path);
    expect_failure(run_limited(c.request, c.limit), c.reason);
    EXPECT_EQ(entries(dir.path), before);
  }
  // With room for them, the runs succeed. The PNG writer takes a wide row in
  // pieces: the canvas of one 4 MB row needs little beside it.
  EXPECT_EQ(run_limited(compose_request(big, small, out, 0.001), 64 * MIB).out, success_json(out, 2000, 2000));
  EXPECT_EQ(run_limited(compose_request(jpeg_wide, small, jpeg_out, 0.001), 16 * MIB).out,
            success_json(jpeg_out, 65535, 1));
  EXPECT_EQ(run_limited(compose_request(wide, small, wide_out, 0.001), 40 * MIB).out,
            success_json(wide_out, 1000000, 1));
}

// A base of one very wide row, 16 M pixels in a 2 KB file of 1-bit grey: the
// canvas takes 64 MiB, and writing it as PNG takes no more than the README's
// X_out (4 MiB) beside it, where rows held whole took 14 times the canvas.
// The limit is the README's peak for the run, 4 MiB + 4·B (with its 2 MiB of
// huge page) + X_out, and 16 MiB to spare for the address space that is not
// resident memory (the libraries' mappings).
TEST_F(MemoryFaults, VeryWideRowIsWrittenInBoundedMemory) {
  constexpr std::uint32_t WIDTH = 16u << 20;
  // The row: white, but for the first eight pixels of every 8192, black.
  Bytes raw(1 + WIDTH / 8, '\xff');
  raw[0] = '\0';  // filter type None
  for (std::size_t k = 1; k < raw.size(); k += 1024) raw[k] = '\0';
  std::string base = dir.file("wide.png", fixtures::PNG_SIGNATURE +
                                              fixtures::png_chunk("IHDR", fixtures::ihdr_data(WIDTH, 1, 1, 0, false)) +
                                              fixtures::png_chunk("IDAT", fixtures::zlib_compress(raw)) +
                                              fixtures::png_chunk("IEND", ""));
  ASSERT_LT(read_file(base).size(), 16384u);
  fixtures::PngImage red;
  red.width = red.height = 1;
  red.samples = {250, 10, 20, 255};
  std::string person = dir.file("red.png", fixtures::make_png(red));
  std::string out = dir.path + "/out.png";

  const std::uint64_t limit = 4 * MIB + 4 * std::uint64_t{WIDTH} + 2 * MIB + 4 * MIB + 16 * MIB;
  std::string request = "{\"op\":\"compose\",\"base\":" + json_string(base) + ",\"person\":" +
                        json_string(person) + ",\"out\":" + json_string(out) +
                        ",\"box\":{\"x\":0,\"y\":0,\"w\":0.00000001,\"h\":1}}";
  ProgramRun run = run_limited(request, limit);
  EXPECT_EQ(run.out, success_json(out, WIDTH, 1));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");

  auto loaded = load_rgba(out);
  ASSERT_TRUE(loaded.ok()) << loaded.failure().detail;
  const RgbaRaster& image = loaded.value();
  ASSERT_EQ(image.width, WIDTH);
  ASSERT_EQ(image.height, 1u);
  // The person's one pixel, then the base's.
  std::size_t wrong = 0, first_wrong = 0;
  for (std::uint32_t x = 0; x < WIDTH; ++x) {
    std::uint8_t grey = x % 8192 < 8 ? 0 : 255;
    std::array<std::uint8_t, 4> want = x == 0 ? std::array<std::uint8_t, 4>{250, 10, 20, 255}
                                              : std::array<std::uint8_t, 4>{grey, grey, grey, 255};
    if (std::memcmp(&image.pixels[4 * std::size_t{x}], want.data(), 4) != 0 && wrong++ == 0) first_wrong = x;
  }
  EXPECT_EQ(wrong, 0u) << "first wrong pixel at x = " << first_wrong;
}

TEST_F(MemoryFaults, DecoderLibrariesOutOfMemoryFailAsOverTheLimit) {
  // libjpeg keeps a progressive file's coefficients, 2 bytes per sample
  // (51.5 MiB here), before the 34.3 MiB raster is made.
  fixtures::JpegImage progressive;
  progressive.width = progressive.height = 3000;
  progressive.full_chroma = progressive.progressive = true;
  progressive.samples.assign(std::size_t{3000} * 3000 * 3, 77);
  std::string jpeg = dir.file("big.jpg", fixtures::encode_jpeg(progressive));
  // libwebp decodes a lossy file's alpha plane (here coded losslessly)
  // after the 61 MiB raster, taking up to 2 bytes per pixel more, and
  // reports that it could not as a bitstream error.
  std::vector<std::uint8_t> rgba(std::size_t{4000} * 4000 * 4, 200);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 100;
  std::string webp = dir.file("alpha.webp", fixtures::encode_webp_lossy_rgba(rgba, 4000, 4000));
  rgba = {};
  // libspng keeps an Exif chunk (32 MiB here) in memory of its own.
  fixtures::PngImage exif = fixtures::small_rgba_png();
  exif.before_idat = fixtures::png_chunk("eXIf", Bytes("MM\0*", 4) + Bytes(32 * MIB, '\0'));
  std::string png = dir.file("exif.png", fixtures::make_png(exif));
  std::string out = dir.path + "/out.webp";
  expect_failure(run_limited(compose_request(png, small, out, 0.001), 24 * MIB), "底图读取失败: Memory limit exceeded");
  expect_failure(run_limited(compose_request(jpeg, small, out, 0.001), 52 * MIB), "底图读取失败: Memory limit exceeded");
  expect_failure(run_limited(compose_request(webp, small, out, 0.001), 92 * MIB), "底图读取失败: Memory limit exceeded");
  // All three load with enough room.
  EXPECT_EQ(run_limited(compose_request(png, small, out, 0.001), 96 * MIB).status, 0);
  EXPECT_EQ(run_limited(compose_request(jpeg, small, out, 0.001), 160 * MIB).status, 0);
  EXPECT_EQ(run_limited(compose_request(webp, small, out, 0.001), 160 * MIB).status, 0);
}

TEST_F(MemoryFaults, VeryWideOneRowPersonFitsWithinTheFormula) {
  // A person of one row 4 Mi pixels wide (16 MiB as a raster) fitted to the
  // whole 100 x 60 base and to a 10 x 6 box in its corner: every output row
  // has the same window, and the columns' windows of about 250000 and 2.5
  // million source pixels would take 24 bytes per source pixel as a whole
  // table, the intermediate row 16 more. The limit is the formula with its
  // fitting term, 4·P + 4·T and at most 11 MiB of the resampler's own, and a
  // margin for the program itself (about 6 MiB of address space) and the
  // readers.
  const std::uint32_t width = 4 * 1024 * 1024, base_width = 100, base_height = 60;
  fixtures::PngImage person;
  person.width = width, person.height = 1;
  RgbaRaster raster = make_raster(width, 1);
  person.samples.resize(std::size_t{4} * width);
  for (std::size_t i = 0; i < person.samples.size(); ++i) {
    auto v = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : (i * 37 + (i >> 14)) % 256);  // opaque
    person.samples[i] = v;
    raster.pixels[i] = v;
  }
  std::string person_path = dir.file("wide-person.png", fixtures::make_png(person));
  person = {};
  std::string base_path = dir.file("base.png", fixtures::make_png(fixtures::small_rgba_png(base_width, base_height)));
  RgbaRaster base = load_rgba(base_path).value();
  std::string out = dir.path + "/out.png";

  for (double box : {1.0, 0.1}) {
    SCOPED_TRACE(box);
    auto box_width = static_cast<std::uint32_t>(std::lround(box * base_width));
    auto box_height = static_cast<std::uint32_t>(std::lround(box * base_height));
    const std::uint64_t P = width, B = std::uint64_t{base_width} * base_height, T = std::uint64_t{box_width} * box_height;
    std::uint64_t formula = 4 * MIB + 4 * B + 4 * P + 4 * T + 11 * MIB;
    ProgramRun run = run_limited(compose_request(base_path, person_path, out, box), formula + 28 * MIB);
    ASSERT_EQ(run.out, success_json(out, base_width, base_height));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");

    // The fitted person, whose rows are all the same, is blended into the
    // box in the canvas's corner (its alpha, summed over millions of
    // weights, may end a little below 255, and a covered pixel becomes
    // opaque); the base shows elsewhere.
    RgbaRaster fitted = resample_lanczos3(raster, box_width, box_height);
    std::size_t row = std::size_t{4} * box_width;
    for (std::uint32_t y = 1; y < box_height; ++y)
      ASSERT_EQ(std::memcmp(fitted.pixels.data(), fitted.pixels.data() + y * row, row), 0);
    RgbaRaster expected = base;
    for (std::uint32_t y = 0; y < box_height; ++y)
      for (std::uint32_t x = 0; x < box_width; ++x) {
        std::uint8_t* q = expected.pixels.data() + std::size_t{4} * (std::size_t{y} * base_width + x);
        const std::uint8_t* p = fitted.pixels.data() + std::size_t{4} * (std::size_t{y} * box_width + x);
        if (p[3] == 0) continue;
        for (int c = 0; c < 3; ++c) q[c] = blend_channel(q[c], p[c], p[3]);
        q[3] = 255;
      }
    auto canvas = load_rgba(out);
    ASSERT_TRUE(canvas.ok());
    EXPECT_EQ(canvas.value().pixels, expected.pixels);
  }
}

// ---- Inputs that are not ordinary files, or end early ----------------------

TEST(InputFaults, SpecialFilesAndShortFiles) {
  fixtures::TempDir dir;
  std::string person = dir.file("person.png", noise_png(3, 3));
  std::string out = dir.path + "/out.webp";
  auto link_to = [&](const std::string& target, const std::string& name) {
    std::string path = dir.path + "/" + name;
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
    return path;
  };
  auto fifo = [&](const std::string& name) {
    std::string path = dir.path + "/" + name;
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
  };
  auto directory = [&](const std::string& name) {
    std::string path = dir.path + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
    return path;
  };
  Bytes png = noise_png(20, 20);
  fixtures::JpegImage jpeg_image;
  jpeg_image.width = jpeg_image.height = 16;
  jpeg_image.samples = fixtures::pattern(16 * 16 * 3, 1);
  Bytes jpeg = fixtures::encode_jpeg(jpeg_image);
  Bytes webp = fixtures::encode_webp_lossless_rgba(fixtures::pattern(16 * 16 * 4, 2), 16, 16);

  const std::string SHORT = "failed to fill whole buffer";
  struct Case {
    std::string base, detail;
  };
  const Case cases[] = {
      // A FIFO without a writer opens at once and reads as empty.
      {fifo("fifo.png"), SHORT},
      {fifo("fifo.jpg"), SHORT},
      {fifo("fifo.webp"), SHORT},
      // An endless device stops at its first bytes: no signature.
      {link_to("/dev/zero", "zero.png"), "Format error decoding Png: Invalid PNG signature."},
      {link_to("/dev/zero", "zero.jpg"), "Format error decoding Jpeg: Error parsing image. Illegal start bytes:0000"},
      {link_to("/dev/zero", "zero.webp"), "Format error decoding WebP: Invalid RIFF signature: [0, 0, 0, 0]"},
      {link_to("/dev/null", "null.png"), SHORT},
      {directory("folder.png"), "Is a directory (os error 21)"},
      // Files shorter than their headers say.
      {dir.file("short.png", png.substr(0, png.size() / 2)), SHORT},
      {dir.file("short.jpg", jpeg.substr(0, jpeg.size() / 2)), "Format error decoding Jpeg: Premature end of JPEG file"},
      {dir.file("short.webp", webp.substr(0, webp.size() / 2)), SHORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    expect_failure(run_velvane(compose_request(c.base, person, out)), "底图读取失败: " + c.detail);
    expect_failure(run_velvane(compose_request(person, c.base, out)), "人物图读取失败: " + c.detail);
  }
}

// A header that promises a large image over data that ends after a few rows
// costs the memory of the rows reached, not of the image promised: the
// raster's pages are made present only a step ahead of the decoder.
TEST(InputFaults, LargeHeaderOverFewRowsTakesLittleMemory) {
  fixtures::TempDir dir;
  std::string person = dir.file("person.png", noise_png(3, 3));
  std::string out = dir.path + "/out.png";
  constexpr std::uint32_t SIDE = 8192, ROWS = 16;  // a 256 MiB raster, within the 512 MiB an image may take
  Bytes png_rows;
  for (std::uint32_t y = 0; y < ROWS; ++y) {
    std::vector<std::uint8_t> row = fixtures::pattern(std::size_t{SIDE} * 4, y);
    png_rows += '\0';
    png_rows.append(row.begin(), row.end());
  }
  Bytes png = fixtures::PNG_SIGNATURE + fixtures::png_chunk("IHDR", fixtures::ihdr_data(SIDE, SIDE, 8, 6, false)) +
              fixtures::png_chunk("IDAT", fixtures::zlib_compress(png_rows)) + fixtures::png_chunk("IEND", "");
  fixtures::JpegImage strip;
  strip.width = SIDE;
  strip.height = ROWS;
  strip.samples = fixtures::pattern(std::size_t{SIDE} * ROWS * 3, 3);
  Bytes jpeg = fixtures::with_jpeg_size(fixtures::encode_jpeg(strip), SIDE, SIDE);
  for (const std::string& base : {dir.file("tall.png", png), dir.file("tall.jpg", jpeg)}) {
    SCOPED_TRACE(base);
    ProgramRun run = run_velvane(compose_request(base, person, out));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.rfind("{\"ok\":false,\"reason\":\"底图读取失败: ", 0), 0u) << run.out;
    EXPECT_LT(run.peak_rss_kib, 128 * 1024);  // the whole raster alone would be 256 MiB
  }
}

TEST(InputFaults, FifoWhoseWriterStopsHalfway) {
  fixtures::TempDir dir;
  std::string person = dir.file("person.png", noise_png(3, 3));
  std::string base = dir.path + "/base.png";
  ASSERT_EQ(mkfifo(base.c_str(), 0600), 0);
  Bytes png = noise_png(20, 20);
  // The writer sends half the file and goes, whether the program has
  // opened its end yet or not: either way the file ends early.
  std::thread writer([&] {
    int fd = open(base.c_str(), O_WRONLY);
    if (fd < 0) return;
    ssize_t written = write(fd, png.data(), png.size() / 2);
    (void)written;
    close(fd);
  });
  ProgramRun run = run_velvane(compose_request(base, person, dir.path + "/out.webp"));
  // Unblocks the writer if the program never opened the FIFO.
  int unblock = open(base.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (unblock >= 0) close(unblock);
  expect_failure(run, "底图读取失败: failed to fill whole buffer");
}

}  // namespace
