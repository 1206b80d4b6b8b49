#include "pipeline/decode/decode_png.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <spng.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/failure_details.h"
#include "base/os_error.h"
#include "base/png_format.h"
#include "pipeline/decode/decode_limit.h"
#include "pipeline/decode/decode_plain_png.h"
#include "pipeline/decode/png_samples.h"
#include "pipeline/decode/sample_format.h"

namespace {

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
Failure failure_text(const BufferedReader& reader, int code) {
  if (reader.error != 0) return Failure(os_error_text(reader.error));
  if (reader.ended) return Failure(SHORT_READ_TEXT);
  if (code == SPNG_ECHUNK_LIMITS || code == SPNG_EMEM || code == SPNG_EUSER_WIDTH || code == SPNG_EUSER_HEIGHT)
    return Failure(MEMORY_LIMIT_TEXT);
  return Failure(format_error_text(ImageFileFormat::Png, spng_strerror(code)));
}

// zlib reports an allocation it could not make (its window, taken at the
// first inflate call) as a failed inflate, which libspng passes on as a broken
// image data stream. When libspng's rows and zlib's state and window cannot be
// had once libspng has given its own memory back, the failure was memory.
constexpr std::uint64_t INFLATE_WORKING_MEMORY = 64 << 10;

bool stream_failure_was_memory(int code, std::uint64_t working) {
  if (code != SPNG_EIDAT_STREAM && code != SPNG_EZLIB && code != SPNG_EZLIB_INIT) return false;
  std::unique_ptr<std::uint8_t[]> probe(new (std::nothrow) std::uint8_t[working + INFLATE_WORKING_MEMORY]);
  return probe == nullptr;
}

// 8-bit RGB and RGBA files that are not interlaced: libspng writes their
// rows straight into the raster as fast as a loop here would, and exactly as
// png_samples_to_rgba would. Everything else goes through decode_in_rows.
bool writes_raster_itself(const spng_ihdr& header) {
  return header.interlace_method == 0 && header.bit_depth == 8 &&
         (header.color_type == SPNG_COLOR_TYPE_TRUECOLOR || header.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
}

// What libspng allocates for the decode itself: two filtered scanlines of the
// file's layout (the widest pass is never wider than the image); decoding in
// rows adds, for interlaced images, libspng's own row for a pass, and this
// loader's row, each a scanline's samples.
std::uint64_t working_memory(const spng_ihdr& header) {
  std::uint64_t scanline = png_row_bytes(header.color_type, header.bit_depth, header.width) + 1;
  return 2 * scanline + (header.interlace_method != 0 ? scanline : 0) + (writes_raster_itself(header) ? 0 : scanline);
}

// libspng would expand an interlaced pass through a row of RGBA of the
// image's width, narrow 16-bit samples by dropping their low byte, and
// expand grey, grey+alpha and palettes a sample at a time. So rows come as
// the file's own samples (16-bit ones big-endian) through one
// scanline-sized buffer and are converted here. An interlaced row holds only
// the current pass's columns, at their places in the row. Returns a libspng
// code, 0 when every row is done.
int decode_in_rows(spng_ctx* c, const spng_ihdr& header, const PngSamples& samples, std::uint8_t* pixels) {
  if (int code = spng_decode_image(c, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE)) return code;
  std::vector<std::uint8_t> row(png_row_bytes(header.color_type, header.bit_depth, header.width));
  const bool interlaced = header.interlace_method != 0;
  for (;;) {
    // After the last row libspng is in its end-of-image state; for some
    // interlaced sizes only the next call tells.
    spng_row_info info{};
    int code = spng_get_row_info(c, &info);
    if (code == SPNG_EOI) return 0;
    if (code != 0) return code;
    // Samples narrower than a byte are merged into the row's bytes.
    if (interlaced && header.bit_depth < 8) std::fill(row.begin(), row.end(), 0);
    code = spng_decode_row(c, row.data(), row.size());
    if (code != 0 && code != SPNG_EOI) return code;
    std::uint8_t* out = pixels + std::size_t{info.row_num} * header.width * 4;
    if (!interlaced || ADAM7_X_STEP[info.pass] == 1) {
      png_samples_to_rgba(samples, row.data(), 0, header.width, out);
    } else if (const std::uint32_t first = ADAM7_X_START[info.pass]; first < header.width) {
      const std::uint32_t step = ADAM7_X_STEP[info.pass];
      png_samples_to_rgba_spaced(samples, row.data(), first, step, (header.width - first + step - 1) / step,
                                 out + std::size_t{first} * 4, step);
    }
    if (code == SPNG_EOI) return 0;
  }
}

// The conversion for an image whose chunks before the image data libspng
// has read.
void samples_from_chunks(spng_ctx* c, const spng_ihdr& header, bool has_trns, const spng_trns& trns,
                         PngSamples& samples) {
  PngPaletteEntry palette[256];
  std::size_t palette_size = 0;
  if (header.color_type == SPNG_COLOR_TYPE_INDEXED) {
    // Without a palette libspng fails the decode with its own text.
    spng_plte plte{};
    if (spng_get_plte(c, &plte) == 0) palette_size = std::min<std::size_t>(plte.n_entries, 256);
    for (std::size_t i = 0; i < palette_size; ++i)
      palette[i] = {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue};
  }
  const std::uint16_t key[3] = {header.color_type == SPNG_COLOR_TYPE_GRAYSCALE ? trns.gray : trns.red, trns.green,
                                trns.blue};
  std::size_t alpha_size = has_trns ? std::min<std::size_t>(trns.n_type3_entries, 256) : 0;
  make_png_samples(samples, header.color_type, header.bit_depth, palette, palette_size, trns.type3_alpha, alpha_size,
                   has_trns ? key : nullptr);
}

}  // namespace

Result<RgbaRaster> decode_png(const InputFile& file) {
  if (file.regular) {
    PlainPngOutcome plain = decode_plain_png(file.fd);
    if (RgbaRaster* raster = std::get_if<RgbaRaster>(&plain)) return std::move(*raster);
    // LeftToLibspng: libspng reads the file again from its start.
    if (lseek(file.fd, 0, SEEK_SET) != 0) return Failure(os_error_text(errno));
  }
  auto reader = std::make_unique<BufferedReader>();
  reader->fd = file.fd;
  // The signature is checked here so that any non-PNG file gets one text.
  if (buffer_at_least(*reader, sizeof PNG_SIGNATURE) < sizeof PNG_SIGNATURE) {
    if (reader->error != 0) return Failure(os_error_text(reader->error));
    return Failure(SHORT_READ_TEXT);
  }
  if (std::memcmp(reader->buffer, PNG_SIGNATURE, sizeof PNG_SIGNATURE) != 0)
    return Failure(format_error_text(ImageFileFormat::Png, PNG_BAD_SIGNATURE_DESCRIPTION));

  std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(0));
  if (!ctx) return Failure(MEMORY_LIMIT_TEXT);
  spng_ctx* c = ctx.get();
  if (int code = spng_set_png_stream(c, read_from_file, reader.get())) return failure_text(*reader, code);
  spng_set_chunk_limits(c, PNG_CHUNK_MEMORY_LIMIT, PNG_CHUNK_MEMORY_LIMIT);
  spng_set_image_limits(c, MAX_PNG_SIDE, MAX_PNG_SIDE);

