#include "pipeline/decode/decode_plain_png.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "base/page_memory.h"
#include "base/png_format.h"
#include "pipeline/decode/deflate_check.h"
#include "pipeline/decode/input_file.h"
#include "pipeline/decode/png_samples.h"
#include "pipeline/decode/png_unfilter.h"
#include "pipeline/decode/sample_format.h"

namespace {

// The longest chunk libspng reads under its chunk limits.
constexpr std::uint32_t MAX_CHUNK_LENGTH = static_cast<std::uint32_t>(PNG_CHUNK_MEMORY_LIMIT);

// The largest PLTE chunk (256 entries of 3 bytes); a palette's tRNS is shorter.
constexpr std::uint32_t MAX_PALETTE_BYTES = 768;

// Rows are inflated into a batch of about this many bytes: inflate's fast
// loop stops 258 bytes before the end of its output, so one row per call
// would leave many rows to its slow loop.
constexpr std::size_t INFLATE_BATCH_BYTES = 65536;

// A scanline longer than a batch goes in pieces of this many bytes: a whole
// number of pixels for every layout (1, 2, 3, 4, 6 or 8 bytes each).
constexpr std::size_t PIECE_BYTES = 49152;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// ---- Chunk reader -----------------------------------------------------------
//
// A chunk is its data's length (4 bytes, big-endian), its type (4 letters),
// the data, and the CRC-32 of type and data (4 bytes, big-endian).

struct ChunkReader {
  BufferedReader& reader;
  std::uint8_t head[8] = {};  // the current chunk's length and type

