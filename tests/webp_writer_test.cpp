// Lossless WebP output: pixels back exactly through libwebp and dwebp, the
// container and stream header as the decoder reads them bit by bit, the size
// limits, and the pieces (length-limited codes, residual rows) on their own.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "output/encode_webp.h"
#include "output/webp_residual.h"
#include "support/kraft.h"
#include "support/run_program.h"

namespace {

using Fill = std::function<void(RgbaRaster&)>;

// The raster has its width and height before fill runs, so a fill may take its seed, its pixel
// count and its row stride from them.
RgbaRaster make_image(std::uint32_t w, std::uint32_t h, const Fill& fill) {
  RgbaRaster r = make_raster(w, h);
  fill(r);
  return r;
}

// Values are cut to their low 8 bits, so a caller may pass more than 255: a red of 300 is stored
// as 44. Nothing checks x and y; both must lie inside the raster.
void put(RgbaRaster& r, std::size_t x, std::size_t y, int red, int green, int blue, int alpha) {
  std::uint8_t* p = r.pixels.data() + 4 * (y * r.width + x);
  p[0] = static_cast<std::uint8_t>(red);
  p[1] = static_cast<std::uint8_t>(green);
  p[2] = static_cast<std::uint8_t>(blue);
  p[3] = static_cast<std::uint8_t>(alpha);
}

// The seed comes from the size alone, so an image of a given size has the same noise on each run
// and a failure can be repeated. Alpha is noise too.
void fill_noise(RgbaRaster& r) {
  std::mt19937 rng(r.width * 7919u + r.height);
  for (auto& b : r.pixels) b = static_cast<std::uint8_t>(rng());
}

// After prediction only the first pixel leaves a non-zero residual. At 5000 x 3 the other 14,999
// are one run of zeros that crosses rows and is longer than a single copy of 4096.
void fill_uniform(RgbaRaster& r) {
  for (std::size_t i = 0; i < r.pixels.size(); i += 4) {
    r.pixels[i] = 12, r.pixels[i + 1] = 200, r.pixels[i + 2] = 99, r.pixels[i + 3] = 255;
  }
}

// The values wrap past 255 in put, but differences mod 256 stay constant: below the top row the
// residual is green 5, red -5, blue -4, alpha 0 throughout.
void fill_gradient(RgbaRaster& r) {
  for (std::size_t y = 0; y < r.height; ++y)
    for (std::size_t x = 0; x < r.width; ++x)
      put(r, x, y, static_cast<int>(x * 3), static_cast<int>(y * 5), static_cast<int>(x + y), 255);
}

// Transparent pixels of varied colour beside opaque ones: the colour under
// alpha 0 must survive.
void fill_hidden_colour(RgbaRaster& r) {
  std::mt19937 rng(5);
  for (std::size_t y = 0; y < r.height; ++y)
    for (std::size_t x = 0; x < r.width; ++x) {
      // Stripes three pixels wide that swap places on the next row: at y = 0, x 0 to 2 are clear
      // and 3 to 5 are not, and at y = 1 the reverse.
      const bool clear = (x / 3 + y) % 2 == 0;
      put(r, x, y, static_cast<int>(rng() % 256), 100, static_cast<int>(rng() % 256),
          clear ? 0 : static_cast<int>(128 + x % 128));
    }
}

// Smooth shading, a little grain, and hard-edged shapes.
void fill_photo_like(RgbaRaster& r) {
  std::mt19937 rng(11);
  for (std::size_t y = 0; y < r.height; ++y)
    for (std::size_t x = 0; x < r.width; ++x) {
      const int grain = static_cast<int>(rng() % 5) - 2;
      // Signed on purpose: x - 40 in an unsigned type would wrap for the columns left of the
      // centre. The disc has radius 20 around (40, 30).
      const long dx = static_cast<long>(x) - 40, dy = static_cast<long>(y) - 30;
      const bool disc = dx * dx + dy * dy < 400;
      const int base = static_cast<int>(60 + x / 4 + y / 3);
      // Clamped here because put would wrap instead. On the 1025 x 1030 image base reaches 659 in
      // the far corner, where red must stay 255 and blue 0. The lower right region gets alpha 160,
      // so alpha has an edge as well.
      put(r, x, y, std::clamp(base + grain + (disc ? 90 : 0), 0, 255), std::clamp(base / 2 + grain, 0, 255),
          std::clamp(200 - base / 3 + grain, 0, 255), x > 100 && y > 50 ? 160 : 255);
    }
}

// A failed encode or flush is recorded but does not stop the caller, which then gets whatever
// bytes the sink holds. The flush must come before memory is read.
std::vector<std::uint8_t> encode(const RgbaRaster& image) {
  ByteSink sink;
  Result<void> encoded = encode_webp_lossless(image, sink);
  EXPECT_TRUE(encoded.ok()) << encoded.failure().detail;
  EXPECT_TRUE(sink_flush(sink));
  return sink.memory;
}

// Gives an empty vector when libwebp refuses the file, so a comparison with real pixels fails
// without a separate check. The buffer belongs to libwebp, hence the copy before WebPFree.
std::vector<std::uint8_t> decode_with_libwebp(const std::vector<std::uint8_t>& file, int& w, int& h) {
  std::uint8_t* out = WebPDecodeRGBA(file.data(), file.size(), &w, &h);
  if (out == nullptr) return {};
  std::vector<std::uint8_t> pixels(out, out + std::size_t{4} * w * h);
  WebPFree(out);
  return pixels;
}

// Runs dwebp on the file and reads back its PAM output.
std::vector<std::uint8_t> decode_with_dwebp(const std::vector<std::uint8_t>& file, int& w, int& h) {
  const std::string dir = make_temp_dir();
  const std::string in = dir + "/in.webp", out = dir + "/out.pam";
  write_file(in, std::string(file.begin(), file.end()));
  const std::string command = "dwebp -quiet '" + in + "' -pam -o '" + out + "' 2>/dev/null";
  // If dwebp is absent or fails, the status is not 0 and pam stays empty. The end marker is then
  // not found and the function returns no pixels, leaving w and h as the caller set them.
  const int status = std::system(command.c_str());
  std::string pam = status == 0 ? read_file(out) : std::string();
  // Removed before the header is parsed, so the early returns below leave no files behind.
  remove_tree(dir);
  const std::string end_marker = "ENDHDR\n";
  const std::size_t end = pam.find(end_marker);
  if (end == std::string::npos) return {};
  const std::string header = pam.substr(0, end);
  // Finds a header line by the newline before its name and the space after it; the 2 added to the
  // offset skips those two characters. A field that is not there gives -1, which no expected value
  // matches.
  auto field = [&](const std::string& name) {
    const std::size_t at = header.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atoi(header.c_str() + at + name.size() + 2);
  };
  w = field("WIDTH");
  h = field("HEIGHT");
  // Only four channels with a maximum of 255 put one byte per channel after the header, in the R,
  // G, B, A order of the raster, so that the rest can be compared as it stands.
  if (field("DEPTH") != 4 || field("MAXVAL") != 255) return {};
  return std::vector<std::uint8_t>(pam.begin() + static_cast<std::ptrdiff_t>(end + end_marker.size()), pam.end());
}

// The name becomes part of the test's name, so it may hold no spaces or punctuation. googletest
// finds PrintTo through the type and prints the name and size in place of raw bytes.
struct RoundTripCase {
  const char* name;
  std::uint32_t width, height;
  Fill fill;
  friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name << " " << c.width << "x" << c.height; }
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, LibwebpAndDwebpGiveBackEveryChannel) {
  const RoundTripCase& c = GetParam();
  const RgbaRaster image = make_image(c.width, c.height, c.fill);
  const std::vector<std::uint8_t> file = encode(image);
  const std::vector<std::uint8_t> expected(image.pixels.begin(), image.pixels.end());

  int w = 0, h = 0;
  EXPECT_EQ(decode_with_libwebp(file, w, h), expected);
  EXPECT_EQ(w, static_cast<int>(c.width));
  EXPECT_EQ(h, static_cast<int>(c.height));

  // Cleared so that the sizes libwebp reported cannot pass for dwebp's if dwebp fails and sets
  // none.
  w = h = 0;
  EXPECT_EQ(decode_with_dwebp(file, w, h), expected);
  EXPECT_EQ(w, static_cast<int>(c.width));
  EXPECT_EQ(h, static_cast<int>(c.height));
}

