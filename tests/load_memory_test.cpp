// PNG bases of odd shapes (very wide single rows, low bit depths over a few
// megapixels) load in the memory of their raster plus the loader's bounded
// share, as the README's formula counts it: each run gets an address-space
// limit of the formula's terms for the case and a margin, and a run that
// needs more fails the test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <variant>

#include "image_fixtures.h"
#include "pipeline/decode/load.h"
#include "support/run_program.h"

namespace {

using fixtures::Bytes;

constexpr std::uint64_t MIB = 1024 * 1024;

// The program's own address space (code, libraries, stacks), with room for
// the small person image and the other stages' rows.
constexpr std::uint64_t PROGRAM = 8 * MIB;
// Each raster is mapped in whole 2 MiB pages, with one more page while it is
// being aligned; and the margin of every limit below.
constexpr std::uint64_t MARGIN = 8 * MIB;

std::uint64_t raster_space(std::uint64_t pixels) {
  return (4 * pixels + 2 * MIB - 1) / (2 * MIB) * (2 * MIB) + 2 * MIB;
}

std::string request(const std::string& base, const std::string& person, const std::string& out, double box) {
  std::string size = std::to_string(box);
  return "{\"op\":\"compose\",\"base\":" + json_string(base) + ",\"person\":" + json_string(person) +
         ",\"out\":" + json_string(out) + ",\"box\":{\"x\":0,\"y\":0,\"w\":" + size + ",\"h\":" + size + "}}";
}

std::string success_json(const std::string& out, std::uint32_t width, std::uint32_t height) {
  return "{\"engine\":\"velvane/0.1.0\",\"height\":" + std::to_string(height) +
         ",\"ok\":true,\"out\":" + json_string(out) + ",\"width\":" + std::to_string(width) + "}\n";
}

// `binary` as in StreamSetup: the limits below hold for the streamed run and
// for the whole-raster run alike.
ProgramRun run_limited(const std::string& input, std::uint64_t limit, const std::string& binary = {}) {
  StreamSetup setup;
  setup.address_space_limit = limit;
  setup.binary = binary;
  return run_velvane_with(input, setup);
}

// build/velvane, then the whole-raster build.
std::vector<std::string> both_runs() { return {"", whole_raster_binary()}; }

// A file with a text chunk after IHDR, which sends it to libspng's decode.
Bytes with_text(const Bytes& png) {
  return png.substr(0, 33) + fixtures::png_chunk("tEXt", Bytes("Title") + '\0' + "x") + png.substr(33);
}

// A fully transparent person: the canvas keeps the base's pixels exactly.
Bytes clear_person() {
  fixtures::PngImage img;
  img.width = img.height = 4;
  img.samples.assign(4 * 4 * 4, 0);
  return fixtures::make_png(img);
}

class LoadMemory : public testing::Test {
 protected:
  void SetUp() override {
    if (SANITIZED) GTEST_SKIP() << "address-space limits do not work with AddressSanitizer";
  }
  fixtures::TempDir dir;
  std::string person = dir.file("person.png", clear_person());
};

}  // namespace

