#pragma once
// Image files made by the tests themselves: PNG written chunk by chunk (so
// that any field, chunk or checksum can be set or broken), JPEG through
// libjpeg and WebP through libwebp, plus reference decodes through the same
// libraries for comparing pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on
#include <libdeflate.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "base/rgba_raster.h"
#include "pipeline/decode/load.h"
#include "support/run_program.h"

namespace fixtures {

// The failure detail of loading the file at `path`, or "(loaded)".
inline std::string failure_of(const std::string& path) {
  auto result = load_rgba(path);
  if (!result.ok()) return result.failure().detail;
  return "(loaded)";
}

// A raster of pseudo-random bytes: it compresses badly in every format, so
// writing it takes about its raw size.
inline RgbaRaster noise_raster(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 7) {
  RgbaRaster image = make_raster(width, height);
  std::uint32_t state = seed;
  for (std::uint8_t& byte : image.pixels) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

using Bytes = std::string;

inline void put_u32_be(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
inline void put_u32_le(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}
inline void put_u16_be(Bytes& out, std::uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// ---- PNG -----------------------------------------------------------------

inline const Bytes PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";

inline Bytes png_chunk(const std::string& type, const Bytes& data) {
  Bytes out;
  put_u32_be(out, static_cast<std::uint32_t>(data.size()));
  Bytes body = type + data;
  out += body;
  put_u32_be(out, static_cast<std::uint32_t>(libdeflate_crc32(0, body.data(), body.size())));
  return out;
}

inline Bytes zlib_compress(const Bytes& raw) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  Bytes out(libdeflate_zlib_compress_bound(c, raw.size()), '\0');
  out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

inline Bytes ihdr_data(std::uint32_t width, std::uint32_t height, int depth, int color_type, bool interlaced) {
  Bytes d;
  put_u32_be(d, width);
  put_u32_be(d, height);
  d += static_cast<char>(depth);
  d += static_cast<char>(color_type);
  d += '\0';
  d += '\0';
  d += static_cast<char>(interlaced ? 1 : 0);
  return d;
}

inline int png_channels(int color_type) {
  switch (color_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    default: return 4;
  }
}

// A PNG image as sample values (palette indices for colour type 3),
// width * height * channels of them, row-major.
struct PngImage {
  std::uint32_t width = 0, height = 0;
  int depth = 8, color_type = 6;
  bool interlaced = false;
  std::vector<std::uint16_t> samples;
  Bytes before_idat;  // whole chunks between IHDR and IDAT (PLTE, tRNS, ...)
  Bytes after_idat;   // whole chunks between IDAT and IEND
  bool vary_filters = false;  // filter types 0 to 4 in turn by row, instead of 0 throughout
};

inline std::uint8_t paeth_predictor(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters one scanline's samples `row` with filter type `type`, given the
// scanline above (`prior`, zeros for the first) and bpp bytes per pixel.
inline Bytes filter_row(int type, const Bytes& row, const Bytes& prior, std::size_t bpp) {
  Bytes out(1, static_cast<char>(type));
  for (std::size_t i = 0; i < row.size(); ++i) {
    int x = static_cast<std::uint8_t>(row[i]), b = static_cast<std::uint8_t>(prior[i]);
    int a = i >= bpp ? static_cast<std::uint8_t>(row[i - bpp]) : 0;
    int c = i >= bpp ? static_cast<std::uint8_t>(prior[i - bpp]) : 0;
    int predictor = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : type == 4 ? paeth_predictor(a, b, c) : 0;
    out += static_cast<char>(static_cast<std::uint8_t>(x - predictor));
  }
  return out;
}

// The filtered scanlines of one pass or the whole image.
inline void append_rows(const PngImage& img, std::uint32_t x0, std::uint32_t dx, std::uint32_t y0, std::uint32_t dy,
                        Bytes& out) {
  int channels = png_channels(img.color_type);
  const std::size_t bpp = std::max<std::size_t>(1, static_cast<std::size_t>(channels * img.depth / 8));
  Bytes prior;
  for (std::uint32_t y = y0; y < img.height; y += dy) {
    if (x0 >= img.width) return;
    Bytes row;
    unsigned acc = 0;
    int bits = 0;
    for (std::uint32_t x = x0; x < img.width; x += dx) {
      for (int c = 0; c < channels; ++c) {
        std::uint16_t v = img.samples[(std::size_t{y} * img.width + x) * channels + c];
        if (img.depth == 16) {
          put_u16_be(row, v);
        } else if (img.depth == 8) {
          row += static_cast<char>(v);
        } else {
          acc = (acc << img.depth) | v;
          bits += img.depth;
          if (bits == 8) row += static_cast<char>(acc), acc = 0, bits = 0;
        }
      }
    }
    if (bits > 0) row += static_cast<char>(acc << (8 - bits));
    if (prior.empty()) prior.assign(row.size(), '\0');
    out += filter_row(img.vary_filters ? static_cast<int>((y / dy) % 5) : 0, row, prior, bpp);
    prior = row;
  }
}

inline Bytes png_image_data(const PngImage& img) {
  Bytes raw;
  if (!img.interlaced) {
    append_rows(img, 0, 1, 0, 1, raw);
  } else {
    static const std::uint32_t XS[7] = {0, 4, 0, 2, 0, 1, 0}, DX[7] = {8, 8, 4, 4, 2, 2, 1};
    static const std::uint32_t YS[7] = {0, 0, 4, 0, 2, 0, 1}, DY[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) append_rows(img, XS[p], DX[p], YS[p], DY[p], raw);
  }
  return raw;
}

inline Bytes make_png(const PngImage& img) {
  return PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(img.width, img.height, img.depth, img.color_type, img.interlaced)) +
         img.before_idat + png_chunk("IDAT", zlib_compress(png_image_data(img))) + img.after_idat +
         png_chunk("IEND", "");
}

// A small 8-bit RGBA PNG with distinct pixels, and those pixels.
inline PngImage small_rgba_png(std::uint32_t width = 5, std::uint32_t height = 3) {
  PngImage img;
  img.width = width, img.height = height;
  for (std::uint32_t i = 0; i < width * height * 4; ++i) img.samples.push_back(static_cast<std::uint16_t>((i * 37 + 11) % 256));
  return img;
}

// Well-mixed sample values of the given depth, by pixel and channel.
inline std::uint16_t hash_sample(std::uint32_t x, std::uint32_t y, int c, int depth) {
  std::uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (static_cast<std::uint32_t>(c) * 83492791u);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<std::uint16_t>(depth == 16 ? h & 0xFFFF : h % (1u << depth));
}

inline std::uint8_t to_8(std::uint16_t v, int depth) {
  if (depth == 16) return static_cast<std::uint8_t>((v + 128) / 257);
  return static_cast<std::uint8_t>(v * 255 / ((1 << depth) - 1));
}

struct PngCase {
  int color_type;
  int depth;
  bool trns;
  bool interlaced;
  std::uint32_t width = 13, height = 11;
  bool vary_filters = false;
  int palette_entries = 0;  // palette images: fewer entries than the depth can index, or 0 for all
};

// The file for a case and the RGBA its samples define, worked out here
// from the PNG rules rather than by the code under test.
inline std::pair<Bytes, std::vector<std::uint8_t>> png_case(const PngCase& k) {
  PngImage img;
  img.width = k.width, img.height = k.height, img.depth = k.depth, img.color_type = k.color_type;
  img.interlaced = k.interlaced;
  img.vary_filters = k.vary_filters;
  int channels = png_channels(k.color_type);
  for (std::uint32_t y = 0; y < k.height; ++y)
    for (std::uint32_t x = 0; x < k.width; ++x)
      for (int c = 0; c < channels; ++c) img.samples.push_back(hash_sample(x, y, c, k.depth));

  std::vector<std::uint8_t> palette;  // RGB entries
  std::vector<std::uint8_t> palette_alpha;
  std::uint16_t key[3] = {0, 0, 0};  // the tRNS colour of grey / RGB images
  if (k.color_type == 3) {
    int entries = k.palette_entries > 0 ? k.palette_entries : std::min(256, 1 << k.depth);
    for (int i = 0; i < entries * 3; ++i) palette.push_back(static_cast<std::uint8_t>(i * 91 + 7));
    img.before_idat += png_chunk("PLTE", Bytes(palette.begin(), palette.end()));
    if (k.trns) {
      // Fewer alpha values than entries: the rest are opaque.
      for (int i = 0; i < entries / 2 + 1 && i < entries; ++i) palette_alpha.push_back(static_cast<std::uint8_t>(i * 53));
      img.before_idat += png_chunk("tRNS", Bytes(palette_alpha.begin(), palette_alpha.end()));
    }
  } else if (k.trns) {
    // The colour of pixel (1, 0) becomes transparent, wherever it occurs;
    // pixel (2, 0) is made to share it.
    for (int c = 0; c < channels; ++c) {
      key[c] = img.samples[1 * channels + c];
      img.samples[2 * channels + c] = key[c];
    }
    Bytes t;
    for (int c = 0; c < channels; ++c) put_u16_be(t, key[c]);
    img.before_idat += png_chunk("tRNS", t);
  }

  std::vector<std::uint8_t> rgba;
  for (std::size_t p = 0; p < std::size_t{k.width} * k.height; ++p) {
    const std::uint16_t* s = &img.samples[p * channels];
    switch (k.color_type) {
      case 0: {
        std::uint8_t l = to_8(s[0], k.depth);
        rgba.insert(rgba.end(), {l, l, l, static_cast<std::uint8_t>(k.trns && s[0] == key[0] ? 0 : 255)});
        break;
      }
      case 2: {
        bool clear = k.trns && s[0] == key[0] && s[1] == key[1] && s[2] == key[2];
        rgba.insert(rgba.end(), {to_8(s[0], k.depth), to_8(s[1], k.depth), to_8(s[2], k.depth),
                                 static_cast<std::uint8_t>(clear ? 0 : 255)});
        break;
      }
      case 3: {
        // An index past the palette is black.
        std::size_t i = s[0];
        std::uint8_t a = i < palette_alpha.size() ? palette_alpha[i] : 255;
        if (3 * i < palette.size()) {
          rgba.insert(rgba.end(), {palette[3 * i], palette[3 * i + 1], palette[3 * i + 2], a});
        } else {
          rgba.insert(rgba.end(), {0, 0, 0, a});
        }
        break;
      }
      case 4: {
        std::uint8_t l = to_8(s[0], k.depth);
        rgba.insert(rgba.end(), {l, l, l, to_8(s[1], k.depth)});
        break;
      }
      default:
        rgba.insert(rgba.end(), {to_8(s[0], k.depth), to_8(s[1], k.depth), to_8(s[2], k.depth), to_8(s[3], k.depth)});
    }
  }
  return {make_png(img), rgba};
}

// ---- JPEG ----------------------------------------------------------------

struct JpegImage {
  std::uint32_t width = 0, height = 0;
  int components = 3;
  J_COLOR_SPACE in_space = JCS_RGB;
  J_COLOR_SPACE file_space = JCS_UNKNOWN;  // JCS_UNKNOWN: libjpeg's default for in_space
  std::vector<std::uint8_t> samples;       // width * height * components
  int quality = 90;
  bool progressive = false;
  bool full_chroma = false;  // 1x1 sampling for every component
  bool arithmetic = false;
  unsigned restart_interval = 0;  // MCUs between restart markers, 0 for none
  std::vector<jpeg_scan_info> scans;                   // a custom scan script
  std::vector<std::pair<int, Bytes>> markers;          // written after the defaults
};

inline Bytes encode_jpeg(const JpegImage& img) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = img.components;
  c.in_color_space = img.in_space;
  jpeg_set_defaults(&c);
  if (img.file_space != JCS_UNKNOWN) jpeg_set_colorspace(&c, img.file_space);
  jpeg_set_quality(&c, img.quality, TRUE);
  if (img.full_chroma)
    for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (img.progressive) jpeg_simple_progression(&c);
  if (!img.scans.empty()) {
    c.scan_info = img.scans.data();
    c.num_scans = static_cast<int>(img.scans.size());
  }
  c.arith_code = img.arithmetic ? TRUE : FALSE;
  c.restart_interval = img.restart_interval;
  jpeg_start_compress(&c, TRUE);
  for (const auto& [marker, data] : img.markers)
    jpeg_write_marker(&c, marker, reinterpret_cast<const JOCTET*>(data.data()), static_cast<unsigned>(data.size()));
  std::size_t stride = std::size_t{img.width} * img.components;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.samples.data() + c.next_scanline * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return out;
}

// libjpeg's plain decode of a whole file in the given output colour space.
struct JpegReference {
  std::uint32_t width = 0, height = 0;
  int components = 0;
  std::vector<std::uint8_t> samples;
};

inline JpegReference decode_jpeg_reference(const Bytes& file, J_COLOR_SPACE out_space) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(file.data()), file.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = out_space;
  jpeg_start_decompress(&d);
  JpegReference ref;
  ref.width = d.output_width, ref.height = d.output_height, ref.components = d.output_components;
  ref.samples.resize(std::size_t{ref.width} * ref.height * ref.components);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = ref.samples.data() + std::size_t{d.output_scanline} * ref.width * ref.components;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return ref;
}

// The byte offset of the first marker `code` (e.g. 0xC0 for SOF0), or npos.
inline std::size_t find_marker(const Bytes& file, unsigned char code) {
  for (std::size_t i = 2; i + 1 < file.size(); ++i)
    if (static_cast<unsigned char>(file[i]) == 0xFF && static_cast<unsigned char>(file[i + 1]) == code) return i;
  return Bytes::npos;
}

// The file with its frame header claiming another size.
inline Bytes with_jpeg_size(Bytes file, std::uint32_t width, std::uint32_t height) {
  std::size_t sof = find_marker(file, 0xC0);
  if (sof == Bytes::npos) sof = find_marker(file, 0xC2);
  if (sof == Bytes::npos) sof = find_marker(file, 0xC9);
  EXPECT_NE(sof, Bytes::npos);
  file[sof + 5] = static_cast<char>(height >> 8), file[sof + 6] = static_cast<char>(height);
  file[sof + 7] = static_cast<char>(width >> 8), file[sof + 8] = static_cast<char>(width);
  return file;
}

inline std::vector<std::uint8_t> pattern(std::size_t count, unsigned seed) {
  std::vector<std::uint8_t> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + seed * 13 + (i / 17) * 5) % 256);
  return v;
}

