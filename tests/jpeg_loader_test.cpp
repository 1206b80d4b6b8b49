// JPEG files load as libjpeg decodes them, straight into RGBA: colour,
// grey, CMYK and YCCK; baseline, progressive and arithmetic coded; bad and
// hostile files fail with one text.

#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <fcntl.h>
#include <unistd.h>

#include "image_fixtures.h"
#include "pipeline/decode/jpeg_scan_count.h"
#include "pipeline/decode/load.h"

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
  for (bool progressive : {false, true}) {
    JpegImage arithmetic = colour_image(16, 9);
    arithmetic.arithmetic = true;
    arithmetic.progressive = progressive;
    Bytes file = encode_jpeg(arithmetic);
    EXPECT_EQ(failure_of_bytes(file.substr(0, file.size() - 2)), "Format error decoding Jpeg: Premature end of JPEG file")
        << progressive;
  }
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

namespace {

// Scans as libjpeg itself reads them: a buffered-image decompress that
// consumes input to EOI or to the first error, warnings passing silently.
struct CountingErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

int libjpeg_scan_count(const Bytes& file) {
  jpeg_decompress_struct d{};
  CountingErrors errors;
  d.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<CountingErrors*>(info->err)->jump, 1); };
  errors.base.output_message = [](j_common_ptr) {};
  jpeg_create_decompress(&d);
  if (setjmp(errors.jump) == 0) {
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(file.data()), file.size());
    jpeg_read_header(&d, TRUE);
    d.buffered_image = TRUE;
    jpeg_start_decompress(&d);
    while (jpeg_consume_input(&d) != JPEG_REACHED_EOI) {
    }
  }
  int scans = d.input_scan_number;
  jpeg_destroy_decompress(&d);
  return scans;
}

// The counter's walk of a whole file from just after its SOI, handed over
// in pieces of `piece` bytes.
std::uint64_t counted_scans(const Bytes& file, std::size_t piece, std::uint64_t limit = 500) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
  ScanCounter counter;
  for (std::size_t at = 2; at < file.size(); at += piece)
    if (!count_scans(counter, bytes + at, std::min(piece, file.size() - at), limit)) break;
  return counter.scans;
}

// The offset of the `n`th (from 0) marker `code` after the SOI.
std::size_t nth_marker(const Bytes& file, unsigned char code, int n) {
  std::size_t at = find_marker(file, code);
  for (int i = 0; i < n && at != Bytes::npos; ++i) at = file.find(Bytes("\xFF", 1) + static_cast<char>(code), at + 2);
  EXPECT_NE(at, Bytes::npos) << "marker " << int{code} << " number " << n;
  return at;
}

Bytes inserted(Bytes file, std::size_t at, const Bytes& what) { return file.insert(at, what); }

// Where the first scan's entropy-coded data begins.
std::size_t first_scan_data(const Bytes& file) {
  std::size_t sos = find_marker(file, 0xDA);
  return sos + 2 + ((static_cast<unsigned char>(file[sos + 2]) << 8) | static_cast<unsigned char>(file[sos + 3]));
}

}  // namespace

