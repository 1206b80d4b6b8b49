// load_rgba on x.png. Beyond the common properties, a file that loads is
// decoded again by libspng in one call to 16-bit RGBA and narrowed with
// (v + 128) / 257: the row-wise paths of the loader (16-bit, interlaced,
// palettes, tRNS) must give the same pixels.
//
// Every chunk carries a CRC and the image data an Adler-32, so plain byte
// mutations would almost never get past them. The mutator below rewrites the
// CRCs after each mutation, and now and then mutates the inflated image data
// itself and compresses it again.

#include <libdeflate.h>
#include <spng.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fuzz_load.h"
#include "pipeline/decode/decode_plain_png.h"

namespace {

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// libspng's own decode as RGBA8 values, or empty when it refuses the file.
std::vector<std::uint8_t> reference_decode(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(0));
  spng_ctx* c = ctx.get();
  spng_set_png_buffer(c, data, size);
  spng_set_chunk_limits(c, 1u << 26, 1u << 26);
  spng_ihdr header{};
  if (spng_get_ihdr(c, &header) != 0) return {};
  spng_trns trns{};
  int flags = spng_get_trns(c, &trns) == 0 ? SPNG_DECODE_TRNS : 0;
  std::size_t bytes = 0;
  if (spng_decoded_image_size(c, SPNG_FMT_RGBA16, &bytes) != 0) return {};
  std::vector<std::uint16_t> wide(bytes / 2);
  if (spng_decode_image(c, wide.data(), bytes, SPNG_FMT_RGBA16, flags) != 0) return {};
  std::vector<std::uint8_t> narrow(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) narrow[i] = static_cast<std::uint8_t>((wide[i] + 128u) / 257u);
  return narrow;
}

std::uint32_t get_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Chunks after the signature: length, type, data, CRC of type and data.
struct Chunk {
  std::size_t at = 0;  // offset of the length field
  std::uint32_t length = 0;
  bool idat = false;
};

std::vector<Chunk> chunks(const std::uint8_t* data, std::size_t size) {
  std::vector<Chunk> list;
  std::size_t at = 8;
  while (at + 12 <= size) {
    std::uint32_t length = get_be32(data + at);
    if (length > size - at - 12) break;
    list.push_back({at, length, std::memcmp(data + at + 4, "IDAT", 4) == 0});
    at += 12 + std::size_t{length};
  }
  return list;
}

void fix_crcs(std::uint8_t* data, std::size_t size) {
  for (const Chunk& c : chunks(data, size)) {
    std::uint32_t crc = libdeflate_crc32(0, data + c.at + 4, 4 + std::size_t{c.length});
    put_be32(data + c.at + 8 + c.length, crc);
  }
}

// The file with all image data inflated, mutated and deflated again into one
// IDAT chunk in place of the first; 0 when the data does not inflate or the
// result would not fit.
std::size_t mutate_image_data(std::uint8_t* data, std::size_t size, std::size_t max_size) {
  std::vector<Chunk> list = chunks(data, size);
  std::vector<std::uint8_t> compressed;
  for (const Chunk& c : list)
    if (c.idat) compressed.insert(compressed.end(), data + c.at + 8, data + c.at + 8 + c.length);
  if (compressed.empty()) return 0;
  constexpr std::size_t RAW_LIMIT = 1 << 18;
  std::vector<std::uint8_t> raw(RAW_LIMIT);
  std::size_t raw_size = 0;
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (libdeflate_zlib_decompress(inflater.get(), compressed.data(), compressed.size(), raw.data(), raw.size(),
                                 &raw_size) != LIBDEFLATE_SUCCESS)
    return 0;
  raw_size = LLVMFuzzerMutate(raw.data(), raw_size, raw.size());

  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> deflater(libdeflate_alloc_compressor(1),
                                                                                     libdeflate_free_compressor);
  std::vector<std::uint8_t> again(libdeflate_zlib_compress_bound(deflater.get(), raw_size));
  again.resize(libdeflate_zlib_compress(deflater.get(), raw.data(), raw_size, again.data(), again.size()));
  if (again.empty()) return 0;

  std::vector<std::uint8_t> out(data, data + 8);
  bool written = false;
  for (const Chunk& c : list) {
    if (!c.idat) {
      out.insert(out.end(), data + c.at, data + c.at + 12 + c.length);
    } else if (!written) {
      written = true;
      std::size_t at = out.size();
      out.resize(at + 12 + again.size());
      put_be32(out.data() + at, static_cast<std::uint32_t>(again.size()));
      std::memcpy(out.data() + at + 4, "IDAT", 4);
      std::memcpy(out.data() + at + 8, again.data(), again.size());
    }
  }
  if (out.size() > max_size) return 0;
  fix_crcs(out.data(), out.size());
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                              unsigned int seed) {
  std::minstd_rand random(seed);
  if (random() % 4 == 0)
    if (std::size_t n = mutate_image_data(data, size, max_size)) return n;
  size = LLVMFuzzerMutate(data, size, max_size);
  // Now and then a broken CRC stays, for the decoder's own check.
  if (random() % 16 != 0) fix_crcs(data, size);
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto loaded = fuzz::check_load("png", "Png", data, size);
  if (loaded.ok()) {
    const RgbaRaster* raster = &loaded.value();
    std::vector<std::uint8_t> reference = reference_decode(data, size);
    FUZZ_CHECK(reference.size() == raster->pixels.size());
    FUZZ_CHECK(std::equal(reference.begin(), reference.end(), raster->pixels.begin()));
  }

  // The streamed run's row reader: every band it gives is the loader's, and
  // a file it reads to its end loads. (A fault it meets sends the run to the
  // whole-raster loader, which judges the file itself.)
  InputFile file = fuzz::open_scratch("png");
  PlainPngRowsPtr rows = open_plain_png_rows(file.fd, file.size);
  if (!rows) return 0;
  const std::uint32_t width = plain_png_rows_width(*rows), height = plain_png_rows_height(*rows);
  std::vector<std::uint8_t> band(std::size_t{4} * width * fuzz::FUZZ_BAND_ROWS);
  for (std::uint32_t y = 0; y < height; y += fuzz::FUZZ_BAND_ROWS) {
    const std::uint32_t count = std::min(fuzz::FUZZ_BAND_ROWS, height - y);
    if (!read_plain_png_rows(*rows, band.data(), count)) return 0;
    // A band can read well where the file fails further on.
    if (!loaded.ok()) continue;
    FUZZ_CHECK(loaded.value().width == width && loaded.value().height == height);
    const std::uint8_t* expected = loaded.value().pixels.data() + std::size_t{4} * width * y;
    FUZZ_CHECK(std::equal(band.begin(), band.begin() + std::size_t{4} * width * count, expected));
  }
  if (finish_plain_png_rows(*rows)) FUZZ_CHECK(loaded.ok());
  return 0;
}
