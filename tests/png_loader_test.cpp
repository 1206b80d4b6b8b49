// PNG files of every colour type, depth and interlacing load to the exact
// RGBA that their samples define; bad files fail with one text.

#include <gtest/gtest.h>

#include <spng.h>

#include "image_fixtures.h"
#include "pipeline/decode/load.h"

#include <cstring>
#include <optional>

using namespace fixtures;

namespace {

}  // namespace

TEST(LoadPng, EveryColourTypeDepthAndInterlacing) {
  std::vector<PngCase> cases;
  const std::vector<std::pair<int, std::vector<int>>> types = {
      {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  for (const auto& [type, depths] : types)
    for (int depth : depths)
      for (bool interlaced : {false, true}) {
        cases.push_back({type, depth, false, interlaced});
        if (type != 4 && type != 6) cases.push_back({type, depth, true, interlaced});
      }
  // Images smaller than some Adam7 passes, and one a single pixel wide.
  cases.push_back({6, 16, false, true, 1, 1});
  cases.push_back({0, 1, true, true, 3, 2});
  cases.push_back({2, 16, true, true, 1, 9});
  TempDir dir;
  for (const PngCase& k : cases) {
    SCOPED_TRACE(testing::Message() << "type " << k.color_type << " depth " << k.depth << " trns " << k.trns
                                    << " interlaced " << k.interlaced << " " << k.width << "x" << k.height);
    auto [file, expected] = png_case(k);
    auto result = load_rgba(dir.file("case.png", file));
    ASSERT_TRUE(result.ok()) << result.failure().detail;
    const RgbaRaster& r = result.value();
    EXPECT_EQ(r.width, k.width);
    EXPECT_EQ(r.height, k.height);
    EXPECT_EQ(raster_bytes(r), expected);
  }
}

namespace {

// libspng's own decode of a file to 8-bit RGBA, or nothing when it fails.
// 16-bit files go through its 16-bit output, rounded as conv(v) rounds.
std::optional<std::vector<std::uint8_t>> libspng_rgba(const Bytes& file) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, file.data(), file.size());
  spng_ihdr header{};
  spng_trns trns{};
  std::optional<std::vector<std::uint8_t>> rgba;
  if (spng_get_ihdr(ctx, &header) == 0) {
    int flags = spng_get_trns(ctx, &trns) == 0 ? SPNG_DECODE_TRNS : 0;
    int fmt = header.bit_depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    std::size_t size = 0;
    spng_decoded_image_size(ctx, fmt, &size);
    std::vector<std::uint8_t> out(size);
    if (spng_decode_image(ctx, out.data(), out.size(), fmt, flags) == 0) {
      if (fmt == SPNG_FMT_RGBA8) {
        rgba = out;
      } else {
        rgba.emplace();
        for (std::size_t i = 0; i < size; i += 2) {
          std::uint16_t v;
          std::memcpy(&v, &out[i], 2);
          rgba->push_back(static_cast<std::uint8_t>((v + 128) / 257));
        }
      }
    }
  }
  spng_ctx_free(ctx);
  return rgba;
}

}  // namespace