// Sets the pixels so that the encoder's residuals (the coded values: green,
// red and blue less green, alpha, after prediction from the pixel above, the
// left one on the top row, opaque black first) are the given ones in scan order.
void fill_from_residuals(RgbaRaster& r, const std::vector<std::array<std::uint8_t, 4>>& residuals) {
  static const std::uint8_t black[4] = {0, 0, 0, 255};
  const std::size_t w = r.width;
  // Scan order is required: the prediction reads pixels that this loop has already written. The
  // residuals must number at least width times height, as the index is not checked.
  for (std::size_t i = 0; i < std::size_t{r.width} * r.height; ++i) {
    // The first pixel of a lower row also takes the one above it, not the end of the previous row.
    const std::uint8_t* pred = i == 0 ? black : i < w ? &r.pixels[4 * (i - 1)] : &r.pixels[4 * (i - w)];
    const std::array<std::uint8_t, 4>& d = residuals[i];  // R, G, B, A
    std::uint8_t* p = &r.pixels[4 * i];
    // The encoder takes green's difference off red's and blue's, so it is added back here. On the
    // first pixel, residuals {1, 7, 0, 0} give R 0+1+7 = 8, G 7, B 0+0+7 = 7 and A 255, all mod
    // 256.
    p[0] = static_cast<std::uint8_t>(pred[0] + d[0] + d[1]);
    p[1] = static_cast<std::uint8_t>(pred[1] + d[1]);
    p[2] = static_cast<std::uint8_t>(pred[2] + d[2] + d[1]);
    p[3] = static_cast<std::uint8_t>(pred[3] + d[3]);
  }
}