// Every way libjpeg's marker reader and entropy decoders walk a stream,
// against libjpeg itself: segments of length 0 and 1 (no body; libjpeg
// reads on), fill bytes, stuffed zeros and stray bytes, standalone markers,
// markers inside a scan's data (which end it early for the decoder, and are
// then read as markers), reserved codes that restart resynchronisation
// skips inside a scan, and each structure libjpeg refuses, after which no
// scan is read. The counter stops where libjpeg stops, with its count.
TEST(JpegScanCount, MarkerLayoutsAreCountedAsLibjpegReadsThem) {
  JpegImage img = colour_image(64, 48);
  img.progressive = true;
  const Bytes plain = encode_jpeg(img);  // libjpeg's simple script: 10 scans
  JpegImage restart_img = img;
  restart_img.restart_interval = 1;
  const Bytes restarts = encode_jpeg(restart_img);
  const std::size_t second = nth_marker(plain, 0xDA, 1);
  const std::size_t third = nth_marker(plain, 0xDA, 2);
  const std::size_t data = first_scan_data(plain);
  const std::size_t middle = data + (second - data) / 2;
  auto before_second = [&](const char* bytes, std::size_t size) { return inserted(plain, second, Bytes(bytes, size)); };
  struct Case {
    const char* what;
    Bytes file;
    int scans;
  };
  const Case cases[] = {
      {"as written", plain, 10},
      {"with restart markers in every scan", restarts, 10},
      {"COM of length 0", before_second("\xFF\xFE\x00\x00", 4), 10},
      {"COM of length 1", before_second("\xFF\xFE\x00\x01", 4), 10},
      {"COM of length 2", before_second("\xFF\xFE\x00\x02", 4), 10},
      {"APP0 of length 0, APP14 of length 1, APP1 of length 0",
       before_second("\xFF\xE0\x00\x00\xFF\xEE\x00\x01\xFF\xE1\x00\x00", 12), 10},
      {"DNL of length 0", before_second("\xFF\xDC\x00\x00", 4), 10},
      {"COM whose body holds an SOS", before_second("\xFF\xFE\x00\x0A\xFF\xDA\x00\x08\x01\x01\x00\x00", 12), 10},
      {"fill bytes before a marker", before_second("\xFF\xFF\xFF", 3), 10},
      {"stray bytes and stuffed zeros between scans", before_second("\x12\x00\xFF\x00\x34\xFF\xFF\x00", 8), 10},
      {"RST0, RST7 and TEM between scans", before_second("\xFF\xD0\xFF\xD7\xFF\x01", 6), 10},
      {"an empty DHT and an empty DQT", before_second("\xFF\xC4\x00\x02\xFF\xDB\x00\x02", 8), 10},
      {"DRI between scans", before_second("\xFF\xDD\x00\x04\x00\x00", 6), 10},
      {"COM inside the first scan's data", inserted(plain, middle, Bytes("\xFF\xFE\x00\x04\xAB\xCD", 6)), 10},
      {"RST inside the first scan's data", inserted(plain, middle, Bytes("\xFF\xD5", 2)), 10},
      {"reserved code before a restart marker inside a scan",
       inserted(restarts, restarts.find("\xFF\xD0", first_scan_data(restarts)), Bytes("\xFF\x02\x7F\xFF\xFF", 5)), 10},
      {"EOI inside the first scan's data", inserted(plain, middle, Bytes("\xFF\xD9", 2)), 1},
      {"reserved code between scans, no restarts", before_second("\xFF\x02\x7F\xFF", 4), 1},
      {"DHP between scans", before_second("\xFF\xDE\x00\x04\x00\x00", 6), 1},
      {"JPG13 between scans", before_second("\xFF\xFD\x00\x02", 4), 1},
      {"second SOI", before_second("\xFF\xD8", 2), 1},
      {"second frame header", inserted(plain, third, plain.substr(find_marker(plain, 0xC2), 19)), 2},
      {"lossless frame header between scans", before_second("\xFF\xC3\x00\x02", 4), 1},
      {"DHT of length 0", before_second("\xFF\xC4\x00\x00", 4), 1},
      {"DQT of length 1", before_second("\xFF\xDB\x00\x01", 4), 1},
      {"DRI of length 5", before_second("\xFF\xDD\x00\x05\x00\x00\x00", 7), 1},
      {"SOS of a length that does not fit its components", before_second("\xFF\xDA\x00\x09\x01\x01\x00\x01\x01\x00\x00", 11), 1},
      {"SOS naming no component of the frame", before_second("\xFF\xDA\x00\x08\x01\x09\x00\x01\x01\x00", 10), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(libjpeg_scan_count(c.file), c.scans);
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.file.size()}) EXPECT_EQ(counted_scans(c.file, piece), c.scans) << piece;
  }
}

// A file of too many scans is refused before any is decoded whatever
// precedes its second scan: with that scan's parameters broken, decoding
// would stop there with libjpeg's own text.
TEST(LoadJpeg, TooManyScansAreRefusedWhateverLiesBetweenThem) {
  const Bytes file = grey_file_with_scans(501);
  const std::size_t second = nth_marker(file, 0xDA, 1);
  const Bytes layouts[] = {
      Bytes("\xFF\xFE\x00\x00", 4),          // COM of length 0
      Bytes("\xFF\xFE\x00\x01", 4),          // COM of length 1
      Bytes("\xFF\xE0\x00\x00", 4),          // APP0 of length 0
      Bytes("\xFF\xEE\x00\x01", 4),          // APP14 of length 1
      Bytes("\xFF\xDC\x00\x00", 4),          // DNL of length 0
      Bytes("\xFF\xFF", 2),                  // fill bytes
      Bytes("\xFF\xD3\xFF\x01", 4),          // RST3 and TEM
      Bytes("\x12\x34\xFF\x00\x56", 5),      // stray bytes
      Bytes("\xFF\xC4\x00\x02", 4),          // an empty DHT
      Bytes("\xFF\xFE\x00\x00\xFF\xFE\x00\x00", 8),
  };
  for (const Bytes& layout : layouts) {
    Bytes with = inserted(file, second, layout);
    EXPECT_EQ(libjpeg_scan_count(with), 501);
    with[second + layout.size() + 8] = 0;  // the second scan's Se below its Ss
    EXPECT_EQ(failure_of_bytes(with), "Format error decoding Jpeg: more than 500 scans");
  }
}