// Every colour type, depth, tRNS and interlacing, with palette indices past
// the palette and with every filter type, loads to the pixels of libspng's
// own decode, both as a plain file and with a chunk that the plain way does
// not read.
TEST(LoadPng, PixelsAsLibspngDecodesThem) {
  std::vector<PngCase> cases;
  const std::vector<std::pair<int, std::vector<int>>> types = {
      {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  for (const auto& [type, depths] : types)
    for (int depth : depths)
      for (bool interlaced : {false, true})
        for (bool trns : {false, true})
          if (!trns || (type != 4 && type != 6)) cases.push_back({type, depth, trns, interlaced, 19, 7, true});
  const Bytes text = png_chunk("tEXt", Bytes("Title") + '\0' + "x");
  TempDir dir;
  for (const PngCase& k : cases) {
    // Three entries (and two alpha values) under indices of 2 bits and more:
    // most indices lie past them.
    for (int entries : {0, 3}) {
      if (entries > 0 && (k.color_type != 3 || k.depth < 2)) continue;
      PngCase c = k;
      c.palette_entries = entries;
      SCOPED_TRACE(testing::Message() << "type " << k.color_type << " depth " << k.depth << " trns " << k.trns
                                      << " interlaced " << k.interlaced << " entries " << entries);
      auto [file, defined] = png_case(c);
      std::optional<std::vector<std::uint8_t>> expected = libspng_rgba(file);
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(*expected, defined);
      for (bool with_text : {false, true}) {
        Bytes variant = with_text ? file.substr(0, 33) + text + file.substr(33) : file;
        auto result = load_rgba(dir.file("case.png", variant));
        ASSERT_TRUE(result.ok()) << result.failure().detail;
        EXPECT_EQ(raster_bytes(result.value()), *expected) << "with text " << with_text;
      }
    }
  }
}

// Scanlines longer than the decoder's batch of rows, in every layout, with
// every filter type, interlaced or not, load to the pixels their samples
// define, as plain files and through libspng.
TEST(LoadPng, ScanlinesWiderThanABatch) {
  const PngCase cases[] = {
      {0, 1, false, false, 600001, 3, true}, {3, 2, true, false, 300003, 3, true}, {0, 4, false, false, 150001, 2, true},
      {2, 8, false, false, 25001, 3, true},  {6, 8, false, false, 20000, 3, true}, {4, 16, false, false, 20001, 2, true},
      {2, 16, false, false, 12001, 2, true}, {0, 1, false, false, 600007, 1, true},
      // Interlaced: the last two passes' rows are longer than a batch too.
      {0, 1, false, true, 800001, 3, true},  {2, 8, true, true, 40001, 3, true},
  };
  const Bytes text = png_chunk("tEXt", Bytes("Title") + '\0' + "x");
  TempDir dir;
  for (const PngCase& k : cases) {
    SCOPED_TRACE(testing::Message() << "type " << k.color_type << " depth " << k.depth << " " << k.width << "x"
                                    << k.height);
    auto [file, expected] = png_case(k);
    for (bool with_text : {false, true}) {
      auto result = load_rgba(dir.file("wide.png", with_text ? file.substr(0, 33) + text + file.substr(33) : file));
      ASSERT_TRUE(result.ok()) << result.failure().detail;
      EXPECT_TRUE(raster_bytes(result.value()) == expected) << "with text " << with_text;
    }
  }
}

TEST(LoadPng, SixteenBitGreyRoundsToNearest) {
  PngImage img;
  img.width = 5, img.height = 1, img.depth = 16, img.color_type = 0;
  img.samples = {0, 128, 129, 32896, 65535};
  TempDir dir;
  auto result = load_rgba(dir.file("grey16.png", make_png(img)));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(raster_bytes(result.value()),
            (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 255, 1, 1, 1, 255, 128, 128, 128, 255, 255, 255, 255, 255}));
}

// Colour-space chunks are metadata here: the samples are used as stored.
TEST(LoadPng, GammaSignificantBitsAndProfilesAreNotApplied) {
  TempDir dir;
  for (int depth : {8, 16}) {
    auto [plain_file, expected] = png_case({2, depth, false, false});
    PngImage img;
    Bytes gama, chrm, sbit, srgb, iccp;
    put_u32_be(gama, 100000);  // gamma 1.0, far from the usual 1/2.2
    for (int i = 0; i < 8; ++i) put_u32_be(chrm, 10000 + 1000 * i);
    sbit = Bytes(3, static_cast<char>(depth == 8 ? 5 : 11));
    iccp = Bytes("profile") + '\0' + '\0' + zlib_compress(Bytes(200, 'x'));
    Bytes metadata = png_chunk("gAMA", gama) + png_chunk("cHRM", chrm) + png_chunk("sBIT", sbit) +
                     png_chunk("iCCP", iccp) + png_chunk("tEXt", Bytes("Comment") + '\0' + "made by a test");
    // The same file with the metadata chunks spliced in after IHDR.
    Bytes file = plain_file.substr(0, 33) + metadata + plain_file.substr(33);
    auto result = load_rgba(dir.file("meta.png", file));
    ASSERT_TRUE(result.ok()) << result.failure().detail;
    EXPECT_EQ(raster_bytes(result.value()), expected) << depth;
  }
}

TEST(LoadPng, AnimatedPngGivesItsDefaultImage) {
  PngImage first = small_rgba_png(4, 3);
  PngImage other = small_rgba_png(4, 3);
  for (auto& s : other.samples) s = static_cast<std::uint16_t>(255 - s);
  Bytes actl, fctl0, fctl1;
  put_u32_be(actl, 2), put_u32_be(actl, 0);
  auto frame_control = [](std::uint32_t sequence) {
    Bytes f;
    put_u32_be(f, sequence), put_u32_be(f, 4), put_u32_be(f, 3), put_u32_be(f, 0), put_u32_be(f, 0);
    put_u16_be(f, 1), put_u16_be(f, 10);
    f += '\0', f += '\0';
    return f;
  };
  Bytes fdat;
  put_u32_be(fdat, 2);
  fdat += zlib_compress(png_image_data(other));
  first.before_idat = png_chunk("acTL", actl) + png_chunk("fcTL", frame_control(0));
  first.after_idat = png_chunk("fcTL", frame_control(1)) + png_chunk("fdAT", fdat);
  TempDir dir;
  std::vector<std::uint8_t> expected(first.samples.begin(), first.samples.end());
  for (const std::string& name : {std::string("anim.apng"), std::string("anim.png")}) {
    auto result = load_rgba(dir.file(name, make_png(first)));
    ASSERT_TRUE(result.ok()) << result.failure().detail;
    EXPECT_EQ(raster_bytes(result.value()), expected);
  }
}

TEST(LoadPng, ImageDataSplitOverManyChunksAndLargerThanTheBuffer) {
  PngImage img = small_rgba_png(300, 200);  // 240 kB of samples
  for (std::size_t i = 0; i < img.samples.size(); ++i) img.samples[i] = static_cast<std::uint16_t>((i * i + i / 7) % 256);
  Bytes data = zlib_compress(png_image_data(img));
  Bytes chunks;
  for (std::size_t at = 0; at < data.size(); at += 1000) chunks += png_chunk("IDAT", data.substr(at, 1000));
  Bytes split = PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(300, 200, 8, 6, false)) + chunks + png_chunk("IEND", "");
  Bytes whole = PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(300, 200, 8, 6, false)) + png_chunk("IDAT", data) +
                png_chunk("IEND", "");
  std::vector<std::uint8_t> expected(img.samples.begin(), img.samples.end());
  TempDir dir;
  for (const Bytes& file : {split, whole}) {
    auto result = load_rgba(dir.file("big.png", file));
    ASSERT_TRUE(result.ok()) << result.failure().detail;
    EXPECT_EQ(raster_bytes(result.value()), expected);
  }
}

