// The JPEG writer: segment layout, tables, colour conversion, size limits,
// and the scan data checked against libjpeg's own pipeline.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <jpeglib.h>

#include "output/encode_jpeg.h"
#include "output/jpeg_ycbcr.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ZIGZAG[k] is the row-by-row index of the coefficient stored at position k of a DQT segment. For
// example, ZIGZAG[2] is 8: row 1, column 0. The quantization test needs it because the Annex K
// tables below are in natural order while the file holds them in zigzag order.
constexpr std::uint8_t ZIGZAG[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Annex K.1 and K.2, natural order.
constexpr int LUMA_K1[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};
constexpr int CHROMA_K2[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

// SOI has no length field, so parse() stores it as a Segment with an empty body.
struct Segment {
  std::uint8_t marker;
  Bytes body;  // after the length field
};

// An early return from parse() leaves ends_with_eoi false and the scan empty, so a broken file
// shows up in the tests' expectations. The scan keeps its stuffed zero bytes as written.
struct ParsedJpeg {
  std::vector<Segment> header;  // SOI up to SOS
  Bytes scan;                   // between SOS and EOI
  bool ends_with_eoi = false;
};

// Walks the marker segments by their length fields and returns what it has gathered when the
// layout stops making sense. It reports no error itself, so callers check the header count or
// ends_with_eoi. Everything from the first SOS header up to the last two bytes is taken as one
// scan.
ParsedJpeg parse(const Bytes& file) {
  ParsedJpeg parsed;
  if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8) return parsed;
  parsed.header.push_back({0xD8, {}});
  std::size_t at = 2;
  while (at + 4 <= file.size() && file[at] == 0xFF) {
    std::uint8_t marker = file[at + 1];
    // The length is big-endian and counts its own two bytes but not the marker. A length of 67
    // therefore means a body of 65 bytes, from at + 4 up to at + 2 + 67.
    std::size_t length = std::size_t{file[at + 2]} << 8 | file[at + 3];
    // Must come before the iterators are formed, since a length running past the file would put
    // them beyond its end.
    if (at + 2 + length > file.size()) return parsed;
    parsed.header.push_back({marker, Bytes(file.begin() + static_cast<long>(at + 4),
                                           file.begin() + static_cast<long>(at + 2 + length))});
    at += 2 + length;
    // Entropy-coded data follows the SOS header without a length, so the walk cannot go on. At
    // this point "at" is the first scan byte.
    if (marker == 0xDA) break;
  }
  // Two bytes must remain for EOI, or end() - 2 would lie before the start of the scan.
  if (file.size() >= at + 2) {
    parsed.scan.assign(file.begin() + static_cast<long>(at), file.end() - 2);
    parsed.ends_with_eoi = file[file.size() - 2] == 0xFF && file.back() == 0xD9;
  }
  return parsed;
}

// Builds a repeatable picture from 16 x 16 tiles whose kind changes along the diagonals. Tile
// column 2, row 1 is kind 3, for example. Pictures up to 16 x 16 hold noise alone; 37 x 21 already
// contains the four kinds.
RgbaRaster test_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  RgbaRaster image = make_raster(width, height);
  std::uint32_t state = seed;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &image.pixels[4 * (std::size_t{y} * width + x)];
      // Advanced for each pixel, even where the tile ignores it, so the noise depends on seed,
      // width and position. Unsigned arithmetic wraps modulo 2^32, which keeps the sequence the
      // same on every platform.
      state = state * 1664525u + 1013904223u;
      std::uint32_t region = (x / 16 + y / 16) % 4;
      for (int c = 0; c < 4; ++c) {
        int value;
        if (region == 0) value = static_cast<int>((state >> (8 * c)) & 0xFF);   // noise: large coefficients
        else if (region == 1) value = static_cast<int>(x * 5 + y * 3 + static_cast<std::uint32_t>(c) * 40);  // gradient
        else if (region == 2) value = (y % 2 == 0) ? 40 + 30 * c : 200 - 20 * c;  // high vertical frequency only
        else value = 90 + 40 * c + ((state >> 28) == 0 ? 100 : 0);             // flat with specks
        // Values above 255 wrap instead of being clamped. In a speck, blue becomes 90 + 80 + 100 =
        // 270 and is stored as 14, which gives a sharp edge. The gradient jumps in the same way
        // when it passes 255.
        p[c] = static_cast<std::uint8_t>(value & 0xFF);
      }
    }
  }
  return image;
}

