// JPEG files load as libjpeg decodes them, straight into RGBA: colour,
// grey, CMYK and YCCK; baseline, progressive and arithmetic coded; bad and
// hostile files fail with one text.

#include <gtest/gtest.h>

#include <cmath>

#include "image_fixtures.h"
#include "pipeline/jpeg_scan_count.h"
#include "pipeline/load.h"

using namespace fixtures;

namespace {

Result<RgbaRaster> load_bytes(const Bytes& file, const std::string& name = "image.jpg") {
  TempDir dir;
  return load_rgba(dir.file(name, file));
}

std::string failure_of_bytes(const Bytes& file) {
  TempDir dir;
  return failure_of(dir.file("image.jpg", file));
}

// Adobe CMYK as libjpeg hands it on (inverted ink) to RGB.
std::vector<std::uint8_t> cmyk_reference_to_rgba(const std::vector<std::uint8_t>& cmyk) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < cmyk.size(); i += 4) {
    double k = cmyk[i + 3];
    for (int c = 0; c < 3; ++c) out.push_back(static_cast<std::uint8_t>(std::floor(cmyk[i + c] * k / 255.0 + 0.5)));
    out.push_back(255);
  }
  return out;
}

}  // namespace

TEST(LoadJpeg, ColourFilesMatchLibjpegsOwnRgbDecode) {
  struct Case {
    const char* what;
    JpegImage img;
  };
  std::vector<Case> cases;
  cases.push_back({"baseline 4:2:0", colour_image(37, 23)});
  Case full{"baseline 4:4:4", colour_image(37, 23)};
  full.img.full_chroma = true;
  cases.push_back(full);
  Case progressive{"progressive", colour_image(41, 19)};
  progressive.img.progressive = true;
  cases.push_back(progressive);
  Case arithmetic{"arithmetic coded", colour_image(16, 9)};
  arithmetic.img.arithmetic = true;
  cases.push_back(arithmetic);
  Case rgb{"stored as RGB", colour_image(9, 7)};
  rgb.img.file_space = JCS_RGB;
  cases.push_back(rgb);
  Case tiny{"one pixel", colour_image(1, 1)};
  cases.push_back(tiny);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = encode_jpeg(c.img);
    JpegReference ref = decode_jpeg_reference(file, JCS_RGB);
    auto result = load_bytes(file);
    ASSERT_TRUE(result.ok()) << result.failure().detail;
    const RgbaRaster& r = result.value();
    EXPECT_EQ(r.width, c.img.width);
    EXPECT_EQ(r.height, c.img.height);
    EXPECT_EQ(raster_bytes(r), expand_to_rgba(ref.samples, 3));
  }
}

TEST(LoadJpeg, GreyFileGivesEqualChannels) {
  JpegImage img;
  img.width = 19, img.height = 13, img.components = 1, img.in_space = JCS_GRAYSCALE;
  img.samples = pattern(19 * 13, 4);
  for (bool progressive : {false, true}) {
    img.progressive = progressive;
    Bytes file = encode_jpeg(img);
    JpegReference ref = decode_jpeg_reference(file, JCS_GRAYSCALE);
    auto result = load_bytes(file);
    ASSERT_TRUE(result.ok()) << result.failure().detail;
    EXPECT_EQ(raster_bytes(result.value()), expand_to_rgba(ref.samples, 1)) << progressive;
  }
}

TEST(LoadJpeg, CmykAndYcckBecomeRgb) {
  JpegImage img;
  img.width = 21, img.height = 11, img.components = 4, img.in_space = JCS_CMYK;
  img.samples = pattern(21 * 11 * 4, 5);
  for (J_COLOR_SPACE stored : {JCS_CMYK, JCS_YCCK}) {
    SCOPED_TRACE(stored == JCS_CMYK ? "CMYK" : "YCCK");
    img.file_space = stored;
    Bytes file = encode_jpeg(img);
    JpegReference ref = decode_jpeg_reference(file, JCS_CMYK);
    auto result = load_bytes(file);
    ASSERT_TRUE(result.ok()) << result.failure().detail;
    EXPECT_EQ(raster_bytes(result.value()), cmyk_reference_to_rgba(ref.samples));
  }
}