// Scanlines filtered with every filter type in turn, as an encoder would
// write them, worked out here from the filter definitions.
Bytes filtered_rows(const std::vector<std::uint8_t>& samples, std::size_t width, std::size_t height, std::size_t bpp,
                    std::uint8_t (*filter_of_row)(std::size_t)) {
  const std::size_t length = width * bpp;
  const std::vector<std::uint8_t> zero(length, 0);
  Bytes out;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = &samples[y * length];
    const std::uint8_t* prior = y > 0 ? row - length : zero.data();
    std::uint8_t filter = filter_of_row(y);
    out += static_cast<char>(filter);
    for (std::size_t i = 0; i < length; ++i) {
      int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
      int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      int predictor[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
      out += static_cast<char>((row[i] - predictor[filter]) & 0xFF);
    }
  }
  return out;
}

// The common files (8-bit RGB and RGBA, every filter type, one or many
// IDAT chunks) load to their samples; the same files with an ancillary
// chunk go through the general decoder and load to the same pixels.
TEST(LoadPng, FilteredRgbAndRgbaRows) {
  struct Case {
    int colour_type;
    std::uint32_t width, height;
    std::uint8_t (*filter_of_row)(std::size_t);
    std::size_t idat_size;  // bytes of the stream per IDAT chunk
  };
  auto cycling = [](std::size_t y) { return static_cast<std::uint8_t>(y % 5); };
  auto paeth = [](std::size_t) { return std::uint8_t{4}; };
  const Case cases[] = {
      {2, 37, 23, cycling, 1 << 20}, {6, 37, 23, cycling, 1 << 20}, {2, 1, 9, cycling, 1 << 20},
      {6, 2, 7, paeth, 1 << 20},     {2, 300, 60, paeth, 997},      {6, 300, 60, cycling, 1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.colour_type << " " << c.width << "x" << c.height << " IDAT "
                                    << c.idat_size);
    std::size_t bpp = c.colour_type == 2 ? 3 : 4;
    std::vector<std::uint8_t> samples;
    for (std::uint32_t y = 0; y < c.height; ++y)
      for (std::uint32_t x = 0; x < c.width; ++x)
        for (std::size_t k = 0; k < bpp; ++k)
          samples.push_back(static_cast<std::uint8_t>(hash_sample(x, y, static_cast<int>(k), 8) / (1 + (x % 3))));
    std::vector<std::uint8_t> expected;
    for (std::size_t p = 0; p < std::size_t{c.width} * c.height; ++p) {
      for (std::size_t k = 0; k < bpp; ++k) expected.push_back(samples[p * bpp + k]);
      if (bpp == 3) expected.push_back(255);
    }
    Bytes stream = zlib_compress(filtered_rows(samples, c.width, c.height, bpp, c.filter_of_row));
    Bytes idat;
    for (std::size_t at = 0; at < stream.size(); at += c.idat_size) idat += png_chunk("IDAT", stream.substr(at, c.idat_size));
    Bytes ihdr = PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(c.width, c.height, 8, c.colour_type, false));
    Bytes text = png_chunk("tEXt", Bytes("Title") + '\0' + "x");
    for (const Bytes& file : {ihdr + idat + png_chunk("IEND", ""), ihdr + text + idat + png_chunk("IEND", "")}) {
      auto result = load_rgba(dir.file("filtered.png", file));
      ASSERT_TRUE(result.ok()) << result.failure().detail;
      EXPECT_EQ(raster_bytes(result.value()), expected);
    }
  }
}