// A colour file of distinct samples.
inline JpegImage colour_image(std::uint32_t width, std::uint32_t height) {
  JpegImage img;
  img.width = width, img.height = height;
  img.samples = pattern(std::size_t{width} * height * 3, 3);
  return img;
}

// ---- WebP ----------------------------------------------------------------

inline Bytes webp_from_encoder(std::uint8_t* data, std::size_t size) {
  Bytes out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

inline Bytes encode_webp_lossless_rgba(const std::vector<std::uint8_t>& rgba, int width, int height) {
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &out);
  return webp_from_encoder(out, size);
}

inline Bytes encode_webp_lossy_rgba(const std::vector<std::uint8_t>& rgba, int width, int height) {
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeRGBA(rgba.data(), width, height, width * 4, 80, &out);
  return webp_from_encoder(out, size);
}

inline Bytes encode_webp_lossy_rgb(const std::vector<std::uint8_t>& rgb, int width, int height) {
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeRGB(rgb.data(), width, height, width * 3, 80, &out);
  return webp_from_encoder(out, size);
}

inline Bytes riff_chunk(const std::string& fourcc, const Bytes& data) {
  Bytes out = fourcc;
  put_u32_le(out, static_cast<std::uint32_t>(data.size()));
  out += data;
  if (data.size() % 2) out += '\0';
  return out;
}