RgbaRaster flat_image(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  RgbaRaster image = make_raster(width, height);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) std::memcpy(&image.pixels[i], rgba.data(), 4);
  return image;
}

// The sink gets no descriptor, so the output ends up in sink.memory, which is read after the
// flush. The checks are EXPECT rather than ASSERT because gtest's ASSERT macros need a function
// that returns void.
Bytes encode(const RgbaRaster& image, JpegScanCoder coder) {
  ByteSink sink;
  Result<void> encoded = encode_jpeg_using(image, sink, coder);
  EXPECT_TRUE(encoded.ok()) << encoded.failure().detail;
  EXPECT_TRUE(sink_flush(sink));
  return sink.memory;
}

// Goes through encode_jpeg, which takes no coder argument, so these tests cover whichever coder it
// picks.
Bytes encode(const RgbaRaster& image) {
  ByteSink sink;
  Result<void> encoded = encode_jpeg(image, sink);
  EXPECT_TRUE(encoded.ok()) << encoded.failure().detail;
  EXPECT_TRUE(sink_flush(sink));
  return sink.memory;
}

// pub must stay the first member: libjpeg holds a pointer to it, and test_error_exit casts that
// pointer back to the whole struct to reach jump.
struct TestErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg requires error_exit not to return, and its default ends the process. Jumping back into
// decode() turns a fatal error into an empty result, so one bad file fails one test instead of the
// whole run.
[[noreturn]] void test_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<TestErrorManager*>(cinfo->err)->jump, 1);
}

struct Decoded {
  std::uint32_t width = 0, height = 0;
  Bytes samples;  // three per pixel
};

std::optional<Decoded> decode(const Bytes& file, J_COLOR_SPACE out_space) {
  jpeg_decompress_struct cinfo;
  TestErrorManager errors;
  Decoded decoded;
  cinfo.err = jpeg_std_error(&errors.pub);
  // Set after jpeg_std_error, which fills in the handlers of pub and would overwrite this one.
  errors.pub.error_exit = test_error_exit;
  // Returns 0 when first called and 1 when test_error_exit jumps here. It must run before the
  // libjpeg calls below, which may raise an error and need a valid jump target.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  // jpeg_read_header sets default output parameters, so these choices must follow it and precede
  // jpeg_start_decompress. Asking for JCS_YCbCr returns the stored components without libjpeg's
  // colour conversion; JCS_RGB includes it.
  cinfo.out_color_space = out_space;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&cinfo);
  decoded.width = cinfo.output_width;
  decoded.height = cinfo.output_height;
  decoded.samples.resize(std::size_t{3} * decoded.width * decoded.height);
  while (cinfo.output_scanline < cinfo.output_height) {
    // jpeg_read_scanlines advances output_scanline, so the row address is worked out afresh on
    // each pass. That counter is also what ends the loop.
    JSAMPROW row = decoded.samples.data() + std::size_t{3} * decoded.width * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return decoded;
}

// libjpeg's ordinary pipeline (its own edge padding, its own header) fed with
// our Y, Cb, Cr samples, 1 x 1 sampling, quality 75.
Bytes libjpeg_reference(const RgbaRaster& image) {
  // Uses the standard error manager unchanged, so a fatal libjpeg error here ends the test
  // process.
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  // A null buffer with size 0 makes jpeg_mem_dest allocate one with malloc and replace it as the
  // output grows. Ownership passes to this function, which frees it below.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  // Reads in_color_space, so that must already be set. It also picks subsampled chroma for YCbCr,
  // which the loop below sets back to 1 x 1.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  for (int c = 0; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  Bytes planes(std::size_t{3} * image.width), row(std::size_t{3} * image.width);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // planes holds one row as width bytes of Y, then of Cb, then of Cr; the loop below interleaves
    // them as libjpeg expects. Since our own conversion supplies the samples, a difference in
    // colour rounding cannot show up as a difference in the scan.
    rgba_to_ycbcr(&image.pixels[std::size_t{4} * image.width * y], image.width, &planes[0], &planes[image.width],
                  &planes[2 * std::size_t{image.width}]);
    for (std::uint32_t x = 0; x < image.width; ++x)
      for (std::uint32_t c = 0; c < 3; ++c) row[3 * x + c] = planes[c * image.width + x];
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // out and out_size are final only after jpeg_finish_compress, so the copy has to come after it
  // and before the free.
  Bytes result(out, out + out_size);
  std::free(out);
  return result;
}