// Residuals with very uneven frequencies (symbol k about 1.6^k times), so an
// unlimited Huffman code would need more than 15 bits for the rarest; all four
// channels carry the same symbol, so the rarest pixels need 4 long codes.
void fill_skewed(RgbaRaster& r) {
  const std::size_t total = std::size_t{r.width} * r.height;
  std::vector<std::array<std::uint8_t, 4>> residuals;
  double count = 1.0;
  int k = 0;
  // Stops before the next group would overfill the image. At 700 x 1200, or 840,000 pixels, 27
  // groups fit, with the values 0, 3, 6 up to 78. Distinct groups keep distinct values as long as
  // k is at most 85.
  for (; residuals.size() + static_cast<std::size_t>(count) <= total; ++k, count *= 1.6) {
    const auto v = static_cast<std::uint8_t>(k * 3);
    residuals.insert(residuals.end(), static_cast<std::size_t>(count), {v, v, v, v});
  }
  // The pixels left over go to the commonest symbol, which keeps the rare ones rare. k is at least
  // 1 here for an image that is not empty.
  const auto last = static_cast<std::uint8_t>((k - 1) * 3);
  residuals.resize(total, {last, last, last, last});
  std::mt19937 rng(3);
  // Without the shuffle equal residuals would lie in long runs and be coded as copies, and the
  // uneven counts would not reach the literal codes.
  std::shuffle(residuals.begin(), residuals.end(), rng);
  fill_from_residuals(r, residuals);
}

// Repeats of many lengths, around the longest copy (4096) too, then noise.
void fill_runs(RgbaRaster& r) {
  std::vector<std::array<std::uint8_t, 4>> residuals;
  const std::size_t lengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 4094, 4095, 4096, 4097, 8192, 8193, 1};
  std::uint8_t v = 1;
  for (std::size_t length : lengths) {
    // One pixel to start the run and then length repeats of it, so the entry 4096 can be one
    // literal and one full copy, while 4097 leaves one pixel over. v changes from run to run so
    // that neighbours do not merge.
    residuals.insert(residuals.end(), length + 1, {v, static_cast<std::uint8_t>(v * 7), 0, 0});
    ++v;
  }
  std::mt19937 rng(9);
  // The runs take 32,847 of the 40,000 pixels in the 1000 x 40 case; noise fills the other 7,153.
  // An image smaller than the runs would silently leave out the last of them.
  while (residuals.size() < std::size_t{r.width} * r.height) {
    residuals.push_back({static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                         static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())});
  }
  fill_from_residuals(r, residuals);
}

