#include "pipeline/decode_png.h"

#include <cstring>
#include <memory>
#include <spng.h>
#include <vector>

#include "pipeline/decoded_image.h"
#include "pipeline/load.h"
#include "pipeline/load_failure.h"
#include "pipeline/os_error.h"

namespace {

constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Ancillary chunks that libspng keeps (text, profiles, Exif, palettes) are
// never used here; they may hold the decoder's memory up to the same budget
// as the pixels, and a file that needs more fails as over the limit.
constexpr std::size_t CHUNK_MEMORY_LIMIT = DECODE_MEMORY_LIMIT;

// No image with a side longer than this fits the budget even at one byte per
// pixel; libspng refuses such a header as soon as it reads it.
constexpr std::uint32_t MAX_SIDE = static_cast<std::uint32_t>(DECODE_MEMORY_LIMIT);

// Adam7 pass geometry: the first column of each pass and the step between its columns.
constexpr std::uint32_t ADAM7_X_START[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr std::uint32_t ADAM7_X_STEP[7] = {8, 8, 4, 4, 2, 2, 1};

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

int read_from_file(spng_ctx*, void* user, void* dest, std::size_t length) {
  auto* reader = static_cast<BufferedReader*>(user);
  if (read_exact(*reader, dest, length)) return 0;
  return reader->error != 0 ? SPNG_IO_ERROR : SPNG_IO_EOF;
}

// The detail for a libspng failure: the file's own read failure first, since
// libspng only sees that its read callback failed.
std::string failure_text(const BufferedReader& reader, int code) {
  if (reader.error != 0) return os_error_text(reader.error);
  if (reader.ended) return SHORT_READ_TEXT;
  if (code == SPNG_ECHUNK_LIMITS || code == SPNG_EMEM || code == SPNG_EUSER_WIDTH || code == SPNG_EUSER_HEIGHT)
    return std::string(MEMORY_LIMIT_TEXT);
  return format_error_text(ImageFileFormat::Png, spng_strerror(code));
}

// The layout the file decodes to once palettes and tRNS are expanded.
SampleFormat decoded_format(const spng_ihdr& header, bool has_trns) {
  SampleFormat format;
  format.depth = header.bit_depth == 16 ? 16 : 8;
  switch (header.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: format.layout = has_trns ? SampleLayout::GreyAlpha : SampleLayout::Grey; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: format.layout = SampleLayout::GreyAlpha; break;
    case SPNG_COLOR_TYPE_TRUECOLOR: format.layout = has_trns ? SampleLayout::Rgba : SampleLayout::Rgb; break;
    case SPNG_COLOR_TYPE_INDEXED: format.layout = has_trns ? SampleLayout::Rgba : SampleLayout::Rgb; break;
    default: format.layout = SampleLayout::Rgba; break;
  }
  return format;
}

// What libspng allocates for the decode itself: two filtered scanlines of the
// file's layout (the widest pass is never wider than the image) and, for
// interlaced images, one output row; 16-bit images add this loader's own row.
std::uint64_t working_memory(const spng_ihdr& header) {
  std::uint64_t channels = header.color_type == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
                           : header.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                           : header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                                  : 1;
  std::uint64_t scanline = (std::uint64_t{header.width} * channels * header.bit_depth + 7) / 8 + 1;
  std::uint64_t out_row = std::uint64_t{header.width} * (header.bit_depth == 16 ? 8 : 4);
  std::uint64_t rows = (header.interlace_method != 0 ? out_row : 0) + (header.bit_depth == 16 ? out_row : 0);
  return 2 * scanline + rows;
}

// 16-bit images: libspng would narrow by dropping the low byte, so rows come
// as host-order RGBA16 through one row buffer and are rounded here. An
// interlaced row holds only the current pass's columns. Returns a libspng
// code, 0 when every row is done.
int decode_16_bit_rows(spng_ctx* c, const spng_ihdr& header, int flags, std::uint8_t* pixels) {
  if (int code = spng_decode_image(c, nullptr, 0, SPNG_FMT_RGBA16, flags | SPNG_DECODE_PROGRESSIVE)) return code;
  const SampleFormat row_format{SampleLayout::Rgba, 16};
  std::vector<std::uint8_t> row(std::size_t{header.width} * 8);
  const bool interlaced = header.interlace_method != 0;
  for (;;) {
    // After the last row libspng is in its end-of-image state; for some
    // interlaced sizes only the next call tells.
    spng_row_info info{};
    int code = spng_get_row_info(c, &info);
    if (code == SPNG_EOI) return 0;
    if (code != 0) return code;
    code = spng_decode_row(c, row.data(), row.size());
    if (code != 0 && code != SPNG_EOI) return code;
    std::uint8_t* out = pixels + std::size_t{info.row_num} * header.width * 4;
    if (!interlaced) {
      to_rgba_pixels(row_format, row.data(), out, header.width);
    } else {
      for (std::uint32_t x = ADAM7_X_START[info.pass]; x < header.width; x += ADAM7_X_STEP[info.pass])
        to_rgba_pixels(row_format, row.data() + std::size_t{x} * 8, out + std::size_t{x} * 4, 1);
    }
    if (code == SPNG_EOI) return 0;
  }
}

}  // namespace

std::variant<RgbaRaster, std::string> decode_png(const InputFile& file) {
  auto reader = std::make_unique<BufferedReader>();
  reader->fd = file.fd;
  // The signature is checked here so that any non-PNG file gets one text.
  if (buffer_at_least(*reader, sizeof PNG_SIGNATURE) < sizeof PNG_SIGNATURE) {
    if (reader->error != 0) return os_error_text(reader->error);
    return std::string(SHORT_READ_TEXT);
  }
  if (std::memcmp(reader->buffer, PNG_SIGNATURE, sizeof PNG_SIGNATURE) != 0)
    return format_error_text(ImageFileFormat::Png, "Invalid PNG signature.");

  std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(0));
  if (!ctx) return std::string(MEMORY_LIMIT_TEXT);
  spng_ctx* c = ctx.get();
  if (int code = spng_set_png_stream(c, read_from_file, reader.get())) return failure_text(*reader, code);
  spng_set_chunk_limits(c, CHUNK_MEMORY_LIMIT, CHUNK_MEMORY_LIMIT);
  spng_set_image_limits(c, MAX_SIDE, MAX_SIDE);