// ---- The memory budget --------------------------------------------------

// A header for the size with image data for its first row only: a file
// that passes the budget fails afterwards for its missing data, one that
// does not pass fails before any pixel buffer exists.
Bytes lying_png(std::uint32_t width, std::uint32_t height, int depth, int color_type, bool trns) {
  PngImage row;
  row.width = width, row.height = 1, row.depth = depth, row.color_type = color_type;
  row.samples.assign(std::size_t{width} * png_channels(color_type), 0);
  Bytes extra;
  if (color_type == 3) extra += png_chunk("PLTE", Bytes(3, '\x10'));
  if (trns) extra += png_chunk("tRNS", color_type == 3 ? Bytes(1, '\0') : color_type == 0 ? Bytes(2, '\0') : Bytes(6, '\0'));
  return PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(width, height, depth, color_type, false)) + extra +
         png_chunk("IDAT", zlib_compress(png_image_data(row))) + png_chunk("IEND", "");
}

TEST(LoadPng, MemoryBudgetCountsTheDecodedLayout) {
  struct Case {
    const char* what;
    std::uint32_t width, height;
    int depth, color_type;
    bool trns;
    bool over;
  };
  const Case cases[] = {
      {"RGBA8 exactly 512 MiB", 8192, 16384, 8, 6, false, false},
      {"RGBA8 one row more", 8192, 16385, 8, 6, false, true},
      {"RGBA16 exactly 512 MiB", 8192, 8192, 16, 6, false, false},
      {"RGBA16 one row more", 8192, 8193, 16, 6, false, true},
      {"grey8 at one byte a pixel", 16384, 32768, 8, 0, false, false},
      {"grey8 one row more", 16384, 32769, 8, 0, false, true},
      {"grey1 counts a byte a pixel", 16384, 32769, 1, 0, false, true},
      {"grey8 with tRNS counts two bytes", 16384, 16385, 8, 0, true, true},
      {"grey8 with tRNS exactly", 16384, 16384, 8, 0, true, false},
      {"palette counts three bytes", 8192, 21846, 8, 3, false, true},
      {"palette within", 8192, 21845, 8, 3, false, false},
      {"palette with tRNS counts four", 8192, 16385, 4, 3, true, true},
      {"RGB16 with tRNS counts eight", 8192, 8193, 16, 2, true, true},
      {"huge header", 0x7FFFFFFF, 0x7FFFFFFF, 16, 6, false, true},
      {"too wide for one row", 0x7FFFFFFF, 1, 8, 0, false, true},
      // Fits as decoded pixels, but two scanlines of the decoder do not.
      {"one row of 2^27 RGBA pixels", 134217728, 1, 8, 6, false, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The huge rows are not worth encoding: the header alone decides.
    Bytes file = c.width > 20000 ? PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(c.width, c.height, c.depth, c.color_type, false)) +
                                       png_chunk("IDAT", zlib_compress("\0")) + png_chunk("IEND", "")
                                 : lying_png(c.width, c.height, c.depth, c.color_type, c.trns);
    std::string failure = failure_of(dir.file("budget.png", file));
    if (c.over) {
      EXPECT_EQ(failure, "Memory limit exceeded");
    } else {
      EXPECT_NE(failure, "Memory limit exceeded");
      EXPECT_NE(failure, "(loaded)");
    }
  }
}