namespace {

// `head` followed by a hole of `hole` bytes, as a sparse file.
std::string sparse_file(const TempDir& dir, const std::string& name, const Bytes& head, std::uint64_t hole) {
  std::string path = dir.file(name, head);
  EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(head.size() + hole)), 0);
  return path;
}

constexpr std::uint64_t FOUR_GIB = std::uint64_t{4} << 30;

}  // namespace

// A multi-scan file ends where its scans complete the image: without its
// EOI it loads, whatever follows (a hole of gigabytes, an endless stream,
// stray bytes), and no more of the file is read than libjpeg's first
// buffer after the last scan. One cut between its scans fails the same way
// whatever follows: libjpeg's marker reader skips stray bytes looking for
// the next marker, and a long run of them counts as the end of the data.
TEST(LoadJpeg, MultiScanFileEndsWhereItsScansCompleteTheImage) {
  JpegImage progressive = colour_image(41, 19);
  progressive.progressive = true;
  JpegImage planes = colour_image(23, 17);  // one sequential scan per component
  for (int c = 0; c < 3; ++c) {
    jpeg_scan_info scan{};
    scan.comps_in_scan = 1, scan.component_index[0] = c, scan.Ss = 0, scan.Se = 63;
    planes.scans.push_back(scan);
  }
  for (const JpegImage& img : {progressive, planes}) {
    SCOPED_TRACE(img.progressive ? "progressive" : "sequential scans");
    const Bytes file = encode_jpeg(img);
    const auto expected = expand_to_rgba(decode_jpeg_reference(file, JCS_RGB).samples, 3);
    const Bytes no_eoi = file.substr(0, file.size() - 2);
    const Bytes cut = file.substr(0, nth_marker(file, 0xDA, 2));  // two scans
    TempDir dir;
    const std::string premature = "Format error decoding Jpeg: Premature end of JPEG file";

    auto hole = load_rgba(sparse_file(dir, "hole.jpg", no_eoi, FOUR_GIB));
    ASSERT_TRUE(hole.ok()) << hole.failure().detail;
    EXPECT_EQ(raster_bytes(hole.value()), expected);
    auto stray = load_bytes(no_eoi + Bytes(1 << 20, '\x55'));
    ASSERT_TRUE(stray.ok()) << stray.failure().detail;
    EXPECT_EQ(raster_bytes(stray.value()), expected);
    FedPipe endless(no_eoi, "endless.jpg", true);
    auto streamed = load_rgba(endless.path);
    ASSERT_TRUE(streamed.ok()) << streamed.failure().detail;
    EXPECT_EQ(raster_bytes(streamed.value()), expected);

    EXPECT_EQ(failure_of(sparse_file(dir, "cut_hole.jpg", cut, FOUR_GIB)), premature);
    EXPECT_EQ(failure_of_bytes(cut + Bytes(1 << 20, '\x55')), premature);
    FedPipe cut_endless(cut, "cut_endless.jpg", true);
    EXPECT_EQ(failure_of(cut_endless.path), premature);
  }
}

// Scans after those that complete the image are not read: a file that
// carries a second picture's scans after the first's loads as the first.
// (No encoder writes such a file; libjpeg would merge the two.)
TEST(LoadJpeg, ScansAfterTheImageIsCompleteAreNotRead) {
  JpegImage first = colour_image(24, 16);
  first.progressive = true;
  JpegImage second = first;
  second.samples = pattern(24 * 16 * 3, 9);
  const Bytes a = encode_jpeg(first);
  const Bytes b = encode_jpeg(second);
  // The second file's scans with their tables, from its first DHT after the frame header.
  const std::size_t from = b.find("\xFF\xC4", find_marker(b, 0xC2));
  ASSERT_NE(from, Bytes::npos);
  const Bytes both = a.substr(0, a.size() - 2) + b.substr(from);
  ASSERT_EQ(libjpeg_scan_count(both), 20);
  auto result = load_bytes(both);
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  EXPECT_EQ(raster_bytes(result.value()), expand_to_rgba(decode_jpeg_reference(a, JCS_RGB).samples, 3));
}

