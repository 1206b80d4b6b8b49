// WebP files load straight into RGBA: lossy and lossless, with and without
// alpha, extended files with metadata; bad and hostile files fail with one
// text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "image_fixtures.h"
#include "pipeline/decode/load.h"

using namespace fixtures;

namespace {

Result<RgbaRaster> load_bytes(const Bytes& file) {
  TempDir dir;
  return load_rgba(dir.file("image.webp", file));
}

std::string failure_of_bytes(const Bytes& file) {
  TempDir dir;
  return failure_of(dir.file("image.webp", file));
}

// A lossless file whose header claims another size (and alpha or not).
Bytes with_lossless_size(Bytes file, std::uint32_t width, std::uint32_t height, bool alpha) {
  EXPECT_EQ(file.substr(12, 4), "VP8L");
  std::uint32_t bits = (width - 1) | (height - 1) << 14 | (alpha ? 1u : 0u) << 28;
  for (int i = 0; i < 4; ++i) file[21 + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return file;
}

}  // namespace

TEST(LoadWebp, LosslessKeepsEveryPixel) {
  std::vector<std::uint8_t> px = rgba_with_alpha(13, 7);
  auto result = load_bytes(encode_webp_lossless_rgba(px, 13, 7));
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  EXPECT_EQ(raster_bytes(result.value()), px);

  // Without alpha in the file, A is 255.
  std::vector<std::uint8_t> opaque = pattern(9 * 5 * 4, 9);
  for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  Bytes file = encode_webp_lossless_rgba(opaque, 9, 5);
  WebPBitstreamFeatures features;
  ASSERT_EQ(WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), &features), VP8_STATUS_OK);
  EXPECT_FALSE(features.has_alpha);
  result = load_bytes(file);
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  EXPECT_EQ(raster_bytes(result.value()), opaque);
}

// Decoding to RGBA gives the colour that libwebp's RGB output gives.
TEST(LoadWebp, LossyMatchesLibwebpsOwnDecode) {
  const int w = 37, h = 21;
  Bytes rgb_file = encode_webp_lossy_rgb(pattern(w * h * 3, 10), w, h);
  int rw = 0, rh = 0;
  std::uint8_t* ref = WebPDecodeRGB(reinterpret_cast<const std::uint8_t*>(rgb_file.data()), rgb_file.size(), &rw, &rh);
  ASSERT_NE(ref, nullptr);
  std::vector<std::uint8_t> expected = expand_to_rgba(std::vector<std::uint8_t>(ref, ref + w * h * 3), 3);
  WebPFree(ref);
  auto result = load_bytes(rgb_file);
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  EXPECT_EQ(raster_bytes(result.value()), expected);

  // Lossy colour with an alpha chunk: the extended format.
  std::vector<std::uint8_t> px = rgba_with_alpha(w, h);
  Bytes alpha_file = encode_webp_lossy_rgba(px, w, h);
  ASSERT_EQ(alpha_file.substr(12, 4), "VP8X");
  ref = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(alpha_file.data()), alpha_file.size(), &rw, &rh);
  ASSERT_NE(ref, nullptr);
  expected.assign(ref, ref + w * h * 4);
  WebPFree(ref);
  result = load_bytes(alpha_file);
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  const RgbaRaster& r = result.value();
  EXPECT_EQ(raster_bytes(r), expected);
  for (std::size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(r.pixels[i], px[i]) << i;  // alpha is lossless
}