// ---- Bad files ------------------------------------------------------------

TEST(LoadPng, CorruptFilesFailWithTheDecodersText) {
  Bytes good = make_png(small_rgba_png());
  auto flip = [&](std::size_t at) {
    Bytes b = good;
    b[at] = static_cast<char>(b[at] ^ 0x40);
    return b;
  };
  struct Case {
    const char* what;
    Bytes file;
    std::string expected;
  };
  const Bytes ihdr_ok = PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(5, 3, 8, 6, false));
  const Bytes tail = good.substr(33);
  const std::vector<Case> cases = {
      {"IHDR checksum", flip(29), "Format error decoding Png: invalid chunk checksum"},
      {"IDAT checksum", flip(good.size() - 12 - 2), "Format error decoding Png: invalid chunk checksum"},
      {"IEND checksum", flip(good.size() - 2), "Format error decoding Png: invalid chunk checksum"},
      {"zero width", PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(0, 3, 8, 6, false)) + tail,
       "Format error decoding Png: invalid image width"},
      {"zero height", PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(5, 0, 8, 6, false)) + tail,
       "Format error decoding Png: invalid image height"},
      {"bad depth", PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(5, 3, 3, 6, false)) + tail,
       "Format error decoding Png: invalid bit depth"},
      {"bad colour type", PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(5, 3, 8, 5, false)) + tail,
       "Format error decoding Png: invalid color type"},
      {"no IHDR", PNG_SIGNATURE + tail, "Format error decoding Png: invalid IHDR chunk size"},
      {"unknown critical chunk", ihdr_ok + png_chunk("ZZZZ", "x") + tail,
       "Format error decoding Png: unknown critical chunk"},
      {"palette image without PLTE", PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(5, 3, 8, 3, false)) +
                                         png_chunk("IDAT", zlib_compress(Bytes(18, '\0'))) + png_chunk("IEND", ""),
       "Format error decoding Png: missing PLTE for indexed image"},
      {"not zlib data", ihdr_ok + png_chunk("IDAT", "this is not deflate data") + png_chunk("IEND", ""),
       "Format error decoding Png: IDAT stream error"},
      {"IEND before IDAT", ihdr_ok + png_chunk("IEND", ""), "Format error decoding Png: invalid chunk position"},
      {"filter type 5", ihdr_ok + png_chunk("IDAT", zlib_compress(Bytes("\x05") + Bytes(20, '\0') + Bytes(42, '\0'))) +
                            png_chunk("IEND", ""),
       "Format error decoding Png: invalid scanline filter"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_of(dir.file("bad.png", c.file)), c.expected);
  }
}