// One row of 2^23 pixels (1 MiB of 1-bit samples, a 32 MiB raster), and one
// of 2^21 16-bit samples (4 MiB, an 8 MiB raster). Loaded the plain way,
// interlaced or not, the loader needs no row beside the raster; through
// libspng (a text chunk), its two scanlines and the row handed over, three
// of the file's rows, and one more when interlaced. Then the box fails:
// the line comes after both loads, and only they count.
TEST_F(LoadMemory, VeryWideSingleRows) {
  struct Case {
    const char* what;
    std::uint32_t width;
    int depth;
    bool interlaced, text;
    std::uint64_t rows;  // the file's rows beside the raster
  };
  const Case cases[] = {
      {"1-bit", 1u << 23, 1, false, false, 0},
      {"1-bit, text", 1u << 23, 1, false, true, 3},
      {"1-bit, interlaced", 1u << 23, 1, true, false, 0},
      {"1-bit, interlaced, text", 1u << 23, 1, true, true, 4},
      {"16-bit", 1u << 21, 16, false, false, 0},
      {"16-bit, interlaced", 1u << 21, 16, true, false, 0},
      {"16-bit, interlaced, text", 1u << 21, 16, true, true, 4},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::PngImage img;
    img.width = c.width, img.height = 1, img.depth = c.depth, img.color_type = 0, img.interlaced = c.interlaced;
    img.samples.resize(c.width);
    for (std::uint32_t x = 0; x < c.width; ++x)
      img.samples[x] = static_cast<std::uint16_t>(c.depth == 1 ? x % 3 == 0 : x);
    Bytes file = fixtures::make_png(img);
    std::string base = dir.file("wide.png", c.text ? with_text(file) : file);
    const std::uint64_t row_bytes = (std::uint64_t{c.width} * c.depth + 7) / 8 + 1;
    const std::uint64_t limit = PROGRAM + raster_space(c.width) + c.rows * row_bytes + MARGIN;
    for (const std::string& binary : both_runs()) {
      ProgramRun run = run_limited(request(base, person, dir.path + "/out.png", 0), limit, binary);
      EXPECT_EQ(run.out, failure_json("box.w / box.h 必须大于 0")) << binary;
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "");
    }
  }
}

// A 1-bit and a 2-bit palette base of 3 MP (a 12 MiB raster), written as PNG
// and as JPEG: the loader's rows are small, and the run needs the raster,
// the person's and the writer's few rows. The output holds the base's pixels.
TEST_F(LoadMemory, LowBitDepthBaseOfAFewMegapixels) {
  constexpr std::uint32_t W = 2048, H = 1536;
  // Writing: a few rows of the canvas and the encoder's own state.
  constexpr std::uint64_t WRITER = 4 * MIB;
  struct Case {
    const char* what;
    int depth, colour_type;
    bool interlaced, text;
  };
  const Case cases[] = {
      {"1-bit grey", 1, 0, false, false},
      {"1-bit grey, text", 1, 0, false, true},
      {"1-bit grey, interlaced", 1, 0, true, false},
      {"2-bit palette", 2, 3, false, false},
  };
  const std::uint8_t palette[] = {10, 20, 30, 200, 100, 0, 0, 0, 255, 250, 250, 250};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::PngImage img;
    img.width = W, img.height = H, img.depth = c.depth, img.color_type = c.colour_type, img.interlaced = c.interlaced;
    img.vary_filters = true;
    img.samples.resize(std::size_t{W} * H);
    std::vector<std::uint8_t> expected;
    expected.reserve(std::size_t{W} * H * 4);
    for (std::uint32_t y = 0; y < H; ++y) {
      for (std::uint32_t x = 0; x < W; ++x) {
        std::uint16_t v = static_cast<std::uint16_t>(((x / 7) ^ (y / 5) ^ (x * y / 97)) % (1u << c.depth));
        img.samples[std::size_t{y} * W + x] = v;
        if (c.colour_type == 0) {
          std::uint8_t l = v ? 255 : 0;
          expected.insert(expected.end(), {l, l, l, 255});
        } else {
          expected.insert(expected.end(), {palette[3 * v], palette[3 * v + 1], palette[3 * v + 2], 255});
        }
      }
    }
    if (c.colour_type == 3) img.before_idat = fixtures::png_chunk("PLTE", Bytes(palette, palette + sizeof palette));
    Bytes file = fixtures::make_png(img);
    std::string base = dir.file("base.png", c.text ? with_text(file) : file);
    for (const auto& [format, binary] : {std::pair{"png", both_runs()[0]}, std::pair{"png", both_runs()[1]},
                                         std::pair{"jpg", both_runs()[0]}, std::pair{"jpg", both_runs()[1]}}) {
      SCOPED_TRACE(std::string(format) + " " + binary);
      std::string out = dir.path + "/out." + format;
      const std::uint64_t limit = PROGRAM + raster_space(std::uint64_t{W} * H) + raster_space(16) + WRITER + MARGIN;
      ProgramRun run = run_limited(request(base, person, out, 0.01), limit, binary);
      EXPECT_EQ(run.out, success_json(out, W, H));
      EXPECT_EQ(run.err, "");
      auto decoded = load_rgba(out);
      ASSERT_TRUE(decoded.ok());
      const RgbaRaster& r = decoded.value();
      ASSERT_EQ(r.pixels.size(), expected.size());
      if (std::string(format) == "png") {
        EXPECT_TRUE(fixtures::raster_bytes(r) == expected);
      } else {
        // JPEG is lossy: the picture, not its bits, within the coder's error.
        std::size_t far = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) far += std::abs(r.pixels[i] - expected[i]) > 96;
        EXPECT_LT(far, expected.size() / 100);
      }
    }
  }
}