TEST(LoadWebp, ExtendedFileWithProfileAndExifLoadsAsStored) {
  std::vector<std::uint8_t> px = rgba_with_alpha(6, 4);
  Bytes lossless = webp_chunks(encode_webp_lossless_rgba(px, 6, 4));
  Bytes exif = Bytes("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26);
  Bytes file = riff_webp(vp8x_chunk(0x20 | 0x10 | 0x08, 6, 4) + riff_chunk("ICCP", Bytes(100, 'p')) + lossless +
                         riff_chunk("EXIF", exif));
  auto result = load_bytes(file);
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  const RgbaRaster& r = result.value();
  EXPECT_EQ(r.width, 6u);
  EXPECT_EQ(r.height, 4u);
  EXPECT_EQ(raster_bytes(r), px);
}

TEST(LoadWebp, BytesAfterTheRiffDataAreIgnored) {
  std::vector<std::uint8_t> px = rgba_with_alpha(5, 5);
  auto result = load_bytes(encode_webp_lossless_rgba(px, 5, 5) + Bytes(5000, '\x77'));
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  EXPECT_EQ(raster_bytes(result.value()), px);
}

// The chunks libwebp passes over are never held: profile, Exif, XMP and
// unknown chunks before the image, and anything after it. Of two ALPH
// chunks the last counts, as in libwebp. From a stream the same.
TEST(LoadWebp, OnlyTheImageChunksAreKept) {
  const int w = 19, h = 11;
  Bytes file = encode_webp_lossy_rgba(rgba_with_alpha(w, h), w, h);
  ASSERT_EQ(file.substr(12, 4), "VP8X");
  Bytes vp8x = file.substr(12, 18);
  Bytes rest = file.substr(30);  // ALPH, VP8
  ASSERT_EQ(rest.substr(0, 4), "ALPH");
  Bytes bogus_alpha = riff_chunk("ALPH", Bytes("\x01", 1) + Bytes(41, 'z'));
  Bytes with_metadata = riff_webp(vp8x + riff_chunk("ICCP", Bytes(100001, 'p')) + riff_chunk("ABCD", Bytes(7, 'q')) +
                                  bogus_alpha + riff_chunk("EXIF", Bytes(70000, 'e')) + rest +
                                  riff_chunk("XMP ", Bytes(33, 'x')));
  int rw = 0, rh = 0;
  std::uint8_t* ref = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(with_metadata.data()), with_metadata.size(), &rw, &rh);
  ASSERT_NE(ref, nullptr);
  std::vector<std::uint8_t> expected(ref, ref + w * h * 4);
  WebPFree(ref);
  auto result = load_bytes(with_metadata);
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  EXPECT_EQ(raster_bytes(result.value()), expected);
  FedPipe stream(with_metadata, "stream.webp");
  result = load_rgba(stream.path);
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  EXPECT_EQ(raster_bytes(result.value()), expected);
}

// ---- Failures ----------------------------------------------------------

TEST(LoadWebp, AnimatedFileIsRefused) {
  Bytes frame = webp_chunks(encode_webp_lossless_rgba(rgba_with_alpha(2, 2), 2, 2));
  Bytes anmf(15, '\0');
  anmf[6] = 1, anmf[9] = 1;  // 2 x 2 at (0, 0)
  anmf[12] = 100;            // duration
  anmf += '\0';
  Bytes file = riff_webp(vp8x_chunk(0x02 | 0x10, 2, 2) + riff_chunk("ANIM", Bytes(6, '\0')) +
                         riff_chunk("ANMF", anmf + frame));
  EXPECT_EQ(failure_of_bytes(file), "Format error decoding WebP: animated images are not supported");
}

TEST(LoadWebp, CorruptFilesFail) {
  Bytes lossy = encode_webp_lossy_rgb(pattern(16 * 16 * 3, 11), 16, 16);
  ASSERT_EQ(lossy.substr(12, 4), "VP8 ");
  Bytes bad_start = lossy;
  bad_start[20 + 3] = '\0';  // the key frame's start code
  EXPECT_EQ(failure_of_bytes(bad_start), "Format error decoding WebP: invalid bitstream");
  Bytes wave = lossy;
  wave.replace(8, 4, "WAVE");
  EXPECT_EQ(failure_of_bytes(wave), "Format error decoding WebP: invalid bitstream");
  Bytes unknown = riff_webp(riff_chunk("ABCD", "xyz1"));
  EXPECT_EQ(failure_of_bytes(unknown), "Format error decoding WebP: invalid bitstream");
  // A canvas that the image inside does not fill.
  Bytes lossless = webp_chunks(encode_webp_lossless_rgba(rgba_with_alpha(3, 3), 3, 3));
  EXPECT_EQ(failure_of_bytes(riff_webp(vp8x_chunk(0x10, 4, 3) + lossless)), "Format error decoding WebP: invalid bitstream");
}