// 513 and 1025 wide leave a single column in the last 512-pixel block, and 1030 tall leaves six
// rows. The function at the end names the tests after the cases, so the names must differ.
INSTANTIATE_TEST_SUITE_P(
    Images, RoundTrip,
    ::testing::Values(RoundTripCase{"OnePixel", 1, 1, fill_noise}, RoundTripCase{"OnePixelUniform", 1, 1, fill_uniform},
                      RoundTripCase{"OneColumn", 1, 37, fill_noise}, RoundTripCase{"OddNoise", 7, 5, fill_noise},
                      RoundTripCase{"NoiseAllValues", 300, 200, fill_noise},
                      RoundTripCase{"PastOneBlockWide", 513, 2, fill_gradient},
                      RoundTripCase{"PastTwoBlocksWide", 1025, 3, fill_noise},
                      RoundTripCase{"PastOneBlockTall", 3, 1030, fill_gradient},
                      RoundTripCase{"UniformLongRuns", 5000, 3, fill_uniform},
                      RoundTripCase{"UniformSquare", 64, 64, fill_uniform},
                      RoundTripCase{"Gradient", 255, 129, fill_gradient},
                      RoundTripCase{"ColourUnderAlphaZero", 61, 17, fill_hidden_colour},
                      RoundTripCase{"PhotoLike", 200, 120, fill_photo_like},
                      RoundTripCase{"SkewedFrequencies", 700, 1200, fill_skewed},
                      RoundTripCase{"RunsOfManyLengths", 1000, 40, fill_runs}),
    [](const ::testing::TestParamInfo<RoundTripCase>& param) { return std::string(param.param.name); });

// Fixed values instead of a generated image, so the expected bytes do not depend on the fill
// helpers.
TEST(WebpOutput, TransparentPixelKeepsItsColour) {
  RgbaRaster image = make_raster(2, 1);
  put(image, 0, 0, 200, 100, 50, 0);
  put(image, 1, 0, 1, 2, 3, 255);
  int w = 0, h = 0;
  EXPECT_EQ(decode_with_libwebp(encode(image), w, h), (std::vector<std::uint8_t>{200, 100, 50, 0, 1, 2, 3, 255}));
}

// Reads bits as the decoder does: from the low bit of each byte up.
struct BitReader {
  // Held by reference: the vector must outlive the reader.
  const std::vector<std::uint8_t>& data;
  std::size_t pos = 0;  // in bits
  // Once set it stays set. Reads past the end give 0, which can look like a valid field, so a
  // caller has to check this flag at some point.
  bool overrun = false;
  // The first bit read becomes the lowest bit of the result: from the byte 0x2f, read(4) gives 15
  // and the next read(4) gives 2.
  std::uint32_t read(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++pos) {
      if (pos / 8 >= data.size()) {
        overrun = true;
        return 0;
      }
      v |= static_cast<std::uint32_t>((data[pos / 8] >> (pos % 8)) & 1) << i;
    }
    return v;
  }
};

// A prefix code as read from the header: its lengths, and decoding by walking
// the canonical code one bit at a time.
struct ReadCode {
  // Indexed by symbol; 0 means the symbol is not used.
  std::vector<int> lengths;
  int symbol_count() const {
    return static_cast<int>(std::count_if(lengths.begin(), lengths.end(), [](int l) { return l > 0; }));
  }
  int decode(BitReader& br) const {
    // A code with a single symbol takes no bits in the stream, so nothing is read, whatever length
    // is stored for it.
    if (symbol_count() == 1)
      return static_cast<int>(std::find_if(lengths.begin(), lengths.end(), [](int l) { return l > 0; }) -
                              lengths.begin());
    // first is the lowest code of the current length, so code - first is the rank among symbols of
    // that length. With lengths {1, 2, 2} the bits 1, 0 miss at length 1; first becomes 2, code is
    // 2, and rank 0 at length 2 is symbol 1.
    int code = 0, first = 0;
    for (int len = 1; len <= 15; ++len) {
      code |= static_cast<int>(br.read(1));
      int n = 0;
      // Canonical codes go to symbols of equal length in rising order, so counting matches from
      // symbol 0 up gives their ranks.
      for (std::size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] != len) continue;
        if (code - first == n) return static_cast<int>(s);
        ++n;
      }
      first = (first + n) << 1;
      code <<= 1;
    }
    // Reached when 15 bits match no code, as with an incomplete code or one without symbols. The
    // test is marked failed and 0 lets the reading go on.
    ADD_FAILURE() << "no symbol decoded";
    return 0;
  }
  // Kraft sum of the lengths, in units of 2^-15.
  std::uint64_t kraft() const { return kraft_units(lengths, 15); }
};