  std::uint32_t length() const { return be32(head); }
  bool is(const char type[4]) const { return std::memcmp(head + 4, type, 4) == 0; }
};

bool read_chunk_head(ChunkReader& chunks) { return read_exact(chunks.reader, chunks.head, sizeof chunks.head); }

// Reads a chunk's four checksum bytes and compares them with `crc`.
bool checksum_matches(BufferedReader& reader, uLong crc) {
  std::uint8_t stored[4];
  return read_exact(reader, stored, sizeof stored) && be32(stored) == crc;
}

// Reads the data of a PLTE or tRNS chunk (at most MAX_PALETTE_BYTES) into
// `data` and checks its checksum.
bool read_small_chunk(ChunkReader& chunks, std::uint8_t* data) {
  const std::uint32_t length = chunks.length();
  if (length > MAX_PALETTE_BYTES || !read_exact(chunks.reader, data, length)) return false;
  return checksum_matches(chunks.reader, crc32(crc32(0, chunks.head + 4, 4), data, length));
}

// Hands the chunk's data to take(data, n) span by span as the buffer holds
// it, then checks the checksum. False when the file ends, take refuses a
// span, or the checksum differs.
template <class Take>
bool read_chunk_data(ChunkReader& chunks, Take&& take) {
  BufferedReader& reader = chunks.reader;
  uLong crc = crc32(0, chunks.head + 4, 4);
  for (std::uint32_t left = chunks.length(); left > 0;) {
    std::size_t got = buffer_at_least(reader, std::min<std::size_t>(left, BufferedReader::CAPACITY));
    if (got == 0) return false;
    const std::uint8_t* data = reader.buffer + reader.start;
    auto n = static_cast<uInt>(std::min<std::size_t>(got, left));
    crc = crc32(crc, data, n);
    reader.start += n;
    left -= n;
    if (!take(data, n)) return false;
  }
  return checksum_matches(reader, crc);
}

// ---- Header and the chunks before the image data ------------------------------

struct PlainHeader {
  std::uint32_t width = 0, height = 0;
  std::uint8_t depth = 0, colour_type = 0;
  bool interlaced = false;
};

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

// The signature, then the IHDR chunk: length, type, 13 bytes of data, checksum.
bool read_header(BufferedReader& reader, PlainHeader& header) {
  std::uint8_t head[8 + 8 + 13 + 4];
  if (!read_exact(reader, head, sizeof head)) return false;
  if (std::memcmp(head, PNG_SIGNATURE, sizeof PNG_SIGNATURE) != 0) return false;
  if (be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0) return false;
  if (crc32(0, head + 12, 17) != be32(head + 29)) return false;
  header.width = be32(head + 16);
  header.height = be32(head + 20);
  header.depth = head[24], header.colour_type = head[25];
  if (!valid_layout(header.depth, header.colour_type)) return false;
  if (head[26] != 0 || head[27] != 0 || head[28] > 1) return false;  // compression, filter, interlace
  header.interlaced = head[28] == 1;
  return header.width != 0 && header.height != 0 && header.width <= MAX_PNG_SIDE && header.height <= MAX_PNG_SIDE;
}

// The chunks up to the first IDAT, whose head is left in `chunks`: a palette
// image's PLTE, then perhaps its tRNS; a grey or RGB image's tRNS. No more
// entries than the depth can index, no more alpha values than entries, no key
// sample beyond the depth: stricter than the format, which only sends more
// files to libspng. Builds the sample conversion from them.
bool read_chunks_before_image(ChunkReader& chunks, const PlainHeader& header, PngSamples& samples, bool& has_trns) {
  const std::uint8_t colour_type = header.colour_type, depth = header.depth;
  PngPaletteEntry palette[256];
  std::size_t palette_size = 0;
  std::uint8_t alpha[256];
  std::size_t alpha_size = 0;
  std::uint16_t key[3] = {};
  has_trns = false;
  const std::size_t key_bytes = colour_type == PNG_GREY ? 2 : colour_type == PNG_RGB ? 6 : 0;
  for (;;) {
    if (!read_chunk_head(chunks)) return false;
    const std::uint32_t length = chunks.length();
    if (chunks.is("IDAT")) break;
    std::uint8_t data[MAX_PALETTE_BYTES];
    const bool is_trns = chunks.is("tRNS") && !has_trns;
    if (colour_type == PNG_PALETTE && chunks.is("PLTE") && palette_size == 0 && length % 3 == 0 && length >= 3 &&
        length / 3 <= (1u << depth) && read_small_chunk(chunks, data)) {
      palette_size = length / 3;
      for (std::size_t i = 0; i < palette_size; ++i) palette[i] = {data[3 * i], data[3 * i + 1], data[3 * i + 2]};
    } else if (colour_type == PNG_PALETTE && is_trns && palette_size > 0 && length >= 1 && length <= palette_size &&
               read_small_chunk(chunks, data)) {
      alpha_size = length;
      std::memcpy(alpha, data, length);
      has_trns = true;
    } else if (key_bytes > 0 && is_trns && length == key_bytes && read_small_chunk(chunks, data)) {
      for (std::size_t c = 0; c < key_bytes / 2; ++c) {
        key[c] = static_cast<std::uint16_t>(data[2 * c] << 8 | data[2 * c + 1]);
        if (depth < 16 && key[c] >> depth != 0) return false;
      }
      has_trns = true;
    } else {
      return false;
    }
  }
  if (colour_type == PNG_PALETTE && palette_size == 0) return false;
  make_png_samples(samples, colour_type, depth, palette, palette_size, alpha, alpha_size,
                   has_trns && key_bytes > 0 ? key : nullptr);
  return true;
}

// ---- Row sink ------------------------------------------------------------------
//
// Takes the inflated scanlines, each its filter byte and then its samples,
// unfilters them and writes their pixels into the raster. Whole rows go in
// batches, the row above a batch kept beside it; a scanline longer than a
// batch, and every interlaced one, goes in pieces, so that the memory beside
// the raster is the previous scanline and two pieces, whatever the width.

// One pass over the image: its pixels lie at columns x0, x0 + dx, ... of
// rows y0, y0 + dy, ...
struct Pass {
  std::uint32_t x0, dx, y0, dy;
  std::uint32_t width, height;  // pixels in each row, rows
  std::size_t row_bytes;        // the samples of one of its scanlines
};

struct RowSink {
  const PngSamples& samples;
  RgbaRaster& raster;
  // Pages are made present ahead of the furthest byte written; the first
  // pass of an interlaced file reaches its last rows, the later ones fill in
  // between.
  PresentAhead ahead;
  std::size_t unit = 0;       // bytes per complete pixel for the filters
  std::size_t stride = 0;     // a whole-image scanline: the filter byte, then the samples
  // The image's scanlines in the order they come: one pass of the whole
  // image, or the seven Adam7 passes that are not empty, each a small image
  // of its own whose pixels lie at steps across the raster.
  Pass passes[7] = {};
  std::size_t pass_count = 0;
  bool in_pieces = false;
  std::uint32_t batch_rows = 1;
  // Whole rows: the batch, and the row above it (zeros above the first).
  // In pieces: the piece and the same columns of the row above, each behind
  // the pixel to its left (zeros at a row's start), and the previous row,
  // kept only when a row of its pass follows it.
  std::vector<std::uint8_t> batch{}, above{}, prior{};
  // Rows handed out a band at a time (decode_plain_png_rows): whole rows
  // only, not interlaced. Rows from band_first on go to `band` instead of
  // the raster, and no row from row_limit on is converted yet.
  std::uint8_t* band = nullptr;
  std::uint32_t band_first = 0;
  std::uint32_t row_limit = UINT32_MAX;