// A file shorter than its RIFF header claims is cut, even when the image
// inside is whole; the claim alone takes no memory. From a stream the rest
// of the claim is read and discarded.
TEST(LoadWebp, ClaimedSizeBeyondTheFileFailsAsAShortRead) {
  std::vector<std::uint8_t> px = rgba_with_alpha(5, 3);
  Bytes simple = encode_webp_lossless_rgba(px, 5, 3);
  Bytes extended = riff_webp(vp8x_chunk(0x10, 5, 3) + riff_chunk("EXIF", Bytes(301, 'e')) + webp_chunks(simple));
  for (const Bytes& file : {simple, extended}) {
    for (std::uint32_t claim : {std::uint32_t(file.size() - 8 + 2), 0xFFFFFFF0u}) {
      Bytes claimed = file;
      for (int i = 0; i < 4; ++i) claimed[4 + i] = static_cast<char>((claim >> (8 * i)) & 0xFF);
      SCOPED_TRACE(testing::Message() << file.substr(12, 4) << " claiming " << claim);
      EXPECT_EQ(failure_of_bytes(claimed), "failed to fill whole buffer");
      if (claim < 100000) {
        FedPipe stream(claimed, "stream.webp");
        auto result = load_rgba(stream.path);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure().detail, "failed to fill whole buffer");
      }
    }
    // Beyond what a chunk may hold, libwebp refuses the header itself.
    Bytes too_large = file;
    too_large.replace(4, 4, "\xFF\xFF\xFF\xFF");
    EXPECT_EQ(failure_of_bytes(too_large), "Format error decoding WebP: invalid bitstream");
  }
}

TEST(LoadWebp, MemoryBudgetCountsThreeOrFourBytes) {
  Bytes file = encode_webp_lossless_rgba(rgba_with_alpha(4, 4), 4, 4);
  EXPECT_EQ(failure_of_bytes(with_lossless_size(file, 16384, 16384, true)), "Memory limit exceeded");
  EXPECT_EQ(failure_of_bytes(with_lossless_size(file, 16384, 8193, true)), "Memory limit exceeded");
  EXPECT_EQ(failure_of_bytes(with_lossless_size(file, 16384, 10923, false)), "Memory limit exceeded");
  // Exactly 512 MiB with alpha, and 536,821,760 bytes without, pass the
  // budget; then the data is far too short.
  for (const Bytes& within : {with_lossless_size(file, 8192, 16384, true), with_lossless_size(file, 16384, 10922, false)}) {
    std::string failure = failure_of_bytes(within);
    EXPECT_NE(failure, "Memory limit exceeded");
    EXPECT_NE(failure, "(loaded)");
  }
}

// ---- Chunk sizes that do not match the data ---------------------------------

namespace {

void set_le32(Bytes& file, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t get_le32(const Bytes& file, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(file[at + i]);
  return v;
}

// Where each chunk of the file starts, by walking the sizes as written.
std::size_t chunk_at(const Bytes& file, const std::string& tag) {
  for (std::size_t at = 12; at + 8 <= file.size();) {
    if (file.compare(at, 4, tag) == 0) return at;
    at += 8 + ((get_le32(file, at + 4) + 1) & ~1u);
  }
  ADD_FAILURE() << "no " << tag << " chunk";
  return 0;
}

// libwebp's verdict on the whole file in one call, as the loader words it.
std::string libwebp_verdict(const Bytes& file, std::vector<std::uint8_t>& pixels) {
  WebPDecoderConfig config;
  WebPInitDecoderConfig(&config);
  config.output.colorspace = MODE_RGBA;
  VP8StatusCode status = WebPDecode(reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), &config);
  pixels.clear();
  if (status == VP8_STATUS_OK) {
    const WebPRGBABuffer& rgba = config.output.u.RGBA;
    pixels.assign(rgba.rgba, rgba.rgba + std::size_t(config.output.width) * config.output.height * 4);
  }
  WebPFreeDecBuffer(&config.output);
  switch (status) {
    case VP8_STATUS_OK: return "(loaded)";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "failed to fill whole buffer";
    case VP8_STATUS_BITSTREAM_ERROR: return "Format error decoding WebP: invalid bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "Format error decoding WebP: unsupported feature";
    default: return "Format error decoding WebP: decoding failed";
  }
}

// dwebp's RGBA output of the file (as a PAM), or nothing when it fails.
std::vector<std::uint8_t> dwebp_pixels(const Bytes& file) {
  TempDir dir;
  std::string in = dir.file("in.webp", file), out = dir.path + "/out.pam";
  std::string command = "dwebp -quiet '" + in + "' -pam -o '" + out + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  std::string pam = read_file(out);
  std::size_t end = pam.find("ENDHDR\n");
  if (end == std::string::npos) return {};
  return std::vector<std::uint8_t>(pam.begin() + static_cast<std::ptrdiff_t>(end + 7), pam.end());
}

struct SizeCase {
  const char* what;
  std::function<Bytes(const Bytes&)> edit;
};

// `delta` added to the size field of the chunk `tag`; the bytes stay.
std::function<Bytes(const Bytes&)> chunk_size(const std::string& tag, int delta) {
  return [tag, delta](const Bytes& file) {
    Bytes out = file;
    std::size_t at = chunk_at(out, tag);
    set_le32(out, at + 4, get_le32(out, at + 4) + static_cast<std::uint32_t>(delta));
    return out;
  };
}

// The RIFF size set to the bytes there are.
Bytes riff_fits(Bytes file) {
  set_le32(file, 4, static_cast<std::uint32_t>(file.size() - 8));
  return file;
}

}  // namespace