inline Bytes riff_webp(const Bytes& chunks) {
  Bytes out = "RIFF";
  put_u32_le(out, static_cast<std::uint32_t>(4 + chunks.size()));
  return out + "WEBP" + chunks;
}

// The chunks after "RIFF", size and "WEBP" of a simple-format file.
inline Bytes webp_chunks(const Bytes& file) { return file.substr(12); }

// RGBA of distinct samples whose alpha is never 0: an encoder would drop the
// colour of invisible pixels.
inline std::vector<std::uint8_t> rgba_with_alpha(int width, int height) {
  std::vector<std::uint8_t> px = pattern(std::size_t(width) * height * 4, 8);
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = static_cast<std::uint8_t>(1 + (i / 4) * 29 % 255);
  return px;
}

// The VP8X chunk of an extended file: flags, then the size less one in 24 bits each.
inline Bytes vp8x_chunk(std::uint8_t flags, std::uint32_t width, std::uint32_t height) {
  Bytes d(4, '\0');
  d[0] = static_cast<char>(flags);
  for (std::uint32_t v : {width - 1, height - 1})
    for (int shift = 0; shift < 24; shift += 8) d += static_cast<char>((v >> shift) & 0xFF);
  return riff_chunk("VP8X", d);
}

// ---- Files and rasters ---------------------------------------------------