// What the formula means: with inverted ink, 255 is no ink, so pure
// "cyan 0" (stored 255) under no black stays white in red, and black ink
// (stored K low) darkens every channel.
TEST(LoadJpeg, CmykColoursComeOutAsPrinted) {
  struct Case {
    std::uint8_t c, m, y, k;  // as stored: 255 = no ink
    std::uint8_t r, g, b;
  };
  const Case cases[] = {
      {255, 255, 255, 255, 255, 255, 255},  // no ink: white
      {0, 255, 255, 255, 0, 255, 255},      // full cyan: cyan
      {255, 0, 255, 255, 255, 0, 255},      // full magenta
      {255, 255, 255, 0, 0, 0, 0},          // full black
      {255, 255, 255, 128, 128, 128, 128},  // half black: mid grey
  };
  for (const Case& c : cases) {
    JpegImage img;
    img.width = 16, img.height = 16, img.components = 4, img.in_space = JCS_CMYK, img.quality = 100;
    for (int i = 0; i < 256; ++i) img.samples.insert(img.samples.end(), {c.c, c.m, c.y, c.k});
    auto result = load_bytes(encode_jpeg(img));
    ASSERT_TRUE(result.ok()) << result.failure().detail;
    const auto& px = result.value().pixels;
    EXPECT_NEAR(px[0], c.r, 2);
    EXPECT_NEAR(px[1], c.g, 2);
    EXPECT_NEAR(px[2], c.b, 2);
    EXPECT_EQ(px[3], 255);
  }
}

TEST(LoadJpeg, OrientationTagIsNotApplied) {
  Bytes exif = Bytes("Exif\0\0", 6) + Bytes("II*\0\x08\0\0\0", 8);
  exif += Bytes("\x01\0", 2) + Bytes("\x12\x01\x03\0\x01\0\0\0\x06\0\0\0", 12) + Bytes("\0\0\0\0", 4);
  JpegImage img = colour_image(24, 8);
  img.markers.push_back({JPEG_APP0 + 1, exif});
  Bytes file = encode_jpeg(img);
  auto result = load_bytes(file);
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  const RgbaRaster& r = result.value();
  EXPECT_EQ(r.width, 24u);
  EXPECT_EQ(r.height, 8u);
  EXPECT_EQ(raster_bytes(r), expand_to_rgba(decode_jpeg_reference(file, JCS_RGB).samples, 3));
}

// ---- Failures ----------------------------------------------------------

TEST(LoadJpeg, UnsupportedProcessesAndEmptyImages) {
  Bytes good = encode_jpeg(colour_image(8, 8));
  Bytes lossless = good;
  lossless[find_marker(good, 0xC0) + 1] = '\xC3';
  Bytes hierarchical = good;
  hierarchical[find_marker(good, 0xC0) + 1] = '\xC5';
  Bytes twelve_bit = good;
  twelve_bit[find_marker(good, 0xC0) + 4] = 12;
  EXPECT_EQ(failure_of_bytes(lossless),
            "The decoder for Jpeg does not support the format features Unsupported JPEG process: SOF type 0xc3");
  EXPECT_EQ(failure_of_bytes(hierarchical),
            "The decoder for Jpeg does not support the format features Unsupported JPEG process: SOF type 0xc5");
  EXPECT_EQ(failure_of_bytes(twelve_bit),
            "The decoder for Jpeg does not support the format features Unsupported JPEG data precision 12");
  JpegImage two;
  two.width = 8, two.height = 8, two.components = 2, two.in_space = JCS_UNKNOWN, two.file_space = JCS_UNKNOWN;
  two.samples = pattern(8 * 8 * 2, 2);
  EXPECT_EQ(failure_of_bytes(encode_jpeg(two)),
            "The decoder for Jpeg does not support the format features Unsupported color conversion request");
  EXPECT_EQ(failure_of_bytes(with_jpeg_size(good, 8, 0)), "Format error decoding Jpeg: Empty JPEG image (DNL not supported)");
  EXPECT_EQ(failure_of_bytes(with_jpeg_size(good, 0, 8)), "Format error decoding Jpeg: Empty JPEG image (DNL not supported)");
}

TEST(LoadJpeg, CorruptStructureFailsWithLibjpegsText) {
  Bytes good = encode_jpeg(colour_image(8, 8));
  EXPECT_EQ(failure_of_bytes(Bytes("\xFF\xD8\xFF\xD8", 4) + good.substr(2)),
            "Format error decoding Jpeg: Invalid JPEG file structure: two SOI markers");
  EXPECT_EQ(failure_of_bytes(Bytes("\xFF\xD8\xFF\xD9", 4)), "Format error decoding Jpeg: JPEG datastream contains no image");
  std::string garbage = failure_of_bytes(Bytes("\xFF\xD8", 2) + Bytes(64, '\x01'));
  EXPECT_EQ(garbage.rfind("Format error decoding Jpeg: ", 0), 0u) << garbage;
}