namespace {

constexpr std::uint64_t GIB = 1024 * MIB;

// A 1x1 lossless WebP whose VP8L chunk claims `chunk` bytes, the image's own
// bitstream first; the RIFF claims just the chunk. Only the head is
// returned: the rest, to 20 + chunk bytes, is zeros.
Bytes webp_head_in_chunk(const Bytes& bitstream, std::uint32_t chunk) {
  Bytes head = "RIFF";
  fixtures::put_u32_le(head, 4 + 8 + chunk);
  head += "WEBPVP8L";
  fixtures::put_u32_le(head, chunk);
  return head + bitstream;
}

Bytes one_pixel_bitstream() {
  Bytes file = fixtures::encode_webp_lossless_rgba({200, 100, 50, 255}, 1, 1);
  std::uint32_t size = 0;
  for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<std::uint8_t>(file[16 + i]);
  return file.substr(20, size);
}

// `head` and then zeros to `size` bytes, as a sparse file.
std::string sparse_file(const std::string& path, const Bytes& head, std::uint64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
  return path;
}

// A FIFO at `path` that a child process writes `head` and then zeros into
// until no one reads it any more. The FIFO is held open for reading until
// the value goes, so that a reader opening it later finds a writer.
struct FeedingFifo {
  int held = -1;
  pid_t child = -1;
  FeedingFifo(const std::string& path, const Bytes& head) {
    EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
    held = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(held, 0);
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    child = fork();
    if (child == 0) {
      int fd = open(path.c_str(), O_WRONLY);
      char opened = fd >= 0 ? 1 : 0;
      if (write(ready[1], &opened, 1) != 1 || fd < 0) _exit(1);
      static const char zeros[65536] = {};
      if (write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) _exit(0);
      while (write(fd, zeros, sizeof zeros) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    char opened = 0;
    EXPECT_EQ(read(ready[0], &opened, 1), 1);
    EXPECT_EQ(opened, 1);
    close(ready[0]);
  }
  FeedingFifo(const FeedingFifo&) = delete;
  FeedingFifo& operator=(const FeedingFifo&) = delete;
  ~FeedingFifo() {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(held);
  }
};

}  // namespace

// A 1x1 lossless WebP in a VP8L chunk of 1 GiB (a hole after the image, 4
// KiB on disk; or a FIFO that a child fills with zeros): the image's few
// bytes are read, not the chunk, and the rest of the RIFF is only passed
// over. The run fits in the address space of a 1x1 image and the most of
// the bitstream the loader reads for one pixel (1 MiB and 8 bytes). A 1 GiB
// chunk whose bitstream is broken fails as libwebp fails on it, in the same
// space.
TEST_F(LoadMemory, WebpImageInAGigabyteChunk) {
  const std::uint64_t limit = PROGRAM + 2 * raster_space(16) + MIB + 64 * 1024 + MARGIN;
  const std::string out = dir.path + "/out.png";
  const Bytes good = webp_head_in_chunk(one_pixel_bitstream(), static_cast<std::uint32_t>(GIB));
  // The header of a 1x1 image, then zeros: no valid code follows. libwebp's
  // verdict on the whole file, taken on 64 KiB of it.
  Bytes broken = webp_head_in_chunk(one_pixel_bitstream().substr(0, 5), static_cast<std::uint32_t>(GIB));
  Bytes small = webp_head_in_chunk(one_pixel_bitstream().substr(0, 5), 65536);
  small.resize(20 + 65536, '\0');
  int w = 0, h = 0;
  ASSERT_EQ(WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(small.data()), small.size(), &w, &h), nullptr);
  WebPDecoderConfig config;
  WebPInitDecoderConfig(&config);
  ASSERT_EQ(WebPDecode(reinterpret_cast<const std::uint8_t*>(small.data()), small.size(), &config),
            VP8_STATUS_BITSTREAM_ERROR);
  const std::string broken_line = failure_json("底图读取失败: Format error decoding WebP: invalid bitstream");