// The pointers refer into jpeg.header, so the ParsedJpeg must outlive them and its header must not
// change. File order is kept, and the table tests rely on it when they index the result.
std::vector<const Segment*> segments_with(const ParsedJpeg& jpeg, std::uint8_t marker) {
  std::vector<const Segment*> found;
  for (const Segment& s : jpeg.header)
    if (s.marker == marker) found.push_back(&s);
  return found;
}

TEST(JpegSegments, ExactlyTheBaselineSequence) {
  ParsedJpeg jpeg = parse(encode(test_image(37, 21, 1)));
  std::vector<std::uint8_t> markers;
  for (const Segment& s : jpeg.header) markers.push_back(s.marker);
  // In order: SOI, APP0, the baseline frame header, two quantization tables, four Huffman tables
  // and SOS. These ten entries are what the fixed indices 1, 2 and 9 in other tests depend on.
  EXPECT_EQ(markers, (std::vector<std::uint8_t>{0xD8, 0xE0, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
  EXPECT_TRUE(jpeg.ends_with_eoi);
  // No marker inside the scan: every FF is a stuffed data byte.
  for (std::size_t i = 0; i < jpeg.scan.size(); ++i) {
    if (jpeg.scan[i] != 0xFF) continue;
    ASSERT_TRUE(i + 1 < jpeg.scan.size() && jpeg.scan[i + 1] == 0x00) << "at " << i;
  }
}

TEST(JpegSegments, JfifFrameAndScanHeaders) {
  ParsedJpeg jpeg = parse(encode(test_image(300, 2, 2)));
  ASSERT_EQ(jpeg.header.size(), 10u);
  // The identifier with its terminating zero, version 1.2, density unit 0 with a 1 x 1 ratio, and
  // a 0 x 0 thumbnail.
  EXPECT_EQ(jpeg.header[1].body, (Bytes{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
  // Precision 8, height 2, width 300; Y, Cb, Cr with 1 x 1 sampling and quantization tables 0, 1, 1.
  EXPECT_EQ(jpeg.header[2].body, (Bytes{8, 0, 2, 1, 44, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}));
  // Three components: Y uses DC and AC table 0, while Cb and Cr use table 1 of each class (0x11).
  // The rest says that one scan carries coefficients 0 to 63 at full precision.
  EXPECT_EQ(jpeg.header[9].body, (Bytes{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
}

TEST(JpegTables, QuantizationIsAnnexKScaledForQuality75) {
  ParsedJpeg jpeg = parse(encode(test_image(8, 8, 3)));
  std::vector<const Segment*> dqt = segments_with(jpeg, 0xDB);
  ASSERT_EQ(dqt.size(), 2u);
  const int* annex[2] = {LUMA_K1, CHROMA_K2};
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(dqt[t]->body.size(), 65u);
    EXPECT_EQ(dqt[t]->body[0], t);  // 8-bit entries, table t
    for (int k = 0; k < 64; ++k) {
      // Quality 75 scales the tables to 200 - 2 * 75 = 50 percent, rounded: 16 gives 850 / 100 = 8
      // and 99 gives 5000 / 100 = 50. The smallest Annex K entry, 10, gives 5, so the lower bound
      // of 1 does not come into play here.
      int expected = std::max(1, (annex[t][ZIGZAG[k]] * 50 + 50) / 100);
      EXPECT_EQ(dqt[t]->body[1 + k], expected) << "table " << t << " zigzag " << k;
    }
  }
  EXPECT_EQ(dqt[0]->body[1], 8);   // 16
  EXPECT_EQ(dqt[0]->body[2], 6);   // 11
  EXPECT_EQ(dqt[1]->body[64], 50); // 99
}

TEST(JpegTables, HuffmanTablesAreTheStandardOnes) {
  ParsedJpeg jpeg = parse(encode(test_image(8, 8, 4)));
  std::vector<const Segment*> dht = segments_with(jpeg, 0xC4);
  ASSERT_EQ(dht.size(), 4u);
  // The high nibble of class_and_id is 0 for DC and 1 for AC; the low nibble is the table number.
  // counts[i] is the number of codes of i + 1 bits, and the counts add up to value_count: 1 + 5 +
  // 6 * 1 = 12 for luminance DC. Just the first eight AC values are listed; the comparison with
  // libjpeg below covers the whole tables.
  struct Expected {
    std::uint8_t class_and_id;
    Bytes counts;
    Bytes first_values;
    std::size_t value_count;
  };
  const Expected expected[4] = {
      {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12},
      {0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}, {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12}, 162},
      {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12},
      {0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}, {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21}, 162},
  };
  for (int h = 0; h < 4; ++h) {
    const Bytes& body = dht[h]->body;
    ASSERT_EQ(body.size(), 1 + 16 + expected[h].value_count) << h;
    EXPECT_EQ(body[0], expected[h].class_and_id) << h;
    EXPECT_EQ(Bytes(body.begin() + 1, body.begin() + 17), expected[h].counts) << h;
    EXPECT_EQ(Bytes(body.begin() + 17, body.begin() + 17 + static_cast<long>(expected[h].first_values.size())),
              expected[h].first_values)
        << h;
  }
}

TEST(JpegScan, TablesAndScanEqualLibjpegsPipelineOnOurSamples) {
  // Sizes around the block edges: libjpeg pads partial blocks by repeating
  // the last column and row, and so must we.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {8, 8}, {9, 7}, {37, 21}, {64, 33}, {130, 17}};
  for (auto [w, h] : sizes) {
    RgbaRaster image = test_image(w, h, w * 131 + h);
    ParsedJpeg ours = parse(encode(image));
    // The two files arrange their headers differently, so tables are matched by their order among
    // segments of the same marker, and whole files are not compared.
    ParsedJpeg reference = parse(libjpeg_reference(image));
    std::vector<const Segment*> our_dqt = segments_with(ours, 0xDB), ref_dqt = segments_with(reference, 0xDB);
    std::vector<const Segment*> our_dht = segments_with(ours, 0xC4), ref_dht = segments_with(reference, 0xC4);
    ASSERT_EQ(our_dqt.size(), ref_dqt.size());
    ASSERT_EQ(our_dht.size(), ref_dht.size());
    for (std::size_t i = 0; i < our_dqt.size(); ++i) EXPECT_EQ(our_dqt[i]->body, ref_dqt[i]->body);
    for (std::size_t i = 0; i < our_dht.size(); ++i) EXPECT_EQ(our_dht[i]->body, ref_dht[i]->body);
    EXPECT_EQ(ours.scan, reference.scan) << w << " x " << h;
    // parse() leaves the scan empty when it gives up, and two empty scans would compare equal.
    EXPECT_FALSE(ours.scan.empty());
  }
}

TEST(JpegScan, PortableCoderGivesLibjpegsBytes) {
  // 65500 is libjpeg's largest dimension, so it is the widest picture both coders can be compared
  // on.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {3, 11}, {16, 16}, {37, 21}, {200, 9}, {65500, 9}};
  for (auto [w, h] : sizes) {
    RgbaRaster image = test_image(w, h, w + 7 * h);
    EXPECT_EQ(encode(image, JpegScanCoder::Portable), encode(image, JpegScanCoder::Libjpeg)) << w << " x " << h;
  }
}

TEST(JpegColour, ConversionFormulas) {
  struct Case {
    std::uint8_t r, g, b, y, cb, cr;
  };
  // (1, 85, 29) and (3, 170, 51): libjpeg's own converter (G weight 38470,
  // rounding 32768) would give Y 54 and 107.
  const Case cases[] = {
      {0, 0, 0, 0, 128, 128},   {255, 255, 255, 255, 128, 128}, {255, 0, 0, 76, 85, 255}, {0, 255, 0, 150, 44, 21},
      {0, 0, 255, 29, 255, 107}, {200, 100, 50, 124, 86, 182},  {1, 85, 29, 53, 114, 91},  {3, 170, 51, 106, 97, 54},
  };
  // For (1, 85, 29) the weighted sum is 0.299 + 49.895 + 3.306 = 53.5, so a tiny change in a
  // weight or in the rounding moves Y between 53 and 54. Grey inputs must give exactly 128 for
  // both chroma values.
  for (const Case& c : cases) {
    std::uint8_t rgba[4] = {c.r, c.g, c.b, 17}, y, cb, cr;
    rgba_to_ycbcr_plain(rgba, 1, &y, &cb, &cr);
    EXPECT_EQ(y, c.y) << int{c.r} << "," << int{c.g} << "," << int{c.b};
    EXPECT_EQ(cb, c.cb) << int{c.r} << "," << int{c.g} << "," << int{c.b};
    EXPECT_EQ(cr, c.cr) << int{c.r} << "," << int{c.g} << "," << int{c.b};
  }
}

TEST(JpegColour, FastConversionEqualsThePlainLoopForEveryColour) {
  // Every RGB triple once, with varied alpha, and a count that leaves a tail
  // of 29 for the narrower loops (16 + 13 after the AVX2 loop's 32 at a time).
  const std::size_t count = (std::size_t{1} << 24) + 29;
  PixelBytes rgba(4 * count);
  // The low 24 bits of i are the colour, red changing fastest. The last 29 pixels wrap round to
  // red 0 to 28 with green and blue 0.
  for (std::size_t i = 0; i < count; ++i) {
    rgba[4 * i] = static_cast<std::uint8_t>(i);
    rgba[4 * i + 1] = static_cast<std::uint8_t>(i >> 8);
    rgba[4 * i + 2] = static_cast<std::uint8_t>(i >> 16);
    rgba[4 * i + 3] = static_cast<std::uint8_t>(i * 37);
  }
  Bytes fast(3 * count), plain(3 * count);
  rgba_to_ycbcr_plain(rgba.data(), count, &plain[0], &plain[count], &plain[2 * count]);
  rgba_to_ycbcr(rgba.data(), count, &fast[0], &fast[count], &fast[2 * count]);
  EXPECT_TRUE(fast == plain) << "fastest level";
  for (CpuLevel level : {CpuLevel::Sse2, CpuLevel::Avx2}) {
    if (!cpu_level_available(level)) continue;
    // Without clearing, the previous run's correct output could hide samples that this level fails
    // to write.
    std::fill(fast.begin(), fast.end(), 0);
    rgba_to_ycbcr_using(level, rgba.data(), count, &fast[0], &fast[count], &fast[2 * count]);
    EXPECT_TRUE(fast == plain) << "level " << static_cast<int>(level);
  }
}

TEST(JpegColour, FlatAreasDecodeToOurLuma) {
  // A flat block keeps only its DC coefficient, and luminance DC is
  // quantized by 8, which is exact: the decoded Y is the Y written.
  const std::array<std::uint8_t, 4> colours[] = {{1, 85, 29, 255}, {3, 170, 51, 255}, {200, 100, 50, 0}};
  const std::uint8_t expected_y[] = {53, 106, 124};
  for (int i = 0; i < 3; ++i) {
    // The DC term of a flat block is 8 * (Y - 128). For Y = 53 that is -600, which divides by 8 to
    // -75 and decodes to 53 again. Reading YCbCr keeps the conversion back to RGB out of the
    // check.
    std::optional<Decoded> decoded = decode(encode(flat_image(16, 8, colours[i])), JCS_YCbCr);
    ASSERT_TRUE(decoded);
    for (std::size_t p = 0; p < decoded->samples.size(); p += 3) ASSERT_EQ(decoded->samples[p], expected_y[i]) << i;
  }
}

TEST(JpegColour, AlphaIsDropped) {
  RgbaRaster transparent = flat_image(24, 24, {200, 100, 50, 0});
  Bytes file = encode(transparent);
  EXPECT_EQ(file, encode(flat_image(24, 24, {200, 100, 50, 255})));
  std::optional<Decoded> decoded = decode(file, JCS_RGB);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 24u);
  EXPECT_EQ(decoded->height, 24u);
  const int original[3] = {200, 100, 50};
  // Some tolerance is needed even for a flat picture: chroma DC is quantized in steps of 9, which
  // does not divide 8 * (Cb - 128) evenly, and both colour conversions round.
  for (std::size_t p = 0; p < decoded->samples.size(); ++p)
    ASSERT_NEAR(decoded->samples[p], original[p % 3], 3) << p;
}

TEST(JpegColour, DecodedPicturesStayCloseToTheCanvas) {
  RgbaRaster image = make_raster(45, 29);
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint8_t* p = &image.pixels[4 * (std::size_t{y} * image.width + x)];
      // The factors keep the three colours within 0 to 255 at 45 x 29 (at most 220, 224 and 255),
      // so the picture is smooth and has no wrapped edges. Alpha does wrap, but it is not
      // compared.
      p[0] = static_cast<std::uint8_t>(x * 5);
      p[1] = static_cast<std::uint8_t>(y * 8);
      p[2] = static_cast<std::uint8_t>(255 - x * 3);
      p[3] = static_cast<std::uint8_t>(x * y);
    }
  std::optional<Decoded> decoded = decode(encode(image), JCS_RGB);
  ASSERT_TRUE(decoded);
  double total_error = 0;
  // i steps through three-byte decoded pixels while p steps through four-byte canvas pixels, which
  // skips alpha. The limit below applies to the mean error per sample, so single samples may be
  // further off.
  for (std::size_t i = 0, p = 0; p < image.pixels.size(); p += 4)
    for (int c = 0; c < 3; ++c, ++i) total_error += std::abs(int{decoded->samples[i]} - int{image.pixels[p + c]});
  EXPECT_LT(total_error / (45.0 * 29 * 3), 3.0);
}

TEST(JpegSize, OutsideOneTo65535IsRefusedBeforeWriting) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{65536, 1}, {1, 65536}, {0, 5}, {5, 0}, {70000, 70000}};
  for (auto [w, h] : sizes) {
    const std::string text = "Format error encoding Jpeg:\nInvalid image size (" + std::to_string(w) + " x " +
                             std::to_string(h) + ") to encode as JPEG: width and height must be >= 1 and <= 65535";
    Result<void> checked = check_jpeg_size(w, h);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.failure().detail, text);
    RgbaRaster image;  // the check needs no pixels: none are allocated
    image.width = w;
    image.height = h;
    ByteSink sink;
    Result<void> encoded = encode_jpeg(image, sink);
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.failure().detail, text);
    // Both the count and the buffer are checked, so a header written before the size check would
    // be noticed.
    EXPECT_EQ(sink.used, 0u);
    EXPECT_TRUE(sink.memory.empty());
  }
  EXPECT_TRUE(check_jpeg_size(65535, 65535).ok());
  EXPECT_TRUE(check_jpeg_size(1, 1).ok());
}