  std::uint32_t adler = 1;    // the Adler-32 of the bytes taken, summed before each batch or piece is unfiltered
  std::size_t pass = 0;       // passes done
  std::uint32_t y = 0;        // rows of the pass done
  std::size_t filled = 0;     // bytes of the batch or piece inflated so far
  bool in_row = false;        // in pieces: the filter byte of row y has been read
  std::uint8_t filter = 0;    // ... and is this
  std::size_t done = 0;       // ... and this many bytes of its samples are done
  std::uint8_t overflow = 0;  // where a byte past the last row would go

  bool complete() const { return pass == pass_count; }
  std::uint32_t rows_in_batch() const { return std::min({batch_rows, passes[0].height - y, row_limit - y}); }
  std::size_t piece() const { return std::min(PIECE_BYTES, passes[pass].row_bytes - done); }
};

// Lays out the passes and the buffers; the working memory beside the raster,
// or 0 when it would exceed the limit.
std::uint64_t set_up_rows(RowSink& sink, const PlainHeader& header) {
  const std::size_t row_bytes = png_row_bytes(header.colour_type, header.depth, header.width);
  sink.unit = png_filter_unit(header.colour_type, header.depth);
  sink.stride = row_bytes + 1;
  std::size_t kept_row = 0;  // the longest scanline with another below it in its pass
  for (std::size_t p = 0; p < (header.interlaced ? 7 : 1); ++p) {
    Pass pass{0, 1, 0, 1, header.width, header.height, row_bytes};
    if (header.interlaced) {
      if (header.width <= ADAM7_X_START[p] || header.height <= ADAM7_Y_START[p]) continue;
      pass = {ADAM7_X_START[p], ADAM7_X_STEP[p], ADAM7_Y_START[p], ADAM7_Y_STEP[p], 0, 0, 0};
      pass.width = (header.width - pass.x0 + pass.dx - 1) / pass.dx;
      pass.height = (header.height - pass.y0 + pass.dy - 1) / pass.dy;
      pass.row_bytes = png_row_bytes(header.colour_type, header.depth, pass.width);
    }
    if (pass.height > 1) kept_row = std::max(kept_row, pass.row_bytes);
    sink.passes[sink.pass_count++] = pass;
  }
  sink.in_pieces = header.interlaced || sink.stride > INFLATE_BATCH_BYTES;
  sink.batch_rows = sink.in_pieces ? 1
                                   : static_cast<std::uint32_t>(std::clamp<std::size_t>(
                                         INFLATE_BATCH_BYTES / sink.stride, 1, header.height));
  const std::uint64_t working = sink.in_pieces ? 2 * (sink.unit + PIECE_BYTES) + kept_row
                                               : std::uint64_t{sink.batch_rows} * sink.stride + sink.stride;
  if (working > DECODE_MEMORY_LIMIT) return 0;
  sink.batch.resize(sink.in_pieces ? sink.unit + PIECE_BYTES : std::size_t{sink.batch_rows} * sink.stride);
  sink.above.resize(sink.in_pieces ? sink.unit + PIECE_BYTES : 0);
  sink.prior.assign(sink.in_pieces ? kept_row : sink.stride, 0);
  return working;
}

// Where the next inflated bytes go: past the image (a fault), the batch, a
// row's filter byte, or its next piece.
std::uint8_t* sink_target(RowSink& sink, std::size_t& room) {
  if (sink.complete()) {
    room = 1;
    return &sink.overflow;
  }
  if (!sink.in_pieces) {
    room = sink.rows_in_batch() * sink.stride - sink.filled;
    return sink.batch.data() + sink.filled;
  }
  if (!sink.in_row) {
    room = 1;
    return &sink.filter;
  }
  room = sink.piece() - sink.filled;
  return sink.batch.data() + sink.unit + sink.filled;
}

// A full batch: unfiltered row by row into the raster.
bool take_batch(RowSink& sink) {
  const std::uint32_t rows = sink.rows_in_batch();
  const std::uint32_t width = sink.raster.width;
  const std::size_t stride = sink.stride;
  std::uint8_t* batch = sink.batch.data();
  sink.adler = libdeflate_adler32(sink.adler, batch, sink.filled);
  sink.ahead.before_writing(std::size_t{sink.y + rows} * width * 4);
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::uint8_t* row = batch + std::size_t{r} * stride;
    const std::uint8_t* row_above = r == 0 ? sink.prior.data() : row - stride;
    if (row[0] > PNG_FILTER_PAETH) return false;
    unfilter_row(row[0], row + 1, row_above + 1, stride - 1, sink.unit);
    std::uint8_t* out = sink.band != nullptr ? sink.band + std::size_t{sink.y + r - sink.band_first} * width * 4
                                             : sink.raster.pixels.data() + std::size_t{sink.y + r} * width * 4;
    png_samples_to_rgba(sink.samples, row + 1, 0, width, out);
  }
  std::memcpy(sink.prior.data(), batch + (sink.filled - stride), stride);
  sink.y += rows;
  sink.filled = 0;
  if (sink.y == sink.passes[0].height) ++sink.pass;
  return true;
}