// Reads either form of a prefix code in the lossless format: one or two symbols named outright, or
// a list of code lengths that is itself prefix coded. The reader is left on the first bit after
// the code.
ReadCode read_prefix_code(BitReader& br, int alphabet) {
  ReadCode code;
  code.lengths.assign(static_cast<std::size_t>(alphabet), 0);
  if (br.read(1) == 1) {
    const int symbols = static_cast<int>(br.read(1)) + 1;
    const unsigned first_bits = br.read(1) == 1 ? 8 : 1;
    // Only the first symbol has a short form of 1 bit; a second one takes 8 bits. Length 1 for
    // both makes a complete code, and a lone symbol is treated by decode as taking no bits.
    code.lengths[br.read(first_bits)] = 1;
    if (symbols == 2) code.lengths[br.read(8)] = 1;
    return code;
  }
  // The order the format fixes for sending these lengths. Those not sent, at the end of the order,
  // stay 0.
  static const int order[19] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ReadCode length_code;
  length_code.lengths.assign(19, 0);
  const int sent = static_cast<int>(br.read(4)) + 4;
  for (int i = 0; i < sent; ++i) length_code.lengths[static_cast<std::size_t>(order[i])] = static_cast<int>(br.read(3));
  // The length units must add up to exactly 2^15: lengths 1, 2, 2 give 16384 + 8192 + 8192 =
  // 32768.
  EXPECT_EQ(length_code.kraft(), std::uint64_t{1} << 15) << "code-length code incomplete";
  int max_tokens = alphabet;
  // The inner read comes first and sets the width of the outer one: a 3 there means 8 bits follow.
  // Without this field the limit is the alphabet size, which cannot cut the list short.
  if (br.read(1) == 1) max_tokens = 2 + static_cast<int>(br.read(2 + 2 * br.read(3)));
  // The format starts from 8, so a repeat token before any non-zero length repeats 8.
  int s = 0, previous = 8;
  while (s < alphabet && max_tokens-- > 0 && !br.overrun) {
    const int t = length_code.decode(br);
    if (t < 16) {
      code.lengths[static_cast<std::size_t>(s++)] = t;
      // A zero length does not replace the value to repeat: after 5, 0 the token 16 still repeats
      // 5.
      if (t != 0) previous = t;
      continue;
    }
    // Token 16 repeats the last non-zero length 3 to 6 times, 17 writes 3 to 10 zeros and 18
    // writes 11 to 138.
    const int repeat = t == 16   ? 3 + static_cast<int>(br.read(2))
                       : t == 17 ? 3 + static_cast<int>(br.read(3))
                                 : 11 + static_cast<int>(br.read(7));
    for (int i = 0; i < repeat && s < alphabet; ++i)
      code.lengths[static_cast<std::size_t>(s++)] = t == 16 ? previous : 0;
  }
  return code;
}

void expect_valid_code(const ReadCode& code, const char* which) {
  for (int l : code.lengths) EXPECT_LE(l, 15) << which;
  // A lone symbol is exempt: its stored length of 1 fills only half the code space, and it takes
  // no bits anyway.
  if (code.symbol_count() > 1) {
    EXPECT_EQ(code.kraft(), std::uint64_t{1} << 15) << which << " code incomplete";
  }
}

struct HeaderCase {
  std::uint32_t width, height;
  Fill fill;
  friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }
};

class StreamHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(StreamHeader, ContainerTransformsAndBlockModesAsTheDecoderReadsThem) {
  const HeaderCase& c = GetParam();
  const std::vector<std::uint8_t> file = encode(make_image(c.width, c.height, c.fill));
  auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
  };
  // Stops the test here, since the checks below index the 20 bytes of RIFF and chunk headers
  // directly.
  ASSERT_GE(file.size(), 21u);
  EXPECT_EQ(file.size() % 2, 0u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
  EXPECT_EQ(le32(4), file.size() - 8);
  EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WEBPVP8L");
  // The chunk's size leaves out the padding byte, while the RIFF size counts it. A stream of 25
  // bytes makes a file of 20 + 25 + 1 = 46 and a RIFF size of 38.
  const std::uint32_t stream_size = le32(16);
  EXPECT_EQ(20 + stream_size + (stream_size & 1), file.size()) << "one chunk, padded to even length";
  if (stream_size & 1) {
    EXPECT_EQ(file.back(), 0);
  }

  std::vector<std::uint8_t> stream(file.begin() + 20, file.begin() + 20 + stream_size);
  BitReader br{stream};
  EXPECT_EQ(br.read(8), 0x2fu);
  // Sizes are stored less one, which is how 16384 fits in 14 bits.
  EXPECT_EQ(br.read(14), c.width - 1);
  EXPECT_EQ(br.read(14), c.height - 1);
  EXPECT_EQ(br.read(1), 1u) << "alpha used";
  EXPECT_EQ(br.read(3), 0u) << "version";
  // A 1 bit says that a transform follows, and the next two bits say which. The decoder undoes
  // them in reverse, so their order here is the order in which the encoder applied them.
  EXPECT_EQ(br.read(1), 1u);
  EXPECT_EQ(br.read(2), 2u) << "subtract green first";
  EXPECT_EQ(br.read(1), 1u);
  EXPECT_EQ(br.read(2), 0u) << "then the predictor";
  // The block side is 2 to the power of this field plus 2: 2^9 = 512.
  EXPECT_EQ(br.read(3), 7u) << "512 x 512 blocks";

  // The block image: no colour cache, five codes, then one pixel per block.
  EXPECT_EQ(br.read(1), 0u);
  // The declarators are evaluated from left to right, which is the order of the codes in the
  // stream. Green's alphabet is larger because 24 copy-length symbols follow its 256 literals.
  const ReadCode green = read_prefix_code(br, 280), red = read_prefix_code(br, 256), blue = read_prefix_code(br, 256),
                 alpha = read_prefix_code(br, 256), distance = read_prefix_code(br, 40);
  // Rounded up in both directions: 1025 x 1030 gives 3 x 3 = 9 blocks.
  const std::uint32_t blocks = ((c.width + 511) / 512) * ((c.height + 511) / 512);
  for (std::uint32_t i = 0; i < blocks; ++i) {
    const int g = green.decode(br);
    // A symbol of 256 or more would start a copy, and the reads after it would no longer fall on
    // pixel boundaries, so the test stops.
    ASSERT_LT(g, 256) << "block image pixels are literals";
    EXPECT_EQ(g, 2) << "block " << i << " in mode 2 (the pixel above)";
    // The values do not matter, but their bits must be consumed to reach the next block.
    red.decode(br), blue.decode(br), alpha.decode(br);
  }
  (void)distance;
  EXPECT_EQ(br.read(1), 0u) << "no further transform";
  EXPECT_EQ(br.read(1), 0u) << "no colour cache";
  EXPECT_EQ(br.read(1), 0u) << "one group of prefix codes";
  const char* names[5] = {"green", "red", "blue", "alpha", "distance"};
  const int sizes[5] = {280, 256, 256, 256, 40};
  for (int i = 0; i < 5; ++i) expect_valid_code(read_prefix_code(br, sizes[i]), names[i]);
  // Checked last because zeros read past the end would satisfy the zero-bit checks above.
  EXPECT_FALSE(br.overrun);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamHeader,
                         ::testing::Values(HeaderCase{1, 1, fill_noise}, HeaderCase{513, 2, fill_gradient},
                                           HeaderCase{1025, 1030, fill_photo_like}, HeaderCase{40, 30, fill_uniform},
                                           HeaderCase{300, 200, fill_noise}, HeaderCase{700, 1200, fill_skewed}));