// libjpeg's marker reader skips stray bytes where it looks for a marker.
// A short run of them changes nothing; a run far longer than any JPEG
// writer leaves (64 KiB or more) counts as the end of the data, in the
// header as between scans, so that a hole or an endless stream is never
// walked to its end.
TEST(LoadJpeg, StrayBytesWhereAMarkerShouldBe) {
  JpegImage img = colour_image(41, 19);
  img.progressive = true;
  const Bytes file = encode_jpeg(img);
  const auto expected = expand_to_rgba(decode_jpeg_reference(file, JCS_RGB).samples, 3);
  const std::size_t second = nth_marker(file, 0xDA, 1);
  const std::size_t frame = find_marker(file, 0xC2);
  auto result = load_bytes(inserted(file, second, Bytes(1000, '\x55')));
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  EXPECT_EQ(raster_bytes(result.value()), expected);
  const std::string premature = "Format error decoding Jpeg: Premature end of JPEG file";
  EXPECT_EQ(failure_of_bytes(inserted(file, second, Bytes(1 << 20, '\x55'))), premature);
  EXPECT_EQ(failure_of_bytes(inserted(file, frame, Bytes(1 << 20, '\x55'))), premature);
}

// Damaged files: bytes replaced, removed, or marker-like pieces inserted
// (fill bytes, stuffing, RSTn, TEM, reserved codes, segment markers,
// lengths of 0, 1 and 4) anywhere in progressive, arithmetic, restart and
// sequential multi-scan files. Where libjpeg refuses the damage later than
// the marker reader (a Huffman table, a progression, a scan's size) the
// counter may count more scans than libjpeg reads, which only refuses such
// a file sooner; it never counts fewer.
TEST(JpegScanCount, NeverFewerThanLibjpegReadsInDamagedFiles) {
  std::vector<Bytes> files;
  JpegImage img = colour_image(40, 24);
  img.progressive = true;
  files.push_back(encode_jpeg(img));
  img.restart_interval = 1;
  files.push_back(encode_jpeg(img));
  img.arithmetic = true;
  img.restart_interval = 2;
  files.push_back(encode_jpeg(img));
  JpegImage planes = colour_image(23, 17);
  for (int c = 0; c < 3; ++c) {
    jpeg_scan_info scan{};
    scan.comps_in_scan = 1, scan.component_index[0] = c, scan.Ss = 0, scan.Se = 63;
    planes.scans.push_back(scan);
  }
  planes.restart_interval = 1;
  files.push_back(encode_jpeg(planes));
  files.push_back(grey_file_with_scans(60));
  const Bytes pieces[] = {Bytes("\xFF", 1),     Bytes("\x00", 1),     Bytes("\xFF\x00", 2), Bytes("\xFF\xFF", 2),
                          Bytes("\xFF\xD0", 2), Bytes("\xFF\xD3", 2), Bytes("\xFF\x01", 2), Bytes("\xFF\x02", 2),
                          Bytes("\xFF\xFE", 2), Bytes("\xFF\xE0", 2), Bytes("\xFF\xDA", 2), Bytes("\xFF\xD9", 2),
                          Bytes("\xFF\xC4", 2), Bytes("\xFF\xDD", 2), Bytes("\xFF\xDC", 2), Bytes("\x00\x00", 2),
                          Bytes("\x00\x01", 2), Bytes("\x00\x04", 2), Bytes("\x7F\xFF", 2), Bytes("\x12", 1)};
  std::uint32_t state = 20270102;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  int fewer = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes file = files[next() % std::size(files)];
    for (unsigned edits = 1 + next() % 4; edits > 0; --edits) {
      std::size_t at = 2 + next() % (file.size() - 2);
      switch (next() % 3) {
        case 0: file.insert(at, pieces[next() % std::size(pieces)]); break;
        case 1: file[at] = static_cast<char>(next()); break;
        default: file.erase(at, 1 + next() % 3);
      }
    }
    if (counted_scans(file, file.size()) < static_cast<std::uint64_t>(libjpeg_scan_count(file)) && ++fewer <= 3)
      ADD_FAILURE() << "round " << round << ": " << counted_scans(file, file.size()) << " counted, libjpeg read "
                    << libjpeg_scan_count(file);
  }
  EXPECT_EQ(fewer, 0);
}