// A full piece of the current row: unfiltered against the same columns of
// the row above, its pixels written to their columns of the raster.
void take_piece(RowSink& sink) {
  const Pass& at = sink.passes[sink.pass];
  const std::size_t unit = sink.unit, piece = sink.piece(), done = sink.done;
  std::uint8_t* here = sink.batch.data();
  std::uint8_t* above = sink.above.data();
  sink.adler = libdeflate_adler32(sink.adler, here + unit, piece);
  if (sink.y == 0) {
    std::memset(above + unit, 0, piece);
  } else {
    std::memcpy(above + unit, sink.prior.data() + done, piece);
  }
  unfilter_row_from(sink.filter, here, above, unit, unit + piece, unit);
  if (sink.y + 1 < at.height) std::memcpy(sink.prior.data() + done, here + unit, piece);
  // The piece starts on a byte boundary and so, at every depth, on a pixel:
  // `first` of the pass's row, at column x0 + first * dx.
  const std::uint8_t depth = sink.samples.depth;
  const std::size_t first = depth < 8 ? done * (8 / depth) : done / unit;
  const std::size_t count = depth < 8 ? std::min<std::size_t>(at.width - first, piece * (8 / depth)) : piece / unit;
  const std::size_t out = (std::size_t{at.y0 + sink.y * at.dy} * sink.raster.width + at.x0 + first * at.dx) * 4;
  sink.ahead.before_writing(out + ((count - 1) * at.dx + 1) * 4);
  if (at.dx == 1) {
    png_samples_to_rgba(sink.samples, here + unit, 0, count, sink.raster.pixels.data() + out);
  } else {
    png_samples_to_rgba_spaced(sink.samples, here + unit, 0, 1, count, sink.raster.pixels.data() + out, at.dx);
  }
  std::memmove(here, here + piece, unit);
  std::memmove(above, above + piece, unit);
  sink.done += piece;
  sink.filled = 0;
  if (sink.done == at.row_bytes) {
    sink.in_row = false;
    if (++sink.y == at.height) ++sink.pass, sink.y = 0;
  }
}