// Files whose chunk sizes lie, in every container form: the loader's
// verdict (and pixels) are libwebp's for the whole file in one call, which
// reads the bitstream on past a chunk that claims too little and stops
// where the image ends in one that claims too much. The file, a
// lossless 53x37 image one byte longer than its chunk says, loads as dwebp
// shows it.
TEST(LoadWebp, LyingChunkSizesGetLibwebpsWholeFileVerdict) {
  const int w = 53, h = 37;
  const Bytes lossless = encode_webp_lossless_rgba(rgba_with_alpha(w, h), w, h);
  const Bytes lossy = encode_webp_lossy_rgb(pattern(w * h * 3, 12), w, h);
  const Bytes lossy_alpha = encode_webp_lossy_rgba(rgba_with_alpha(w, h), w, h);  // VP8X, ALPH, VP8
  ASSERT_EQ(lossy_alpha.substr(12, 4), "VP8X");
  const Bytes exif = riff_chunk("EXIF", Bytes(301, 'e'));
  const RgbaRaster noise = noise_raster(256, 256);
  const std::vector<std::uint8_t> noise_px(noise.pixels.begin(), noise.pixels.end());
  const Bytes noise_lossless = encode_webp_lossless_rgba(noise_px, 256, 256);
  const Bytes noise_lossy = encode_webp_lossy_rgba(noise_px, 256, 256);
  ASSERT_GT(noise_lossless.size(), 200000u);
  ASSERT_GT(noise_lossy.size(), 70000u);
  struct Base {
    const char* what;
    Bytes file;
    const char* tag;  // the image chunk
  };
  const Base bases[] = {
      {"lossless", lossless, "VP8L"},
      {"lossy", lossy, "VP8 "},
      {"lossless, VP8X", riff_webp(vp8x_chunk(0x10, w, h) + webp_chunks(lossless)), "VP8L"},
      {"lossy, VP8X", riff_webp(vp8x_chunk(0, w, h) + webp_chunks(lossy)), "VP8 "},
      {"lossy with ALPH", lossy_alpha, "VP8 "},
      {"lossless, VP8X, Exif after", riff_webp(vp8x_chunk(0x08, w, h) + webp_chunks(lossless) + exif), "VP8L"},
      {"lossy with ALPH, Exif after", riff_webp(lossy_alpha.substr(12) + exif), "VP8 "},
      // Bitstreams longer than the first read, so that libwebp gets them in pieces.
      {"lossless noise", noise_lossless, "VP8L"},
      {"lossy noise with ALPH", noise_lossy, "VP8 "},
  };
  for (const Base& base : bases) {
    const std::string tag = base.tag;
    std::vector<SizeCase> cases = {
        {"as written", [](const Bytes& f) { return f; }},
        {"1 short", chunk_size(tag, -1)},
        {"2 short", chunk_size(tag, -2)},
        {"7 short", chunk_size(tag, -7)},
        {"an eighth", [tag](const Bytes& f) {
           Bytes out = f;
           std::size_t at = chunk_at(out, tag);
           set_le32(out, at + 4, get_le32(out, at + 4) / 8);
           return out;
         }},
        {"half", [tag](const Bytes& f) {
           Bytes out = f;
           std::size_t at = chunk_at(out, tag);
           set_le32(out, at + 4, get_le32(out, at + 4) / 2);
           return out;
         }},
        {"0", [tag](const Bytes& f) {
           Bytes out = f;
           set_le32(out, chunk_at(out, tag) + 4, 0);
           return out;
         }},
        {"1 long, past the RIFF", chunk_size(tag, 1)},
        {"2 long, past the RIFF", chunk_size(tag, 2)},
        {"1 long, the RIFF holding a zero more", [tag](const Bytes& f) {
           return riff_fits(chunk_size(tag, 1)(f) + Bytes(2, '\0'));
         }},
        {"100 long, the RIFF holding zeros", [tag](const Bytes& f) {
           return riff_fits(chunk_size(tag, 100)(f) + Bytes(100, '\0'));
         }},
        {"padded: a zero byte after the data", [](const Bytes& f) { return riff_fits(f + Bytes(2, '\0')); }},
        {"odd: 1 short with a pad byte", [tag](const Bytes& f) {
           Bytes out = chunk_size(tag, -1)(f);
           return riff_fits(out + Bytes(1, '\x5a'));
         }},
        {"the data cut by 1, sizes fitting", [tag](const Bytes& f) {
           Bytes out = f.substr(0, f.size() - 1);
           std::size_t at = chunk_at(out, tag);
           if (at + 8 + get_le32(out, at + 4) > out.size()) set_le32(out, at + 4, get_le32(out, at + 4) - 1);
           return riff_fits(out);
         }},
        {"the data cut by 9, sizes fitting", [tag](const Bytes& f) {
           Bytes out = f.substr(0, f.size() - 9);
           std::size_t at = chunk_at(out, tag);
           set_le32(out, at + 4, static_cast<std::uint32_t>(std::min<std::size_t>(get_le32(out, at + 4), out.size() - at - 8)));
           return riff_fits(out);
         }},
        {"the RIFF 2 short", [](const Bytes& f) {
           Bytes out = f;
           set_le32(out, 4, get_le32(out, 4) - 2);
           return out;
         }},
    };
    if (std::string(base.what).find("ALPH") != std::string::npos) {
      cases.push_back({"ALPH 1 short", chunk_size("ALPH", -1)});
      cases.push_back({"ALPH 3 short", chunk_size("ALPH", -3)});
      cases.push_back({"ALPH 2 long", chunk_size("ALPH", 2)});
      cases.push_back({"ALPH 0", [](const Bytes& f) {
                         Bytes out = f;
                         set_le32(out, chunk_at(out, "ALPH") + 4, 0);
                         return out;
                       }});
    }
    for (const SizeCase& c : cases) {
      SCOPED_TRACE(std::string(base.what) + ", image chunk " + c.what);
      Bytes file = c.edit(base.file);
      std::vector<std::uint8_t> expected;
      std::string verdict = libwebp_verdict(file, expected);
      auto result = load_bytes(file);
      EXPECT_EQ(result.ok() ? "(loaded)" : result.failure().detail, verdict);
      if (result.ok() && verdict == "(loaded)") {
        EXPECT_TRUE(raster_bytes(result.value()) == expected);
      }
      // From a stream, the same.
      FedPipe stream(file, "stream.webp");
      auto streamed = load_rgba(stream.path);
      EXPECT_EQ(streamed.ok() ? "(loaded)" : streamed.failure().detail, verdict);
      if (streamed.ok() && verdict == "(loaded)") {
        EXPECT_TRUE(raster_bytes(streamed.value()) == expected);
      }
    }
  }

  // The file, through libwebp's own tool.
  Bytes one_short = chunk_size("VP8L", -1)(lossless);
  auto result = load_bytes(one_short);
  ASSERT_TRUE(result.ok()) << result.failure().detail;
  std::vector<std::uint8_t> shown = dwebp_pixels(one_short);
  ASSERT_FALSE(shown.empty()) << "dwebp (Debian's webp package) did not decode the file";
  EXPECT_TRUE(raster_bytes(result.value()) == shown);
}

// The bitstream may run on to the RIFF end, no further: bytes after the
// RIFF are not read, though libwebp's one-call decode would read on into
// them. A chunk that claims too little in a RIFF that claims as little
// fails as the chunk alone would.
TEST(LoadWebp, TheBitstreamEndsAtTheRiffEnd) {
  const int w = 53, h = 37;
  for (const Bytes& file : {encode_webp_lossless_rgba(rgba_with_alpha(w, h), w, h),
                            encode_webp_lossy_rgb(pattern(w * h * 3, 12), w, h)}) {
    SCOPED_TRACE(file.substr(12, 4));
    std::uint32_t chunk = get_le32(file, 16) - 40;
    Bytes cut = file;
    set_le32(cut, 16, chunk);
    set_le32(cut, 4, 4 + 8 + chunk);
    Bytes alone = cut.substr(0, 20 + chunk);
    std::vector<std::uint8_t> ignored;
    ASSERT_NE(libwebp_verdict(alone, ignored), "(loaded)");
    EXPECT_EQ(failure_of_bytes(cut), libwebp_verdict(alone, ignored));
  }
}
