#include "pipeline/decode_png.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <spng.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <libdeflate.h>
#include <zlib.h>

#include "pipeline/decoded_image.h"
#include "pipeline/load.h"
#include "pipeline/load_failure.h"
#include "pipeline/os_error.h"
#include "pipeline/png_unfilter.h"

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


// ---- Plain files ------------------------------------------------------------
//
// Most files are 8-bit RGB or RGBA, not interlaced, with no chunks but IHDR,
// IDAT and IEND. For those, zlib inflates the scanlines here, a batch of rows
// at a time, and the rows are unfiltered with SSE2 and widened straight into
// the raster: libspng unfilters a byte at a time, which is half its time on
// such a file. Anything else, and any fault at all (a checksum, the stream, a
// filter byte, the file ending), gives no result, and the file is then
// decoded from its start by libspng, whose checks and texts apply. So a file
// decodes here only when every check libspng makes on it passes, and to the
// same pixels.
//
// The zlib framing is taken apart here: the two header bytes are checked as
// zlib checks them, zlib inflates the deflate data raw, and the Adler-32
// that follows it is compared with libdeflate's, whose vector loop is eight
// times as fast as zlib's own.

// The longest chunk libspng reads under the chunk limits set below.
constexpr std::uint32_t MAX_CHUNK_LENGTH = static_cast<std::uint32_t>(CHUNK_MEMORY_LIMIT);

// A zlib stream header's first byte for deflate with the 32 KiB window, the
// only one taken here: raw inflate then checks distances exactly as
// libspng's zlib would.
constexpr std::uint8_t ZLIB_DEFLATE_32K = 0x78;
// The header's second byte: a preset dictionary, which a PNG stream never has.
constexpr std::uint8_t ZLIB_PRESET_DICTIONARY = 0x20;

// Rows are inflated into a batch of about this many bytes: inflate's fast
// loop stops 258 bytes before the end of its output, so one row per call
// would leave a tenth of a photograph's rows to its slow loop.
constexpr std::size_t INFLATE_BATCH_BYTES = 65536;

// The bits of a pixel's fourth byte in a 32-bit word read from memory.
constexpr std::uint32_t ALPHA_BITS = std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct Inflater {
  z_stream stream{};
  bool live = false;
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (live) inflateEnd(&stream);
  }
};

// Reads a chunk's four checksum bytes and compares them with `crc`.
bool checksum_matches(BufferedReader& reader, uLong crc) {
  std::uint8_t stored[4];
  return read_exact(reader, stored, sizeof stored) && be32(stored) == crc;
}

// The zlib stream around the deflate data: how far its header and trailer
// have been read.
struct ZlibFrame {
  std::uint8_t header[2] = {};
  std::size_t header_got = 0;
  bool deflate_ended = false;
  std::uint8_t trailer[4] = {};  // the Adler-32 of the inflated bytes, big-endian
  std::size_t trailer_got = 0;
};

bool zlib_header_ok(const std::uint8_t header[2]) {
  return header[0] == ZLIB_DEFLATE_32K && (header[0] * 256u + header[1]) % 31 == 0 &&
         (header[1] & ZLIB_PRESET_DICTIONARY) == 0;
}

// Widens one unfiltered row of RGB or RGBA samples to RGBA pixels.
void widen_row(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, std::size_t channels) {
  if (channels == 4) {
    std::memcpy(out, in, std::size_t{width} * 4);
    return;
  }
  // Four bytes read per pixel, the fourth replaced by the alpha; the last
  // pixel's fourth byte lies past the row, so it goes alone.
  for (std::uint32_t x = 0; x + 1 < width; ++x, in += 3, out += 4) {
    std::uint32_t pixel;
    std::memcpy(&pixel, in, 4);
    pixel = (pixel & ~ALPHA_BITS) | ALPHA_BITS;
    std::memcpy(out, &pixel, 4);
  }
  out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = 255;
}