// `count` inflated bytes have arrived where sink_target said. False on a
// fault: bytes past the image, or a filter type that does not exist.
bool sink_took(RowSink& sink, std::size_t count) {
  if (sink.complete()) return count == 0;
  sink.filled += count;
  if (!sink.in_pieces) return sink.filled < sink.rows_in_batch() * sink.stride || take_batch(sink);
  if (!sink.in_row) {
    if (sink.filled == 0) return true;
    sink.adler = libdeflate_adler32(sink.adler, &sink.filter, 1);
    if (sink.filter > PNG_FILTER_PAETH) return false;
    std::memset(sink.batch.data(), 0, sink.unit);
    std::memset(sink.above.data(), 0, sink.unit);
    sink.in_row = true, sink.done = 0, sink.filled = 0;
    return true;
  }
  if (sink.filled == sink.piece()) take_piece(sink);
  return true;
}

// ---- The zlib frame ----------------------------------------------------------
//
// The IDAT chunks' data, joined, is one zlib stream: two header bytes, the
// deflate data, and the Adler-32 of the inflated bytes (4 bytes, big-endian).
// The header is checked as zlib checks it, zlib inflates the deflate data
// raw, and the sum is compared with libdeflate's, whose vector loop is much
// faster than zlib's own.

// The header's first byte for deflate with the 32 KiB window, the only one
// taken here: raw inflate then checks distances exactly as libspng's zlib
// would.
constexpr std::uint8_t ZLIB_DEFLATE_32K = 0x78;
// The header's second byte: a preset dictionary, which a PNG stream never has.
constexpr std::uint8_t ZLIB_PRESET_DICTIONARY = 0x20;

struct ZlibFrame {
  z_stream stream{};
  bool live = false;  // inflateInit2 succeeded
  std::uint8_t header[2] = {};
  std::size_t header_got = 0;
  bool deflate_ended = false;
  std::uint8_t trailer[4] = {};
  std::size_t trailer_got = 0;
  bool ended = false;  // the trailer has been read and matched

  ZlibFrame() = default;
  ZlibFrame(const ZlibFrame&) = delete;
  ZlibFrame& operator=(const ZlibFrame&) = delete;
  ~ZlibFrame() {
    if (live) inflateEnd(&stream);
  }
};

bool zlib_header_ok(const std::uint8_t header[2]) {
  return header[0] == ZLIB_DEFLATE_32K && (header[0] * 256u + header[1]) % 31 == 0 &&
         (header[1] & ZLIB_PRESET_DICTIONARY) == 0;
}

// Takes the next n bytes of the stream, inflating into the sink. False on a
// fault: a wrong header or sum, a broken deflate stream, the sink refusing,
// or data after the sum. With `taken`, it stops early once the sink's row
// limit is reached, and says how many of the bytes it took.
bool frame_take(ZlibFrame& frame, RowSink& sink, const std::uint8_t* data, std::size_t n,
                std::size_t* taken = nullptr) {
  if (frame.ended) return false;
  const std::size_t given = n;
  z_stream& z = frame.stream;
  while (n > 0) {
    if (frame.header_got < 2) {
      frame.header[frame.header_got++] = *data++;
      --n;
      if (frame.header_got == 2 && !zlib_header_ok(frame.header)) return false;
      continue;
    }
    if (frame.deflate_ended) {
      std::size_t part = std::min(n, sizeof frame.trailer - frame.trailer_got);
      std::memcpy(frame.trailer + frame.trailer_got, data, part);
      frame.trailer_got += part;
      n -= part;
      if (frame.trailer_got < sizeof frame.trailer) continue;
      if (be32(frame.trailer) != sink.adler || n > 0) return false;
      frame.ended = true;
      break;
    }
    std::size_t room;
    z.next_out = sink_target(sink, room);
    if (room == 0 && taken != nullptr) break;  // at the row limit
    z.avail_out = static_cast<uInt>(room);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(n);
    int code = inflate(&z, Z_NO_FLUSH);
    if (code == Z_STREAM_END) {
      frame.deflate_ended = true;
    } else if (code != Z_OK) {
      return false;
    }
    data = z.next_in;
    n = z.avail_in;
    if (!sink_took(sink, room - z.avail_out)) return false;
  }
  if (taken != nullptr) *taken = given - n;
  return true;
}