  struct Case {
    const char* what;
    const Bytes* head;
    bool fifo;
    std::string expected;
  };
  const Case cases[] = {
      {"sparse file", &good, false, success_json(out, 1, 1)},
      {"FIFO", &good, true, success_json(out, 1, 1)},
      {"sparse file, broken bitstream", &broken, false, broken_line},
      {"FIFO, broken bitstream", &broken, true, broken_line},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = dir.path + "/chunk" + std::to_string(n++) + ".webp";
    std::unique_ptr<FeedingFifo> fifo;
    if (c.fifo) {
      fifo = std::make_unique<FeedingFifo>(base, *c.head);
    } else {
      sparse_file(base, *c.head, 20 + GIB);
    }
    ProgramRun run = run_limited(request(base, person, out, 1), limit);
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.status, c.expected == broken_line ? 1 : 0);
    EXPECT_EQ(run.err, "");
  }
}

// A 1x1 lossy image with alpha whose ALPH chunk claims 1 GiB: the plane's
// bytes first, then a hole, then the VP8 chunk. Only what an alpha plane of
// one pixel can take is kept; the rest is passed over. The pixels are
// libwebp's for the whole file.
TEST_F(LoadMemory, WebpAlphaChunkOfAGigabyte) {
  const std::uint64_t limit = PROGRAM + 2 * raster_space(16) + 2 * MIB + MARGIN;
  Bytes file = fixtures::encode_webp_lossy_rgba({200, 100, 50, 77}, 1, 1);
  ASSERT_EQ(file.substr(12, 4), "VP8X");
  ASSERT_EQ(file.substr(30, 4), "ALPH");
  std::uint32_t alpha_size = 0;
  for (int i = 3; i >= 0; --i) alpha_size = alpha_size << 8 | static_cast<std::uint8_t>(file[34 + i]);
  const Bytes alpha = file.substr(38, alpha_size);
  const Bytes vp8 = file.substr(38 + ((alpha_size + 1) & ~1u));
  ASSERT_EQ(vp8.substr(0, 4), "VP8 ");
  const std::uint32_t claim = static_cast<std::uint32_t>(GIB);
  Bytes head = "RIFF";
  fixtures::put_u32_le(head, static_cast<std::uint32_t>(4 + 18 + 8 + claim + vp8.size()));
  head += "WEBP" + file.substr(12, 18) + "ALPH";
  fixtures::put_u32_le(head, claim);
  head += alpha;
  const std::string base = dir.path + "/alpha.webp";
  sparse_file(base, head, 30 + 8 + GIB);
  {
    int fd = open(base.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, vp8.data(), vp8.size()), static_cast<ssize_t>(vp8.size()));
    close(fd);
  }
  const std::string out = dir.path + "/out.png";
  ProgramRun run = run_limited(request(base, person, out, 1), limit);
  EXPECT_EQ(run.out, success_json(out, 1, 1));
  EXPECT_EQ(run.err, "");
  // The same file with a small ALPH chunk holding the plane and zeros, as
  // libwebp decodes it whole.
  Bytes small = head.substr(0, 34);
  fixtures::put_u32_le(small, 4096);
  small += alpha + Bytes(4096 - alpha.size(), '\0') + vp8;
  small.replace(4, 4, Bytes(4, '\0'));
  for (int i = 0; i < 4; ++i) small[4 + i] = static_cast<char>(((small.size() - 8) >> (8 * i)) & 0xFF);
  int w = 0, h = 0;
  std::uint8_t* expected = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(small.data()), small.size(), &w, &h);
  ASSERT_NE(expected, nullptr);
  auto loaded = load_rgba(base);
  ASSERT_TRUE(loaded.ok()) << loaded.failure().detail;
  EXPECT_TRUE(std::equal(loaded.value().pixels.begin(), loaded.value().pixels.end(), expected));
  WebPFree(expected);
}