  spng_ihdr header{};
  if (int code = spng_get_ihdr(c, &header)) return failure_text(*reader, code);
  // Every chunk before the image data is read here, tRNS among them.
  spng_trns trns{};
  int trns_code = spng_get_trns(c, &trns);
  if (trns_code != 0 && trns_code != SPNG_ECHUNKAVAIL) return failure_text(*reader, trns_code);
  bool has_trns = trns_code == 0;

  SampleFormat format = decoded_format(header, has_trns);
  if (!fits_memory_limit(header.width, header.height, format) || working_memory(header) > DECODE_MEMORY_LIMIT)
    return std::string(MEMORY_LIMIT_TEXT);

  RgbaRaster raster = make_raster(header.width, header.height);
  int flags = has_trns ? SPNG_DECODE_TRNS : 0;  // never SPNG_DECODE_GAMMA
  if (header.bit_depth != 16) {
    // libspng expands palettes, tRNS and 1/2/4-bit grey (by bit replication)
    // straight into the raster, exactly as to_rgba would.
    if (int code = spng_decode_image(c, raster.pixels.data(), raster.pixels.size(), SPNG_FMT_RGBA8, flags))
      return failure_text(*reader, code);
  } else if (int code = decode_16_bit_rows(c, header, flags, raster.pixels.data())) {
    return failure_text(*reader, code);
  }
  // The chunks after the image data, up to IEND, are read too: a file cut
  // anywhere fails, even in IEND's checksum, which libspng lets go missing.
  if (int code = spng_decode_chunks(c)) return failure_text(*reader, code);
  if (reader->ended) return std::string(SHORT_READ_TEXT);
  return raster;
}