// ---- The image data in one call -----------------------------------------------
//
// A file whose compressed image data is at most ONE_CALL_LIMIT bytes, and
// whose scanlines take no more room than its raster (at most 8 bits and 3
// samples per pixel), is inflated in one call of libdeflate: the data is
// gathered first, the scanlines are inflated into the end of the raster, and
// the rows are unfiltered one by one into the start of it; row y's pixels end
// at or before the start of row y + 1's scanline, so nothing is overwritten
// before it is used. A stream that deflate_stream_checks does not pass, or
// more data than the limit, goes to zlib as any other file does.

constexpr std::size_t ONE_CALL_LIMIT = std::size_t{4} << 20;

// The gathered zlib stream (the IDAT chunks' data, checksums checked) as
// scanlines at the end of the raster, unfiltered into its pixels. False when
// the stream does not pass the check; a fault zlib would also meet sets
// `fault`.
bool inflate_in_one_call(const std::vector<std::uint8_t>& stream, RowSink& sink, bool& fault) {
  RgbaRaster& raster = sink.raster;
  const std::size_t stride = sink.stride, height = sink.passes[0].height;
  const std::size_t expected = stride * height;
  if (stream.size() < 6 || !zlib_header_ok(stream.data())) return false;
  const std::uint8_t* deflate = stream.data() + 2;
  const std::size_t deflate_size = stream.size() - 6;
  if (!deflate_stream_checks(deflate, deflate_size, expected)) return false;
  std::uint8_t* scanlines = raster.pixels.data() + (raster.pixels.size() - expected);
  make_present(raster.pixels.data(), 0, raster.pixels.size());
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!inflater) return false;
  std::size_t used = 0, made = 0;
  if (libdeflate_deflate_decompress_ex(inflater.get(), deflate, deflate_size, scanlines, expected, &used, &made) !=
          LIBDEFLATE_SUCCESS ||
      used != deflate_size || made != expected)
    return false;
  if (libdeflate_adler32(1, scanlines, expected) != be32(stream.data() + stream.size() - 4)) {
    fault = true;
    return true;
  }
  std::uint8_t* row = sink.batch.data();
  std::uint8_t* above = sink.prior.data();  // zeros above the first row
  for (std::size_t y = 0; y < height; ++y) {
    std::memcpy(row, scanlines + y * stride, stride);
    if (row[0] > PNG_FILTER_PAETH) {
      fault = true;
      return true;
    }
    unfilter_row(row[0], row + 1, above + 1, stride - 1, sink.unit);
    png_samples_to_rgba(sink.samples, row + 1, 0, raster.width, raster.pixels.data() + y * raster.width * 4);
    std::swap(row, above);
  }
  sink.pass = sink.pass_count;
  return true;
}

}  // namespace