  spng_ihdr header{};
  if (int code = spng_get_ihdr(c, &header)) return failure_text(*reader, code);
  // Every chunk before the image data is read here, tRNS among them.
  spng_trns trns{};
  int trns_code = spng_get_trns(c, &trns);
  if (trns_code != 0 && trns_code != SPNG_ECHUNKAVAIL) return failure_text(*reader, trns_code);
  bool has_trns = trns_code == 0;

  SampleFormat format = png_sample_format(header.color_type, header.bit_depth, has_trns);
  if (!fits_memory_limit(header.width, header.height, format) || working_memory(header) > DECODE_MEMORY_LIMIT)
    return Failure(MEMORY_LIMIT_TEXT);

  RgbaRaster raster = make_raster(header.width, header.height);
  int code = 0;
  if (writes_raster_itself(header)) {
    int flags = has_trns ? SPNG_DECODE_TRNS : 0;  // never SPNG_DECODE_GAMMA
    code = spng_decode_image(c, raster.pixels.data(), raster.pixels.size(), SPNG_FMT_RGBA8, flags);
  } else {
    auto samples = std::make_unique<PngSamples>();
    samples_from_chunks(c, header, has_trns, trns, *samples);
    code = decode_in_rows(c, header, *samples, raster.pixels.data());
  }
  // The chunks after the image data, up to IEND, are read too: a file cut
  // anywhere fails, even in IEND's checksum, which libspng lets go missing.
  if (code == 0) code = spng_decode_chunks(c);
  if (code != 0) {
    ctx.reset();
    if (reader->error == 0 && !reader->ended && stream_failure_was_memory(code, working_memory(header)))
      return Failure(MEMORY_LIMIT_TEXT);
    return failure_text(*reader, code);
  }
  if (reader->ended) return Failure(SHORT_READ_TEXT);
  return raster;
}