TEST(JpegSize, WidthsBeyondLibjpegsLimitAreWritten) {
  // 65535 is past libjpeg's own limit of 65500; the file must still be a
  // complete baseline JPEG of that width.
  for (std::uint32_t width : {65501u, 65535u}) {
    ParsedJpeg jpeg = parse(encode(flat_image(width, 3, {10, 200, 30, 255})));
    ASSERT_EQ(jpeg.header.size(), 10u);
    // The frame header stores height, then width, as big-endian 16-bit numbers after the precision
    // byte; 65501 is 255 * 256 + 221. The file is examined with parse() because libjpeg's reader
    // has the same 65500 limit.
    EXPECT_EQ(jpeg.header[2].body[3] << 8 | jpeg.header[2].body[4], static_cast<int>(width));
    EXPECT_EQ(jpeg.header[2].body[1] << 8 | jpeg.header[2].body[2], 3);
    EXPECT_TRUE(jpeg.ends_with_eoi);
  }
}

// A write failure stays in the sink, whose errno the caller (write_output)
// reports; either scan coder stops without a failure of its own.
TEST(JpegWrite, LeavesAFailedWriteInTheSink) {
  for (JpegScanCoder coder : {JpegScanCoder::Libjpeg, JpegScanCoder::Portable}) {
    ByteSink sink;
    // On Linux, writes to /dev/full fail with ENOSPC, as on a full disk.
    sink.fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(sink.fd, 0);
    // No sink_flush follows, so the ENOSPC expected below has to come from a write made during the
    // encode itself.
    Result<void> encoded = encode_jpeg_using(test_image(256, 256, 9), sink, coder);
    ::close(sink.fd);
    EXPECT_TRUE(encoded.ok()) << (coder == JpegScanCoder::Libjpeg ? "libjpeg" : "portable");
    EXPECT_EQ(sink.error, ENOSPC) << (coder == JpegScanCoder::Libjpeg ? "libjpeg" : "portable");
  }
}

}  // namespace