PlainPngOutcome decode_plain_png(int fd) {
  auto reader = std::make_unique<BufferedReader>();
  reader->fd = fd;
  PlainHeader header;
  if (!read_header(*reader, header)) return LeftToLibspng{};
  ChunkReader chunks{*reader};
  auto samples = std::make_unique<PngSamples>();
  bool has_trns = false;
  if (!read_chunks_before_image(chunks, header, *samples, has_trns)) return LeftToLibspng{};

  RgbaRaster raster;
  RowSink sink{*samples, raster, PresentAhead{raster.pixels}};
  const SampleFormat format = png_sample_format(header.colour_type, header.depth, has_trns);
  if (!fits_memory_limit(header.width, header.height, format) || set_up_rows(sink, header) == 0)
    return LeftToLibspng{};
  raster = make_raster(header.width, header.height);

  ZlibFrame frame;
  if (inflateInit2(&frame.stream, -15) != Z_OK) return LeftToLibspng{};
  frame.live = true;
  // The first IDAT chunk's head has been read.
  bool have_chunk = true;
  if (!sink.in_pieces && sink.stride * std::size_t{header.height} <= raster.pixels.size()) {
    std::vector<std::uint8_t> stream;
    bool whole = false;  // every IDAT chunk gathered: the head read is the next chunk's
    for (;;) {
      if (!chunks.is("IDAT")) {
        whole = true;
        break;
      }
      const std::uint32_t length = chunks.length();
      if (length == 0 || length > MAX_CHUNK_LENGTH) return LeftToLibspng{};
      if (length > ONE_CALL_LIMIT - stream.size()) break;  // left to zlib, from this chunk on
      if (!read_chunk_data(chunks, [&](const std::uint8_t* data, std::size_t n) {
            stream.insert(stream.end(), data, data + n);
            return true;
          }))
        return LeftToLibspng{};
      if (!read_chunk_head(chunks)) return LeftToLibspng{};
    }
    bool fault = false;
    if (whole && inflate_in_one_call(stream, sink, fault)) {
      if (fault) return LeftToLibspng{};
      frame.ended = true;
    } else if (!frame_take(frame, sink, stream.data(), stream.size())) {
      return LeftToLibspng{};
    }
  }
  for (;; have_chunk = false) {
    if (!have_chunk && !read_chunk_head(chunks)) return LeftToLibspng{};
    if (chunks.length() > MAX_CHUNK_LENGTH) return LeftToLibspng{};
    if (chunks.is("IEND")) {
      if (chunks.length() != 0 || !read_chunk_data(chunks, [](const std::uint8_t*, std::size_t) { return true; }))
        return LeftToLibspng{};
      if (!frame.ended || !sink.complete()) return LeftToLibspng{};
      return raster;
    }
    // Stricter than the format needs, which only sends more files to libspng:
    // no empty IDAT chunks, none after the end of the stream.
    if (!chunks.is("IDAT") || chunks.length() == 0 || frame.ended) return LeftToLibspng{};
    if (!read_chunk_data(chunks, [&](const std::uint8_t* data, std::size_t n) {
          return frame_take(frame, sink, data, n);
        }))
      return LeftToLibspng{};
  }
}

// ---- A band of rows at a time -----------------------------------------------------

struct PlainPngRows {
  std::unique_ptr<BufferedReader> reader = std::make_unique<BufferedReader>();
  ChunkReader chunks{*reader};
  PngSamples samples;
  RgbaRaster shape;  // the image's size; its pixels stay empty
  RowSink sink{samples, shape, PresentAhead{shape.pixels}};
  ZlibFrame frame;
  std::uint32_t left = 0;  // bytes of the current IDAT chunk not yet taken
  uLong crc = 0;           // the current IDAT chunk's checksum so far
};

void PlainPngRowsFree::operator()(PlainPngRows* rows) const { delete rows; }

namespace {

// Deflate codes at most 258 bytes in two bits.
constexpr std::uint64_t MAX_INFLATE_RATIO = 1032;

}  // namespace