// The walk ends where the loader stops reading. After the scans that
// complete the image it goes on for as many bytes again (at least 64 KiB),
// so that scans repeated right after are still counted; a run of data
// longer than any scan of the frame can take, plus 64 KiB of stray bytes,
// ends it too. So a file without its EOI followed by a hole or an endless
// stream is walked for a bounded number of bytes, set by the image.
TEST(JpegScanCount, WalkEndsWhereTheLoaderStopsReading) {
  JpegImage img = colour_image(40, 24);
  img.progressive = true;
  const Bytes complete = encode_jpeg(img);
  const Bytes no_eoi = complete.substr(0, complete.size() - 2);
  const Bytes two_scans = complete.substr(0, nth_marker(complete, 0xDA, 2));
  const Bytes zeros(65536, '\0');
  for (const Bytes* file : {&no_eoi, &two_scans}) {
    ScanCounter counter;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file->data());
    ASSERT_TRUE(count_scans(counter, bytes + 2, file->size() - 2, 500));
    std::uint64_t fed = 0;
    while (fed < (std::uint64_t{1} << 30) &&
           count_scans(counter, reinterpret_cast<const std::uint8_t*>(zeros.data()), zeros.size(), 500))
      fed += zeros.size();
    EXPECT_LE(fed, std::uint64_t{1} << 20);
    EXPECT_EQ(counter.scans, file == &no_eoi ? 10u : 2u);
  }
  // Scans repeated right after the complete image are counted; after the
  // window they are neither counted nor read, and the file loads as its
  // first ten scans make it.
  const std::size_t first = find_marker(complete, 0xC4);  // tables and scans, after the frame header
  const Bytes scans = complete.substr(first, complete.size() - 2 - first);
  Bytes repeated = no_eoi;
  for (int i = 0; i < 50; ++i) repeated += scans;
  EXPECT_EQ(libjpeg_scan_count(repeated + "\xFF\xD9"), 510);
  EXPECT_EQ(counted_scans(repeated + "\xFF\xD9", repeated.size(), 1000), 510u);
  EXPECT_EQ(counted_scans(repeated + "\xFF\xD9", repeated.size()), 501u);
  EXPECT_EQ(failure_of_bytes(repeated + "\xFF\xD9"), "Format error decoding Jpeg: more than 500 scans");
  Bytes later = no_eoi;
  const Bytes comment = Bytes("\xFF\xFE\xFF\xFF", 4) + Bytes(65533, 'c');
  later += comment + comment;
  for (int i = 0; i < 60; ++i) later += scans;
  later += "\xFF\xD9";
  EXPECT_EQ(libjpeg_scan_count(later), 610);
  EXPECT_EQ(counted_scans(later, later.size()), 10u);
  auto result = load_bytes(later);
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  EXPECT_EQ(raster_bytes(result.value()), expand_to_rgba(decode_jpeg_reference(complete, JCS_RGB).samples, 3));
}

// A progressive file with its EOI whose scans never complete the image (a
// file of DC scans only, or of some AC bands) is read to its EOI and shows
// what libjpeg's own decode shows, with its smoothing of the missing
// coefficients.
TEST(LoadJpeg, IncompleteScansBeforeTheEoiLoadAsLibjpegShowsThem) {
  const Bytes grey = grey_file_with_scans(40);
  auto result = load_bytes(grey);
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  EXPECT_EQ(raster_bytes(result.value()), expand_to_rgba(decode_jpeg_reference(grey, JCS_GRAYSCALE).samples, 1));
  JpegImage img = colour_image(64, 48);
  img.progressive = true;
  const Bytes full = encode_jpeg(img);
  for (int scans : {1, 2, 3, 5, 7}) {
    SCOPED_TRACE(scans);
    const Bytes file = full.substr(0, nth_marker(full, 0xDA, scans)) + "\xFF\xD9";
    auto loaded = load_bytes(file);
    ASSERT_TRUE(loaded.ok()) << loaded.failure().detail;
    EXPECT_EQ(raster_bytes(loaded.value()), expand_to_rgba(decode_jpeg_reference(file, JCS_RGB).samples, 3));
  }
}
