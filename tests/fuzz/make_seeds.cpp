// Writes the seed inputs of the fuzz targets: small valid files of every
// kind the loaders take, requests, and pixel programs for the encoders and
// the resampler. Usage: make_seeds <corpus directory>; each target's seeds go
// to <corpus directory>/<target>/seed-<name>.
//
// The images come from the same builders as the loader tests
// (tests/image_fixtures.h): PNG chunk by chunk, JPEG through libjpeg, WebP
// through libwebp.

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image_fixtures.h"

namespace {

using fixtures::Bytes;
using namespace std::string_literals;

// Set once in main before a builder runs and read in seed(). The builders pass only a target, a
// name and the bytes, so the directory layout lives in one place.
std::string root;

// Rewrites an existing file of the same name, so a rerun refreshes the corpus, and two seeds of
// one target need different names.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  std::string dir = root + "/" + target;
  // The result is ignored because the directory exists from the target's second seed on. A real
  // failure shows up when fopen fails below.
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/seed-" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  // The order matters: the size is checked before closing, and fclose is checked too because
  // buffered bytes may reach the disk only then. A failure ends the program with status 1, leaving
  // earlier seeds in place.
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

void png_seeds() {
  struct Kind {
    int color_type;
    std::vector<int> depths;
  };
  // The bit depths PNG allows for each colour type, 15 pairs in all. Each is written plain and
  // interlaced, giving 30 files.
  const Kind kinds[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  for (const Kind& kind : kinds) {
    for (int depth : kind.depths) {
      for (bool interlaced : {false, true}) {
        fixtures::PngImage img;
        // At 9x9 each of the seven interlace passes has a pixel; at 5x3 the pass that starts at
        // row 4 would be empty.
        img.width = interlaced ? 9 : 5;
        img.height = interlaced ? 9 : 3;
        img.depth = depth;
        img.color_type = kind.color_type;
        img.interlaced = interlaced;
        int channels = fixtures::png_channels(kind.color_type);
        // Palette samples are indices and must stay below the entry count: depth 1 gives at most 1
        // for two entries, deeper ones at most 3 for four.
        std::uint32_t max = kind.color_type == 3 ? std::min((1u << depth) - 1, 3u) : (1u << depth) - 1;
        for (std::uint32_t i = 0; i < img.width * img.height * channels; ++i)
          img.samples.push_back(static_cast<std::uint16_t>((i * 40503u + 7) % (max + 1)));
        if (kind.color_type == 3) {
          // At most 2^depth entries.
          Bytes palette("\xff\x00\x00\x00\xff\x00\x00\x00\xff\x80\x80\x80", depth == 1 ? 6 : 12);
          // PLTE has to precede tRNS. The two alpha values cover entries 0 and 1, which even the
          // depth 1 palette has; later entries stay opaque. The explicit length keeps the leading
          // zero byte.
          img.before_idat = fixtures::png_chunk("PLTE", palette) +
                            fixtures::png_chunk("tRNS", Bytes("\x00\x80", 2));
        } else if (kind.color_type == 0 || kind.color_type == 2) {
          Bytes trns;
          // One 16-bit value for grey, three for RGB. The value 1 is in range even at depth 1.
          // Types 4 and 6 carry their own alpha, and PNG forbids tRNS there.
          for (int c = 0; c < (kind.color_type == 0 ? 1 : 3); ++c) fixtures::put_u16_be(trns, 1);
          img.before_idat = fixtures::png_chunk("tRNS", trns);
        }
        // The length 3 is needed because the zero between keyword and text would otherwise end the
        // string.
        img.after_idat = fixtures::png_chunk("tEXt", Bytes("k\0v", 3));
        seed("fuzz_load_png", "ct" + std::to_string(kind.color_type) + "-d" + std::to_string(depth) + (interlaced ? "-i" : ""),
             fixtures::make_png(img));
      }
    }
  }
}

void jpeg_seeds() {
  fixtures::JpegImage rgb;
  // Neither side is a multiple of 8, so the right and bottom blocks are partly filled.
  rgb.width = 19, rgb.height = 11;
  rgb.samples = fixtures::pattern(std::size_t{19} * 11 * 3, 1);
  seed("fuzz_load_jpeg", "rgb-420", fixtures::encode_jpeg(rgb));
  fixtures::JpegImage full = rgb;
  full.full_chroma = true;
  full.quality = 75;
  seed("fuzz_load_jpeg", "rgb-444", fixtures::encode_jpeg(full));
  fixtures::JpegImage progressive = rgb;
  progressive.progressive = true;
  seed("fuzz_load_jpeg", "progressive", fixtures::encode_jpeg(progressive));
  fixtures::JpegImage grey;
  grey.width = 9, grey.height = 17, grey.components = 1, grey.in_space = JCS_GRAYSCALE;
  grey.samples = fixtures::pattern(std::size_t{9} * 17, 2);
  seed("fuzz_load_jpeg", "grey", fixtures::encode_jpeg(grey));
  fixtures::JpegImage cmyk;
  cmyk.width = 8, cmyk.height = 8, cmyk.components = 4, cmyk.in_space = JCS_CMYK;
  cmyk.samples = fixtures::pattern(std::size_t{8} * 8 * 4, 3);
  seed("fuzz_load_jpeg", "cmyk", fixtures::encode_jpeg(cmyk));
  // Same CMYK samples as above; only the colour space stored in the file differs.
  fixtures::JpegImage ycck = cmyk;
  ycck.file_space = JCS_YCCK;
  seed("fuzz_load_jpeg", "ycck", fixtures::encode_jpeg(ycck));
  fixtures::JpegImage tagged = rgb;
  // The s suffix keeps the embedded zeros; as a plain C string the marker would stop after "Exif".
  tagged.markers = {{0xE1, "Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0"s}};
  seed("fuzz_load_jpeg", "exif", fixtures::encode_jpeg(tagged));
}

void webp_seeds() {
  std::vector<std::uint8_t> rgba = fixtures::pattern(std::size_t{13} * 7 * 4, 4);
  // Steps two pixels at a time, so every other pixel becomes opaque and the rest keep patterned
  // alpha, such as 101 for pixel 1.
  for (std::size_t i = 3; i < rgba.size(); i += 8) rgba[i] = 255;
  std::vector<std::uint8_t> rgb = fixtures::pattern(std::size_t{13} * 7 * 3, 5);
  seed("fuzz_load_webp", "lossless", fixtures::encode_webp_lossless_rgba(rgba, 13, 7));
  seed("fuzz_load_webp", "lossy-alpha", fixtures::encode_webp_lossy_rgba(rgba, 13, 7));
  seed("fuzz_load_webp", "lossy", fixtures::encode_webp_lossy_rgb(rgb, 13, 7));
  std::vector<std::uint8_t> opaque(std::size_t{13} * 7 * 4, 255);
  seed("fuzz_load_webp", "lossless-opaque", fixtures::encode_webp_lossless_rgba(opaque, 13, 7));
}

void request_seeds() {
  seed("fuzz_json", "request",
       R"({"op":"compose","base":"b.jpg","person":"p.png","out":"o/r.png","box":{"x":0.25,"y":0.5,"w":0.5,"h":0.5},)"
       R"("chroma":[0,255,0],"tolerance":40,"feather":6})");
  // Doubled backslashes leave the escapes in the file for the parser to decode. The long integer
  // exceeds a signed 64-bit value but fits an unsigned one.
  seed("fuzz_json", "escapes", "\xE3\x80\x80 [\"\\u00e9\\ud83d\\ude00\\n\\\"\", -0.0, 1e308, 12345678901234567890, true, null, {}] \n");
  seed("fuzz_json", "duplicates", R"({"op":"x","op":"compose","base":"a","base":"b","person":"p","out":"o"})");
  seed("fuzz_json", "nested", std::string(127, '[') + std::string(127, ']'));
}

// Pixel programs (tests/fuzz/fuzz_input.h): the size bytes of the target,
// then op bytes.
Bytes noise_ops(int pixels) {
  // Five bytes per pixel: a zero op byte, then four channel bytes. Pixel 0 gives 0, 13, 84, 155,
  // 226.
  Bytes ops;
  for (int i = 0; i < pixels; ++i) {
    ops += '\0';
    for (int c = 0; c < 4; ++c) ops += static_cast<char>((i * 53 + c * 71 + 13) % 256);
  }
  return ops;
}

// Starts with a zero byte, so without the s suffix it would be empty.
const Bytes RUN_OPS = "\x00\x10\x20\x30\xff\xbf\x01\x80\x80\x40\x70\xff\xff\xc5\xc0\x00\x00\x00\x00\x00\xbf"s;

void program_seeds() {
  // One byte each for width and height.
  for (const char* target : {"fuzz_encode_png", "fuzz_encode_jpeg"}) {
    seed(target, "noise", "\x04\x03"s + noise_ops(20));
    seed(target, "runs", "\x1f\x09"s + RUN_OPS);
  }
  // Two bytes of width (little-endian), one of height.
  seed("fuzz_encode_webp", "noise", "\x04\x00\x03"s + noise_ops(20));
  // The width bytes 0x20 0x02 read as 0x0220, or 544, more than a single byte can hold.
  seed("fuzz_encode_webp", "wide-runs", "\x20\x02\x03"s + RUN_OPS);
  // Resampler: source width and height, target width and height, one byte each.
  seed("fuzz_resample", "enlarge", "\x01\x00\x03\x00"s + "\x00\x00\x00\x00\x00\x00\xff\xff\xff\xff"s);
  seed("fuzz_resample", "reduce", "\x0b\x06\x02\x01"s + noise_ops(40));
  // Width grows (3 to 7) while height shrinks (9 to 2), so one run scales in both directions.
  seed("fuzz_resample", "mixed", "\x03\x09\x07\x02"s + noise_ops(20));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  // Must come before the builders, since seed() puts root in front of each path.
  root = argv[1];
  // Creates only the last path component, so the parent has to exist; an existing directory is
  // fine.
  mkdir(root.c_str(), 0755);
  png_seeds();
  jpeg_seeds();
  webp_seeds();
  request_seeds();
  program_seeds();
  return 0;
}
