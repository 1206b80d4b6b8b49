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

#include "pipeline/sample_format.h"
#include "pipeline/load.h"
#include "pipeline/load_failure.h"
#include "pipeline/os_error.h"
#include "pipeline/page_memory.h"
#include "pipeline/png_samples.h"
#include "pipeline/png_unfilter.h"

namespace {

// Ancillary chunks that libspng keeps (text, profiles, Exif, palettes) are
// never used here; they may hold the decoder's memory up to the same budget
// as the pixels, and a file that needs more fails as over the limit.
constexpr std::size_t CHUNK_MEMORY_LIMIT = DECODE_MEMORY_LIMIT;

// No image with a side longer than this fits the budget even at one byte per
// pixel; libspng refuses such a header as soon as it reads it.
constexpr std::uint32_t MAX_SIDE = static_cast<std::uint32_t>(DECODE_MEMORY_LIMIT);

// Adam7 pass geometry: the first column of each pass and the step between
// its columns, and the same for its rows.
constexpr std::uint32_t ADAM7_X_START[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr std::uint32_t ADAM7_X_STEP[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr std::uint32_t ADAM7_Y_START[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr std::uint32_t ADAM7_Y_STEP[7] = {8, 8, 8, 4, 4, 2, 2};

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

// ---- Plain files ------------------------------------------------------------
//
// Most files have no chunks but IHDR, PLTE (palette images), tRNS, IDAT and
// IEND. For those, zlib inflates the scanlines here, a batch of rows at a
// time (a row at a time for interlaced files), the rows are unfiltered (SSE2 for 3 and 4
// bytes per pixel) and their samples converted straight into the raster, a
// byte of 1, 2 or 4-bit samples at a time from a table: libspng unfilters a
// byte at a time, which is half its time on a photograph, and expands low
// bit depths a sample at a time, most of its time on such a file. Anything
// else, and any fault at all (a checksum, the stream, a
// filter byte, the file ending), gives no result, and the file is then
// decoded from its start by libspng, whose checks and texts apply. So a file
// decodes here only when every check libspng makes on it passes, and to the
// same pixels.
//
// A scanline longer than a batch is inflated and unfiltered in pieces, so
// that the memory beside the raster is the previous scanline and two pieces,
// whatever the width.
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

// A scanline longer than a batch goes in pieces of this many bytes: a whole
// number of pixels for every layout (1, 2, 3, 4, 6 or 8 bytes each).
constexpr std::size_t PIECE_BYTES = 49152;

// The largest PLTE chunk (256 entries of 3 bytes); a palette's tRNS is shorter.
constexpr std::uint32_t MAX_PALETTE_BYTES = 768;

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

// The colour type and depth combinations that PNG defines.
bool valid_layout(std::uint8_t depth, std::uint8_t colour_type) {
  switch (colour_type) {
    case PNG_GREY: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case PNG_PALETTE: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case PNG_RGB:
    case PNG_GREY_ALPHA:
    case PNG_RGBA: return depth == 8 || depth == 16;
    default: return false;
  }
}

// Reads the data of a PLTE or tRNS chunk (at most MAX_PALETTE_BYTES) and
// checks its checksum; `head` is the chunk's length and type.
bool read_small_chunk(BufferedReader& reader, const std::uint8_t head[8], std::uint32_t length, std::uint8_t* data) {
  if (length > MAX_PALETTE_BYTES || !read_exact(reader, data, length)) return false;
  return checksum_matches(reader, crc32(crc32(0, head + 4, 4), data, length));
}

// One pass over the image: its pixels lie at columns x0, x0 + dx, ... of
// rows y0, y0 + dy, ...
struct Pass {
  std::uint32_t x0, dx, y0, dy;
  std::uint32_t width, height;  // pixels in each row, rows
  std::size_t row_bytes;        // the samples of one of its scanlines
};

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
  if (!valid_layout(depth, colour_type)) return std::nullopt;
  if (head[26] != 0 || head[27] != 0 || head[28] > 1) return std::nullopt;  // compression, filter, interlace
  const bool interlaced = head[28] == 1;
  if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE) return std::nullopt;

  // The chunks before the image data: a palette image's PLTE, then perhaps
  // its tRNS; a grey or RGB image's tRNS. No more entries than the depth can
  // index, no more alpha values than entries, no key sample beyond the
  // depth: stricter than the format, which only sends more files to libspng.
  PngPaletteEntry palette[256];
  std::size_t palette_size = 0;
  std::uint8_t alpha[256];
  std::size_t alpha_size = 0;
  std::uint16_t key[3] = {};
  bool has_trns = false;
  const std::size_t key_bytes = colour_type == PNG_GREY ? 2 : colour_type == PNG_RGB ? 6 : 0;
  std::uint8_t chunk[8];
  for (;;) {
    if (!read_exact(*reader, chunk, sizeof chunk)) return std::nullopt;
    const std::uint32_t length = be32(chunk);
    if (std::memcmp(chunk + 4, "IDAT", 4) == 0) break;
    std::uint8_t data[MAX_PALETTE_BYTES];
    const bool is_trns = std::memcmp(chunk + 4, "tRNS", 4) == 0 && !has_trns;
    if (colour_type == PNG_PALETTE && std::memcmp(chunk + 4, "PLTE", 4) == 0 && palette_size == 0 &&
        length % 3 == 0 && length >= 3 && length / 3 <= (1u << depth) &&
        read_small_chunk(*reader, chunk, length, data)) {
      palette_size = length / 3;
      for (std::size_t i = 0; i < palette_size; ++i) palette[i] = {data[3 * i], data[3 * i + 1], data[3 * i + 2]};
    } else if (colour_type == PNG_PALETTE && is_trns && palette_size > 0 && length >= 1 && length <= palette_size &&
               read_small_chunk(*reader, chunk, length, data)) {
      alpha_size = length;
      std::memcpy(alpha, data, length);
      has_trns = true;
    } else if (key_bytes > 0 && is_trns && length == key_bytes && read_small_chunk(*reader, chunk, length, data)) {
      for (std::size_t c = 0; c < key_bytes / 2; ++c) {
        key[c] = static_cast<std::uint16_t>(data[2 * c] << 8 | data[2 * c + 1]);
        if (depth < 16 && key[c] >> depth != 0) return std::nullopt;
      }
      has_trns = true;
    } else {
      return std::nullopt;
    }
  }
  if (colour_type == PNG_PALETTE && palette_size == 0) return std::nullopt;
  auto samples = std::make_unique<PngSamples>();
  make_png_samples(*samples, colour_type, depth, palette, palette_size, alpha, alpha_size,
                   has_trns && key_bytes > 0 ? key : nullptr);

  spng_ihdr header{};
  header.bit_depth = depth;
  header.color_type = colour_type;
  const SampleFormat format = decoded_format(header, has_trns);
  const std::size_t unit = png_filter_unit(colour_type, depth);
  const std::size_t row_bytes = png_row_bytes(colour_type, depth, width);  // the samples of a scanline
  // The filter byte, then the samples.
  const std::size_t stride = row_bytes + 1;
  // The image's scanlines in the order they come: one pass of the whole
  // image, or the seven Adam7 passes that are not empty, each a small image
  // of its own whose pixels lie at steps across the raster.
  Pass passes[7];
  std::size_t pass_count = 0;
  std::size_t kept_row = 0;  // the longest scanline with another below it in its pass
  for (std::size_t p = 0; p < (interlaced ? 7 : 1); ++p) {
    Pass pass{0, 1, 0, 1, width, height, row_bytes};
    if (interlaced) {
      if (width <= ADAM7_X_START[p] || height <= ADAM7_Y_START[p]) continue;
      pass = {ADAM7_X_START[p], ADAM7_X_STEP[p], ADAM7_Y_START[p], ADAM7_Y_STEP[p], 0, 0, 0};
      pass.width = (width - pass.x0 + pass.dx - 1) / pass.dx;
      pass.height = (height - pass.y0 + pass.dy - 1) / pass.dy;
      pass.row_bytes = png_row_bytes(colour_type, depth, pass.width);
    }
    if (pass.height > 1) kept_row = std::max(kept_row, pass.row_bytes);
    passes[pass_count++] = pass;
  }
  // Interlaced scanlines always go in pieces, a row at a time.
  const bool in_pieces = interlaced || stride > INFLATE_BATCH_BYTES;
  const std::uint32_t batch_rows =
      in_pieces ? 1 : static_cast<std::uint32_t>(std::clamp<std::size_t>(INFLATE_BATCH_BYTES / stride, 1, height));
  // The working memory: below a batch and the row above it; in pieces, two
  // pieces and the previous row.
  const std::uint64_t working =
      in_pieces ? 2 * (unit + PIECE_BYTES) + kept_row : std::uint64_t{batch_rows} * stride + stride;
  if (!fits_memory_limit(width, height, format) || working > DECODE_MEMORY_LIMIT) return std::nullopt;

  RgbaRaster raster = make_raster(width, height);
  // Pages are made present ahead of the furthest byte written; the first
  // pass of an interlaced file reaches its last rows, the later ones fill in
  // between.
  PresentAhead ahead{raster.pixels};
  // Whole rows: the batch, and the row above it (zeros above the first).
  // In pieces: the piece and the same columns of the row above, each behind
  // the pixel to its left (zeros at a row's start), and the previous row.
  std::vector<std::uint8_t> batch(in_pieces ? unit + PIECE_BYTES : std::size_t{batch_rows} * stride);
  std::vector<std::uint8_t> above(in_pieces ? unit + PIECE_BYTES : 0);
  // The previous row in pieces is kept only when a row of its pass follows
  // it: a single very wide row costs no more than its raster.
  std::vector<std::uint8_t> prior(in_pieces ? kept_row : stride, 0);
  Inflater inflater;
  if (inflateInit2(&inflater.stream, -15) != Z_OK) return std::nullopt;
  inflater.live = true;
  z_stream& z = inflater.stream;

  ZlibFrame frame;
  std::uint32_t adler = 1;
  std::size_t pass = 0;       // passes done
  std::uint32_t y = 0;        // rows of the pass done
  std::size_t filled = 0;     // bytes of the batch or piece inflated so far
  bool in_row = false;        // in pieces: the filter byte of row y has been read
  std::uint8_t filter = 0;    // ... and is this
  std::size_t done = 0;       // ... and this many bytes of its samples are done
  bool stream_ended = false;  // the trailer has been read and matched
  std::uint8_t overflow = 0;  // where a byte past the last row would go
  for (bool have_chunk = true;; have_chunk = false) {
    if (!have_chunk && !read_exact(*reader, chunk, sizeof chunk)) return std::nullopt;
    const std::uint32_t length = be32(chunk);
    if (length > MAX_CHUNK_LENGTH) return std::nullopt;
    uLong crc = crc32(0, chunk + 4, 4);
    if (std::memcmp(chunk + 4, "IEND", 4) == 0) {
      if (length != 0 || !checksum_matches(*reader, crc)) return std::nullopt;
      if (!stream_ended || pass != pass_count) return std::nullopt;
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
        // Where the next inflated bytes go: past the image (a fault), the
        // batch, a row's filter byte, or its next piece.
        const bool rows_done = pass == pass_count;
        const Pass& at = passes[rows_done ? 0 : pass];
        const std::uint32_t rows = rows_done || in_pieces ? 0 : std::min(batch_rows, height - y);
        const std::size_t piece = std::min(PIECE_BYTES, at.row_bytes - done);
        std::uint8_t* target;
        std::size_t room;
        if (rows_done) {
          target = &overflow, room = 1;
        } else if (!in_pieces) {
          target = batch.data() + filled, room = rows * stride - filled;
        } else if (!in_row) {
          target = &filter, room = 1;
        } else {
          target = batch.data() + unit + filled, room = piece - filled;
        }
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(n);
        z.next_out = target;
        z.avail_out = static_cast<uInt>(room);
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
        filled += room - z.avail_out;
        if (!in_pieces) {
          if (filled < rows * stride) continue;
          adler = libdeflate_adler32(adler, batch.data(), filled);
          ahead.before_writing(std::size_t{y + rows} * width * 4);
          for (std::uint32_t r = 0; r < rows; ++r) {
            std::uint8_t* row = batch.data() + std::size_t{r} * stride;
            const std::uint8_t* row_above = r == 0 ? prior.data() : row - stride;
            if (row[0] > PNG_FILTER_PAETH) return std::nullopt;
            unfilter_row(row[0], row + 1, row_above + 1, row_bytes, unit);
            png_samples_to_rgba(*samples, row + 1, 0, width, raster.pixels.data() + std::size_t{y + r} * width * 4);
          }
          std::memcpy(prior.data(), batch.data() + (filled - stride), stride);
          y += rows;
          filled = 0;
          if (y == height) ++pass;
          continue;
        }
        if (!in_row) {
          if (filled == 0) continue;
          adler = libdeflate_adler32(adler, &filter, 1);
          if (filter > PNG_FILTER_PAETH) return std::nullopt;
          std::memset(batch.data(), 0, unit);
          std::memset(above.data(), 0, unit);
          in_row = true, done = 0, filled = 0;
          continue;
        }
        if (filled < piece) continue;
        std::uint8_t* here = batch.data();
        adler = libdeflate_adler32(adler, here + unit, piece);
        if (y == 0) {
          std::memset(above.data() + unit, 0, piece);
        } else {
          std::memcpy(above.data() + unit, prior.data() + done, piece);
        }
        unfilter_row_from(filter, here, above.data(), unit, unit + piece, unit);
        if (y + 1 < at.height) std::memcpy(prior.data() + done, here + unit, piece);
        // The piece starts on a byte boundary and so, at every depth, on a
        // pixel: `first` of the pass's row, at column x0 + first * dx.
        const std::size_t first = depth < 8 ? done * (8 / depth) : done / unit;
        const std::size_t count =
            depth < 8 ? std::min<std::size_t>(at.width - first, piece * (8 / depth)) : piece / unit;
        const std::size_t out = (std::size_t{at.y0 + y * at.dy} * width + at.x0 + first * at.dx) * 4;
        ahead.before_writing(out + ((count - 1) * at.dx + 1) * 4);
        if (at.dx == 1) {
          png_samples_to_rgba(*samples, here + unit, 0, count, raster.pixels.data() + out);
        } else {
          png_samples_to_rgba_spaced(*samples, here + unit, 0, 1, count, raster.pixels.data() + out, at.dx);
        }
        std::memmove(here, here + piece, unit);
        std::memmove(above.data(), above.data() + piece, unit);
        done += piece;
        filled = 0;
        if (done == at.row_bytes) {
          in_row = false;
          if (++y == at.height) ++pass, y = 0;
        }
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
  if (writes_raster_itself(header)) {
    int flags = has_trns ? SPNG_DECODE_TRNS : 0;  // never SPNG_DECODE_GAMMA
    if (int code = spng_decode_image(c, raster.pixels.data(), raster.pixels.size(), SPNG_FMT_RGBA8, flags))
      return failure_text(*reader, code);
  } else {
    auto samples = std::make_unique<PngSamples>();
    samples_from_chunks(c, header, has_trns, trns, *samples);
    if (int code = decode_in_rows(c, header, *samples, raster.pixels.data())) return failure_text(*reader, code);
  }
  // The chunks after the image data, up to IEND, are read too: a file cut
  // anywhere fails, even in IEND's checksum, which libspng lets go missing.
  if (int code = spng_decode_chunks(c)) return failure_text(*reader, code);
  if (reader->ended) return std::string(SHORT_READ_TEXT);
  return raster;
}
