// PNG bases of odd shapes (very wide single rows, low bit depths over a few
// megapixels) load in the memory of their raster plus the loader's bounded
// share, as the README's formula counts it: each run gets an address-space
// limit of the formula's terms for the case and a margin, and a run that
// needs more fails the test.

#include <gtest/gtest.h>

#include <variant>

#include "image_fixtures.h"
#include "pipeline/load.h"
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