TEST(WebpOutput, SizeLimits) {
  EXPECT_TRUE(check_webp_size(16384, 16384).ok());
  EXPECT_TRUE(check_webp_size(1, 1).ok());
  const std::string invalid = "Format error encoding WebP:\nInvalid dimensions";
  for (auto [w, h] : {std::pair{16385u, 1u}, {1u, 16385u}, {0u, 5u}, {5u, 0u}}) {
    Result<void> checked = check_webp_size(w, h);
    ASSERT_FALSE(checked.ok()) << w << "x" << h;
    EXPECT_EQ(checked.failure().detail, invalid) << w << "x" << h;
  }
}

TEST(WebpOutput, WidestCanvasEncodesAndOneMoreFailsWritingNothing) {
  const RgbaRaster widest = make_image(16384, 1, fill_gradient);
  int w = 0, h = 0;
  const std::vector<std::uint8_t> pixels = decode_with_libwebp(encode(widest), w, h);
  EXPECT_EQ(w, 16384);
  EXPECT_TRUE(pixels == std::vector<std::uint8_t>(widest.pixels.begin(), widest.pixels.end()));

  const RgbaRaster too_wide = make_image(16385, 1, fill_gradient);
  ByteSink sink;
  Result<void> encoded = encode_webp_lossless(too_wide, sink);
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.failure().detail, "Format error encoding WebP:\nInvalid dimensions");
  // Without the flush, bytes still held back by the sink would not show, and the empty check would
  // prove little.
  sink_flush(sink);
  EXPECT_TRUE(sink.memory.empty());

  const RgbaRaster empty = make_raster(0, 0);
  ByteSink sink2;
  Result<void> encoded_empty = encode_webp_lossless(empty, sink2);
  ASSERT_FALSE(encoded_empty.ok());
  EXPECT_EQ(encoded_empty.failure().detail, "Format error encoding WebP:\nInvalid dimensions");
}

// Small residuals (the vector writer's lookups: red and blue mostly within
// -8 .. 7, green and alpha within -16 .. 15) with runs of every short length
// between them, and now and then a residual out of that range.
void fill_small_with_runs(RgbaRaster& r) {
  std::mt19937 rng(23);
  std::vector<std::array<std::uint8_t, 4>> residuals;
  while (residuals.size() < std::size_t{r.width} * r.height) {
    // Gives -16 to 15 as a byte mod 256, so -16 is stored as 240.
    const auto small = [&] { return static_cast<std::uint8_t>(static_cast<int>(rng() % 32) - 16); };
    const auto narrow = [&] {
      if (rng() % 200 == 0) return small();
      return static_cast<std::uint8_t>(static_cast<int>(rng() % 16) - 8);
    };
    std::array<std::uint8_t, 4> d{narrow(), small(), narrow(), static_cast<std::uint8_t>(rng() % 3 == 0 ? small() : 0)};
    if (rng() % 50 == 0) d[rng() % 4] = static_cast<std::uint8_t>(rng());
    // Two times in three there is no repeat; otherwise 0 to 19 further copies of the same residual
    // follow.
    const std::size_t repeat = rng() % 3 == 0 ? rng() % 20 : 0;
    residuals.insert(residuals.end(), repeat + 1, d);
  }
  // The last run may go past the image; this cuts it to size.
  residuals.resize(std::size_t{r.width} * r.height);
  fill_from_residuals(r, residuals);
}

// The same as fill_small_with_runs, opaque: no alpha code bits at all.
void fill_small_with_runs_opaque(RgbaRaster& r) {
  fill_small_with_runs(r);
  // With alpha 255 everywhere and opaque black before the first pixel, all alpha residuals are 0.
  // The colour residuals do not change, since no other channel is predicted from alpha.
  for (std::size_t i = 3; i < r.pixels.size(); i += 4) r.pixels[i] = 255;
}

struct PathCase {
  const char* name;
  std::uint32_t width, height;
  Fill fill;
};