PlainPngRowsPtr open_plain_png_rows(int fd, std::uint64_t file_size) {
  PlainPngRowsPtr rows(new PlainPngRows);
  rows->reader->fd = fd;
  PlainHeader header;
  if (!read_header(*rows->reader, header) || header.interlaced) return nullptr;
  bool has_trns = false;
  if (!read_chunks_before_image(rows->chunks, header, rows->samples, has_trns)) return nullptr;
  const SampleFormat format = png_sample_format(header.colour_type, header.depth, has_trns);
  if (!fits_memory_limit(header.width, header.height, format) || set_up_rows(rows->sink, header) == 0 ||
      rows->sink.in_pieces)
    return nullptr;
  // A file too short to hold its rows however well they compress is damaged.
  if (file_size * MAX_INFLATE_RATIO < std::uint64_t{header.height} * rows->sink.stride) return nullptr;
  rows->shape.width = header.width;
  rows->shape.height = header.height;
  if (inflateInit2(&rows->frame.stream, -15) != Z_OK) return nullptr;
  rows->frame.live = true;
  // The first IDAT chunk's head has been read.
  if (rows->chunks.length() == 0 || rows->chunks.length() > MAX_CHUNK_LENGTH) return nullptr;
  rows->left = rows->chunks.length();
  rows->crc = crc32(0, rows->chunks.head + 4, 4);
  return rows;
}

std::uint32_t plain_png_rows_width(const PlainPngRows& rows) { return rows.shape.width; }
std::uint32_t plain_png_rows_height(const PlainPngRows& rows) { return rows.shape.height; }

bool read_plain_png_rows(PlainPngRows& rows, std::uint8_t* dest, std::uint32_t count) {
  RowSink& sink = rows.sink;
  BufferedReader& reader = *rows.reader;
  sink.band = dest;
  sink.band_first = sink.y;
  sink.row_limit = sink.y + count;
  while (sink.y < sink.row_limit && !sink.complete()) {
    if (rows.left == 0) {
      // The next chunk must be more image data.
      if (!checksum_matches(reader, rows.crc) || !read_chunk_head(rows.chunks)) return false;
      const std::uint32_t length = rows.chunks.length();
      if (!rows.chunks.is("IDAT") || length == 0 || length > MAX_CHUNK_LENGTH || rows.frame.ended) return false;
      rows.left = length;
      rows.crc = crc32(0, rows.chunks.head + 4, 4);
    }
    std::size_t got = buffer_at_least(reader, std::min<std::size_t>(rows.left, BufferedReader::CAPACITY));
    if (got == 0) return false;
    const std::uint8_t* data = reader.buffer + reader.start;
    const auto n = static_cast<uInt>(std::min<std::size_t>(got, rows.left));
    std::size_t taken = 0;
    if (!frame_take(rows.frame, sink, data, n, &taken)) return false;
    rows.crc = crc32(rows.crc, data, static_cast<uInt>(taken));
    reader.start += taken;
    rows.left -= static_cast<std::uint32_t>(taken);
  }
  sink.band = nullptr;
  return sink.y == sink.row_limit;
}

bool finish_plain_png_rows(PlainPngRows& rows) {
  RowSink& sink = rows.sink;
  BufferedReader& reader = *rows.reader;
  if (!sink.complete()) return false;
  sink.row_limit = UINT32_MAX;
  // The rest of the current chunk, then the chunks after it up to IEND, as
  // decode_plain_png reads them.
  while (rows.left > 0) {
    std::size_t got = buffer_at_least(reader, std::min<std::size_t>(rows.left, BufferedReader::CAPACITY));
    if (got == 0) return false;
    const std::uint8_t* data = reader.buffer + reader.start;
    const auto n = static_cast<uInt>(std::min<std::size_t>(got, rows.left));
    if (!frame_take(rows.frame, sink, data, n)) return false;
    rows.crc = crc32(rows.crc, data, n);
    reader.start += n;
    rows.left -= n;
  }
  if (!checksum_matches(reader, rows.crc)) return false;
  ChunkReader& chunks = rows.chunks;
  for (;;) {
    if (!read_chunk_head(chunks) || chunks.length() > MAX_CHUNK_LENGTH) return false;
    if (chunks.is("IEND")) {
      if (chunks.length() != 0 || !read_chunk_data(chunks, [](const std::uint8_t*, std::size_t) { return true; }))
        return false;
      return rows.frame.ended && sink.complete();
    }
    if (!chunks.is("IDAT") || chunks.length() == 0 || rows.frame.ended) return false;
    if (!read_chunk_data(chunks, [&](const std::uint8_t* data, std::size_t n) {
          return frame_take(rows.frame, sink, data, n);
        }))
      return false;
  }
}