std::optional<RgbaRaster> decode_plain_png(int fd) {
  auto reader = std::make_unique<BufferedReader>();
  reader->fd = fd;
  // The signature, then the IHDR chunk: length, type, 13 bytes of data, checksum.
  std::uint8_t head[8 + 8 + 13 + 4];
  if (!read_exact(*reader, head, sizeof head)) return std::nullopt;
  if (std::memcmp(head, PNG_SIGNATURE, sizeof PNG_SIGNATURE) != 0) return std::nullopt;
  if (be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0) return std::nullopt;
  if (crc32(0, head + 12, 17) != be32(head + 29)) return std::nullopt;
  const std::uint32_t width = be32(head + 16);
  const std::uint32_t height = be32(head + 20);
  const std::uint8_t depth = head[24], colour_type = head[25];
  if (depth != 8 || (colour_type != SPNG_COLOR_TYPE_TRUECOLOR && colour_type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA))
    return std::nullopt;
  if (head[26] != 0 || head[27] != 0 || head[28] != 0) return std::nullopt;  // compression, filter, interlace
  if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE) return std::nullopt;
  const std::size_t channels = colour_type == SPNG_COLOR_TYPE_TRUECOLOR ? 3 : 4;
  const SampleFormat format{channels == 3 ? SampleLayout::Rgb : SampleLayout::Rgba, 8};
  const std::size_t samples = std::size_t{width} * channels;
  // The filter byte, then the samples.
  const std::size_t stride = samples + 1;
  const std::uint32_t batch_rows =
      static_cast<std::uint32_t>(std::clamp<std::size_t>(INFLATE_BATCH_BYTES / stride, 1, height));
  if (!fits_memory_limit(width, height, format) || (batch_rows + 1) * stride > DECODE_MEMORY_LIMIT)
    return std::nullopt;

  RgbaRaster raster = make_raster(width, height);
  PresentAhead ahead{raster.pixels};
  std::vector<std::uint8_t> batch(std::size_t{batch_rows} * stride);
  std::vector<std::uint8_t> prior(stride, 0);  // the row above the batch, zeros above the first
  Inflater inflater;
  if (inflateInit2(&inflater.stream, -15) != Z_OK) return std::nullopt;
  inflater.live = true;
  z_stream& z = inflater.stream;

  ZlibFrame frame;
  std::uint32_t adler = 1;
  std::uint32_t y = 0;       // rows done
  std::size_t filled = 0;    // bytes of the batch inflated so far
  bool stream_ended = false;  // the trailer has been read and matched
  std::uint8_t overflow = 0;  // where a byte past the last row would go
  for (;;) {
    std::uint8_t chunk[8];
    if (!read_exact(*reader, chunk, sizeof chunk)) return std::nullopt;
    const std::uint32_t length = be32(chunk);
    if (length > MAX_CHUNK_LENGTH) return std::nullopt;
    uLong crc = crc32(0, chunk + 4, 4);
    if (std::memcmp(chunk + 4, "IEND", 4) == 0) {
      if (length != 0 || !checksum_matches(*reader, crc)) return std::nullopt;
      if (!stream_ended || y != height) return std::nullopt;
      return raster;
    }
    // Stricter than the format needs, which only sends more files to libspng:
    // no empty IDAT chunks, none after the end of the stream.
    if (std::memcmp(chunk + 4, "IDAT", 4) != 0 || length == 0 || stream_ended) return std::nullopt;
    for (std::uint32_t left = length; left > 0;) {
      std::size_t got = buffer_at_least(*reader, std::min<std::size_t>(left, BufferedReader::CAPACITY));
      if (got == 0 || stream_ended) return std::nullopt;  // the file ended, or data follows the stream
      const std::uint8_t* data = reader->buffer + reader->start;
      auto take = static_cast<uInt>(std::min<std::size_t>(got, left));
      crc = crc32(crc, data, take);
      reader->start += take;
      left -= take;
      for (std::size_t n = take; n > 0;) {
        if (frame.header_got < 2) {
          frame.header[frame.header_got++] = *data++;
          --n;
          if (frame.header_got == 2 && !zlib_header_ok(frame.header)) return std::nullopt;
          continue;
        }
        if (frame.deflate_ended) {
          std::size_t part = std::min(n, sizeof frame.trailer - frame.trailer_got);
          std::memcpy(frame.trailer + frame.trailer_got, data, part);
          frame.trailer_got += part;
          n -= part;
          if (frame.trailer_got < sizeof frame.trailer) continue;
          if (be32(frame.trailer) != adler || n > 0) return std::nullopt;  // a wrong sum, or data after it
          stream_ended = true;
          break;
        }
        const bool rows_done = y == height;
        const std::uint32_t rows = rows_done ? 0 : std::min(batch_rows, height - y);
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(n);
        z.next_out = rows_done ? &overflow : batch.data() + filled;
        z.avail_out = rows_done ? 1 : static_cast<uInt>(rows * stride - filled);
        int code = inflate(&z, Z_NO_FLUSH);
        if (code == Z_STREAM_END) {
          frame.deflate_ended = true;
        } else if (code != Z_OK) {
          return std::nullopt;
        }
        data = z.next_in;
        n = z.avail_in;
        if (rows_done) {
          if (z.avail_out == 0) return std::nullopt;  // more data than the image holds
          continue;
        }
        filled = rows * stride - z.avail_out;
        if (filled < rows * stride) continue;
        adler = libdeflate_adler32(adler, batch.data(), filled);
        ahead.before_writing(std::size_t{y + rows} * width * 4);
        for (std::uint32_t r = 0; r < rows; ++r) {
          std::uint8_t* row = batch.data() + std::size_t{r} * stride;
          const std::uint8_t* above = r == 0 ? prior.data() : row - stride;
          if (row[0] > PNG_FILTER_PAETH) return std::nullopt;
          unfilter_row(row[0], row + 1, above + 1, samples, channels);
          widen_row(row + 1, raster.pixels.data() + std::size_t{y + r} * width * 4, width, channels);
        }
        std::memcpy(prior.data(), batch.data() + (filled - stride), stride);
        y += rows;
        filled = 0;
      }
    }
    if (!checksum_matches(*reader, crc)) return std::nullopt;
  }
}

}  // namespace

std::variant<RgbaRaster, std::string> decode_png(const InputFile& file) {
  if (file.regular) {
    if (std::optional<RgbaRaster> plain = decode_plain_png(file.fd)) return std::move(*plain);
    if (lseek(file.fd, 0, SEEK_SET) != 0) return os_error_text(errno);
  }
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