// Every cut fails, down to a file without its end-of-image marker: libjpeg
// would fill the missing rest of the image with grey, which a loader of
// untrusted files must not pass off as the picture.
TEST(LoadJpeg, ScanDataEndingBeforeTheImageIsCompleteFails) {
  Bytes file = encode_jpeg(colour_image(32, 32));
  // The scan's entropy-coded data cut in half, the end-of-image marker kept.
  std::size_t sos = find_marker(file, 0xDA);
  std::size_t data = sos + 2 + ((static_cast<unsigned char>(file[sos + 2]) << 8) | static_cast<unsigned char>(file[sos + 3]));
  Bytes cut = file.substr(0, data + (file.size() - 2 - data) / 2) + "\xFF\xD9";
  EXPECT_EQ(failure_of_bytes(cut), "Format error decoding Jpeg: Corrupt JPEG data: premature end of data segment");
}

// Every cut fails, down to the last byte of the last scan: libjpeg would
// fill the missing rest of the image with grey, which a loader of untrusted
// files must not pass off as the picture. Only the final EOI marker may be
// missing (whole or its second byte), as libjpeg's own tools and browsers
// accept: the image is then complete.
// Grey files, and the same through an 8-bit grey progressive script, load
// without their EOI marker too. The arithmetic decoder reads past a scan's
// end without telling whether it needed those bits, so there a missing EOI
// cannot be told from a cut scan: such a file still fails.
TEST(LoadJpeg, MissingEndOfImageMarker) {
  JpegImage grey;
  grey.width = 40, grey.height = 33, grey.components = 1, grey.in_space = JCS_GRAYSCALE;
  grey.samples = pattern(40 * 33, 13);
  for (bool progressive : {false, true}) {
    grey.progressive = progressive;
    Bytes file = encode_jpeg(grey);
    auto result = load_bytes(file.substr(0, file.size() - 2));
    ASSERT_TRUE(result.ok()) << result.failure().detail;
    EXPECT_EQ(raster_bytes(result.value()), expand_to_rgba(decode_jpeg_reference(file, JCS_GRAYSCALE).samples, 1))
        << progressive;
  }
  JpegImage arithmetic = colour_image(16, 9);
  arithmetic.arithmetic = true;
  Bytes file = encode_jpeg(arithmetic);
  EXPECT_EQ(failure_of_bytes(file.substr(0, file.size() - 2)), "Format error decoding Jpeg: Premature end of JPEG file");
}

TEST(LoadJpeg, MemoryBudgetCountsGreyOneAndColourThreeBytes) {
  JpegImage grey;
  grey.width = 8, grey.height = 8, grey.components = 1, grey.in_space = JCS_GRAYSCALE;
  grey.samples = pattern(64, 6);
  Bytes grey_file = encode_jpeg(grey);
  Bytes colour_file = encode_jpeg(colour_image(8, 8));
  // Exactly 512 MiB of grey passes the budget, then the data runs out.
  const std::string data_ends = "Format error decoding Jpeg: Corrupt JPEG data: premature end of data segment";
  EXPECT_EQ(failure_of_bytes(with_jpeg_size(grey_file, 16384, 32768)), data_ends);
  EXPECT_EQ(failure_of_bytes(with_jpeg_size(grey_file, 16384, 32769)), "Memory limit exceeded");
  EXPECT_EQ(failure_of_bytes(with_jpeg_size(colour_file, 16384, 10922)), data_ends);  // 536,821,760 bytes
  EXPECT_EQ(failure_of_bytes(with_jpeg_size(colour_file, 16384, 10923)), "Memory limit exceeded");
  EXPECT_EQ(failure_of_bytes(with_jpeg_size(colour_file, 65500, 65500)), "Memory limit exceeded");
}

// A progressive file keeps every coefficient (two bytes per sample) in
// libjpeg's own memory; that too stays within the budget.
TEST(LoadJpeg, ProgressiveCoefficientsStayWithinTheBudget) {
  JpegImage img = colour_image(16, 16);
  img.progressive = true;
  img.full_chroma = true;
  // 432,000,000 decoded bytes pass; 864,000,000 bytes of coefficients do not.
  EXPECT_EQ(failure_of_bytes(with_jpeg_size(encode_jpeg(img), 12000, 12000)), "Memory limit exceeded");
}