struct TempDir {
  std::string path = make_temp_dir();
  TempDir() = default;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { remove_tree(path); }
  std::string file(const std::string& name, const Bytes& bytes) const {
    std::string p = path + "/" + name;
    write_file(p, bytes);
    return p;
  }
};

// A path that reads as a pipe carrying `bytes` (as a FIFO or device does:
// no length, no seeking), then `endless` more zero bytes when set, until
// the value goes. The path is a link to the pipe's read end in /proc.
struct FedPipe {
  TempDir dir;
  int fds[2] = {-1, -1};
  std::string path;
  std::thread writer;
  FedPipe(const Bytes& bytes, const std::string& name, bool endless = false) {
    std::signal(SIGPIPE, SIG_IGN);  // the writer learns of the end by EPIPE
    EXPECT_EQ(pipe(fds), 0);
    path = dir.path + "/" + name;
    EXPECT_EQ(symlink(("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fds[0])).c_str(), path.c_str()), 0);
    writer = std::thread([this, bytes, endless] {
      auto send = [this](const char* data, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
          ssize_t n = write(fds[1], data + done, size - done);
          if (n <= 0) return false;
          done += static_cast<std::size_t>(n);
        }
        return true;
      };
      if (send(bytes.data(), bytes.size()) && endless) {
        const Bytes zeros(65536, '\0');
        while (send(zeros.data(), zeros.size())) {
        }
      }
      close(fds[1]);
    });
  }
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;
  ~FedPipe() {
    close(fds[0]);  // the last reader: a writer still blocked gets EPIPE
    writer.join();
  }
};

inline std::vector<std::uint8_t> raster_bytes(const RgbaRaster& r) { return {r.pixels.begin(), r.pixels.end()}; }

// RGBA of samples that lack channels: grey repeated, alpha 255.
inline std::vector<std::uint8_t> expand_to_rgba(const std::vector<std::uint8_t>& samples, int components) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < samples.size(); i += components) {
    if (components == 1) out.insert(out.end(), {samples[i], samples[i], samples[i], 255});
    if (components == 3) out.insert(out.end(), {samples[i], samples[i + 1], samples[i + 2], 255});
    if (components == 4) out.insert(out.end(), {samples[i], samples[i + 1], samples[i + 2], samples[i + 3]});
  }
  return out;
}

}  // namespace fixtures