// Every level of loops writes the same bytes as the plain ones, and those
// decode to the image.
TEST(WebpOutput, EveryCpuPathWritesThePlainLoopsBytes) {
  const PathCase cases[] = {
      {"noise", 300, 200, fill_noise},
      {"photo-like", 203, 120, fill_photo_like},
      {"skewed", 700, 1200, fill_skewed},
      {"runs of many lengths", 1000, 40, fill_runs},
      {"uniform, runs past 4096 across rows", 5000, 3, fill_uniform},
      {"uniform, width not a multiple of 8", 61, 301, fill_uniform},
      {"gradient", 255, 129, fill_gradient},
      {"hidden colour", 61, 17, fill_hidden_colour},
      {"small residuals with runs", 517, 211, fill_small_with_runs},
      {"small residuals with runs, opaque", 517, 211, fill_small_with_runs_opaque},
      {"one pixel", 1, 1, fill_noise},
      {"narrower than a group", 7, 9, fill_small_with_runs},
  };
  for (const PathCase& c : cases) {
    const RgbaRaster image = make_image(c.width, c.height, c.fill);
    ByteSink plain;
    // The scalar output is the reference. It alone is decoded; for the other levels equal bytes
    // are proof enough.
    ASSERT_TRUE(encode_webp_lossless_using(image, plain, CpuLevel::Scalar).ok()) << c.name;
    ASSERT_TRUE(sink_flush(plain));
    int w = 0, h = 0;
    const std::vector<std::uint8_t> expected(image.pixels.begin(), image.pixels.end());
    EXPECT_EQ(decode_with_libwebp(plain.memory, w, h), expected) << c.name;
    for (CpuLevel path : {CpuLevel::Sse2, CpuLevel::Avx2}) {
      // On a machine without the level, or without BMI2, the comparison is skipped and the test
      // can still pass.
      if (!cpu_level_available(path, CpuExtra::Bmi2)) continue;
      ByteSink fast;
      ASSERT_TRUE(encode_webp_lossless_using(image, fast, path).ok()) << c.name;
      ASSERT_TRUE(sink_flush(fast));
      // Compared as a plain bool so that a mismatch prints the case and level, not two whole
      // files.
      EXPECT_TRUE(fast.memory == plain.memory) << c.name << ", level " << static_cast<int>(path);
    }
  }
}

TEST(WebpResidual, VectorRowMatchesThePlainLoop) {
  std::mt19937 rng(17);
  // Counts on either side of 4, 8 and 16 exercise the leftover pixels after full vector groups; 0
  // must write nothing.
  for (std::size_t count : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 31u, 1000u}) {
    std::vector<std::uint8_t> row(4 * count + 4), predicted(4 * count + 4);
    for (auto& b : row) b = static_cast<std::uint8_t>(rng());
    for (auto& b : predicted) b = static_cast<std::uint8_t>(rng());
    // One spare word, zero in both: if only one version writes past count, the comparison shows
    // it.
    std::vector<std::uint32_t> fast(count + 1, 0), plain(count + 1, 0);
    webp_residual_row(row.data(), predicted.data(), count, fast.data());
    webp_residual_row_plain(row.data(), predicted.data(), count, plain.data());
    EXPECT_EQ(fast, plain) << count;
#if defined(__x86_64__)
    if (cpu_level_available(CpuLevel::Avx2)) {
      std::vector<std::uint32_t> wide(count + 1, 0);
      webp_residual_row_avx2(row.data(), predicted.data(), count, wide.data());
      EXPECT_EQ(wide, plain) << count;
    }
#endif
  }
  // Red and blue carry their difference minus green's, every channel mod 256.
  const std::uint8_t p[4] = {10, 200, 5, 0}, q[4] = {20, 100, 250, 255};
  // The packed word holds R in its low byte, then G, B and A: 0x92 is 146, 0x64 is 100, 0xa7 is
  // 167 and 0x01 is 1.
  std::uint32_t out = 0;
  webp_residual_row(p, q, 1, &out);
  // R (10-20)-(200-100) = 146, G 100, B (5-250)-100 = 167, A 0-255 = 1.
  EXPECT_EQ(out, 0x01a76492u);
}

}  // namespace