namespace {

jpeg_scan_info grey_scan(int ss, int se, int ah, int al) {
  jpeg_scan_info s{};
  s.comps_in_scan = 1;
  s.component_index[0] = 0;
  s.Ss = ss, s.Se = se, s.Ah = ah, s.Al = al;
  return s;
}

// An 8x8 grey progressive file of `count` scans: one DC scan, then each AC
// coefficient bit by bit (up to 1 + 63 * 11 = 694 scans).
Bytes grey_file_with_scans(std::size_t count) {
  JpegImage img;
  img.width = 8, img.height = 8, img.components = 1, img.in_space = JCS_GRAYSCALE, img.quality = 100;
  img.samples = pattern(64, 7);
  img.scans.push_back(grey_scan(0, 0, 0, 0));
  for (int k = 1; k < 64; ++k) {
    img.scans.push_back(grey_scan(k, k, 0, 10));
    for (int a = 10; a >= 1; --a) img.scans.push_back(grey_scan(k, k, a, a - 1));
  }
  img.scans.resize(count);
  return encode_jpeg(img);
}

Result<RgbaRaster> load_from_pipe(const Bytes& file) {
  FedPipe stream(file, "stream.jpg");
  return load_rgba(stream.path);
}

}  // namespace

TEST(LoadJpeg, EndlessProgressiveScansAreRefused) {
  EXPECT_EQ(failure_of_bytes(grey_file_with_scans(694)), "Format error decoding Jpeg: more than 500 scans");
  EXPECT_EQ(failure_of_bytes(grey_file_with_scans(501)), "Format error decoding Jpeg: more than 500 scans");
  EXPECT_TRUE(load_bytes(grey_file_with_scans(500)).ok());
  // The same pixels in a script of 1 + 63 scans load.
  JpegImage img;
  img.width = 8, img.height = 8, img.components = 1, img.in_space = JCS_GRAYSCALE, img.quality = 100;
  img.samples = pattern(64, 7);
  img.scans.push_back(grey_scan(0, 0, 0, 0));
  for (int k = 1; k < 64; ++k) img.scans.push_back(grey_scan(k, k, 0, 0));
  auto result = load_bytes(encode_jpeg(img));
  EXPECT_TRUE(result.ok());
  // From a stream the limit holds as the scans arrive.
  EXPECT_EQ(load_from_pipe(grey_file_with_scans(501)).failure().detail,
            "Format error decoding Jpeg: more than 500 scans");
  EXPECT_TRUE(load_from_pipe(grey_file_with_scans(500)).ok());
}

// A regular file's scans are counted before the first is decoded: with the
// second scan's parameters broken, decoding would stop there with libjpeg's
// text, as it does for a stream, which cannot be counted ahead.
TEST(LoadJpeg, TooManyScansAreRefusedBeforeAnyIsDecoded) {
  Bytes file = grey_file_with_scans(501);
  std::size_t second = find_marker(file.substr(0, file.size()), 0xDA);
  second = file.find("\xFF\xDA", second + 2);
  ASSERT_NE(second, Bytes::npos);
  // SOS: marker, length (2), count (1), component and tables (2), Ss, Se.
  ASSERT_EQ(file[second + 7], 1);  // Ss of the scan of coefficient 1
  file[second + 8] = 0;            // Se below Ss
  EXPECT_EQ(failure_of_bytes(file), "Format error decoding Jpeg: more than 500 scans");
  std::string streamed = load_from_pipe(file).failure().detail;
  EXPECT_EQ(streamed.rfind("Format error decoding Jpeg: Invalid progressive parameters Ss=1 Se=0", 0), 0u) << streamed;
}

// The count walks entropy-coded data by its byte stuffing and restart
// markers and other segments by their lengths, in pieces of any size.
TEST(JpegScanCount, CountsTheScansOfLibjpegsFiles) {
  struct Case {
    const char* what;
    JpegImage img;
    std::uint64_t scans;
  };
  std::vector<Case> cases;
  Case colour{"progressive colour", colour_image(40, 24), 10};  // libjpeg's simple script
  colour.img.progressive = true;
  cases.push_back(colour);
  Case restarts = colour;
  restarts.what = "progressive with restart markers";
  restarts.img.restart_interval = 1;
  cases.push_back(restarts);
  Case noisy{"noise at quality 100 (many stuffed bytes)", colour_image(64, 64), 10};
  noisy.img.progressive = true;
  noisy.img.quality = 100;
  cases.push_back(noisy);
  JpegImage baseline = colour_image(16, 16);
  cases.push_back({"baseline", baseline, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = encode_jpeg(c.img);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, file.size()}) {
      ScanCounter counter;  // after SOI
      bool wants_more = true;
      for (std::size_t at = 2; at < file.size() && wants_more; at += piece)
        wants_more = count_scans(counter, bytes + at, std::min(piece, file.size() - at), 500);
      EXPECT_FALSE(wants_more) << piece;  // ended at EOI
      EXPECT_EQ(counter.scans, c.scans) << piece;
    }
    ScanCounter limited;
    EXPECT_FALSE(count_scans(limited, bytes + 2, file.size() - 2, 0));
    EXPECT_EQ(limited.scans, 1u);  // stops at the first scan past the limit
  }
}