// The zlib framing around the image data of a plain 8-bit file, wherever
// the IDAT chunks cut the stream, gives what the general decoder gives for
// the same file with one more chunk: a wrong header check or a preset
// dictionary fails; a cut or missing Adler-32 does not stop a decoder that
// has every row before it, and a wrong one fails only where zlib reads it
// with the data.
TEST(LoadPng, ZlibFramingAsTheGeneralDecoder) {
  const Bytes ihdr = PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(5, 3, 8, 2, false));
  Bytes rows;
  for (int y = 0; y < 3; ++y) {
    rows += Bytes(1, '\0');
    for (int i = 0; i < 15; ++i) rows += static_cast<char>(10 * y + i);
  }
  const Bytes good = zlib_compress(rows);
  Bytes check = good;
  check[1] = static_cast<char>(check[1] ^ 0x01);
  Bytes dictionary = good;  // FDICT set, the header check kept right
  dictionary[1] = static_cast<char>(0x20 + (31 - (0x7820 % 31)) % 31);
  Bytes adler = good;
  adler.back() = static_cast<char>(adler.back() ^ 0x01);
  struct Case {
    const char* what;
    Bytes stream;
    bool loads_whole;  // in one IDAT chunk
  };
  const Case cases[] = {
      {"header check", check, false},         {"preset dictionary", dictionary, false},
      {"right", good, true},                  {"wrong Adler-32", adler, false},
      {"half an Adler-32", good.substr(0, good.size() - 2), true},
      {"no Adler-32", good.substr(0, good.size() - 4), true},
  };
  const Bytes text = png_chunk("tEXt", Bytes("Title") + '\0' + "x");
  TempDir dir;
  for (const Case& c : cases) {
    for (std::size_t part : {std::size_t{1}, std::size_t{3}, c.stream.size()}) {
      SCOPED_TRACE(testing::Message() << c.what << ", IDAT chunks of " << part);
      Bytes idat;
      for (std::size_t at = 0; at < c.stream.size(); at += part) idat += png_chunk("IDAT", c.stream.substr(at, part));
      auto plain = load_rgba(dir.file("plain.png", ihdr + idat + png_chunk("IEND", "")));
      auto general = load_rgba(dir.file("general.png", ihdr + text + idat + png_chunk("IEND", "")));
      if (part == c.stream.size()) {
        EXPECT_EQ(plain.ok(), c.loads_whole);
      }
      ASSERT_EQ(plain.ok(), general.ok());
      if (!plain.ok()) {
        EXPECT_EQ(plain.failure().detail, general.failure().detail);
      } else {
        EXPECT_EQ(raster_bytes(plain.value()), raster_bytes(general.value()));
      }
    }
  }
}

// Bytes after the end of the zlib stream, in its last IDAT chunk or in one
// more, are ignored.
TEST(LoadPng, ImageDataAfterTheStreamIsIgnored) {
  const Bytes ihdr = PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(5, 3, 8, 2, false));
  const Bytes stream = zlib_compress(Bytes(48, '\0'));
  TempDir dir;
  for (const Bytes& idat : {png_chunk("IDAT", stream + "xyz"), png_chunk("IDAT", stream) + png_chunk("IDAT", "xyz")}) {
    auto result = load_rgba(dir.file("after.png", ihdr + idat + png_chunk("IEND", "")));
    ASSERT_TRUE(result.ok()) << result.failure().detail;
    std::vector<std::uint8_t> black(5 * 3 * 4, 0);
    for (std::size_t i = 3; i < black.size(); i += 4) black[i] = 255;
    EXPECT_EQ(raster_bytes(result.value()), black);
  }
}

TEST(LoadPng, BrokenAncillaryChunkIsSkipped) {
  auto [plain, expected] = png_case({6, 8, false, false});
  Bytes text = png_chunk("tEXt", Bytes("Title") + '\0' + "x");
  text[text.size() - 1] = static_cast<char>(text.back() ^ 1);  // its checksum
  TempDir dir;
  auto result = load_rgba(dir.file("text.png", plain.substr(0, 33) + text + plain.substr(33)));
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  EXPECT_EQ(raster_bytes(result.value()), expected);
}

TEST(LoadPng, DecompressionBombFailsFast) {
  // A header for 8192 x 16384 pixels over 60 bytes of image data.
  TempDir dir;
  std::string failure = failure_of(dir.file("bomb.png", lying_png(8192, 16384, 8, 6, false)));
  EXPECT_TRUE(failure == "failed to fill whole buffer" || failure.rfind("Format error decoding Png: ", 0) == 0) << failure;
}
