#include "output/encode_png.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/failure_details.h"
#include "base/png_format.h"
#include "output/lsb_bit_sink.h"
#include "output/png_deflate.h"
#include "output/png_filter.h"

// The file: the 8-byte PNG signature, then chunks, each a big-endian 32-bit
// data length, a 4-letter type, the data, and the CRC-32 of type and data.
//   IHDR  width, height (big-endian 32-bit), bit depth 8, colour type 6 (RGBA),
//         compression 0, filter method 0, interlace 0
//   IDAT  one zlib stream, cut into chunks of at most IDAT_CHUNK_BYTES
//   IEND  empty
// The zlib stream holds the rows one after the other, each as its filter type
// byte followed by the 4 * width filtered bytes.

namespace {

// Large enough that the 12 bytes of framing per chunk cost nothing (0.02 %),
// small enough that the compressed bytes are still in cache when their CRC
// is taken, and that the coder's output window stays small.
constexpr std::size_t IDAT_CHUNK_BYTES = std::size_t{1} << 16;

// The format stores width and height as 31-bit numbers.
constexpr std::uint32_t PNG_MAX_DIMENSION = 0x7fffffffu;

// Room in front of each filtered row for its type byte and the end of the row
// before it, and behind it for vector loads and 8-byte stores past the end.
constexpr std::size_t ROW_FRONT = 16;
constexpr std::size_t ROW_BACK = 64;
static_assert(ROW_FRONT >= 1 + DEFLATE_ROW_FRONT && ROW_BACK >= DEFLATE_ROW_BACK);

// Rows per deflate block: about this many stream bytes, so that each block's
// codes follow the image as its content changes down the rows, while the
// block headers (some 60 to 100 bytes) stay negligible.
constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;

// A row's filter is chosen from the four filters' costs, added up in one
// pass over the row; only the chosen filter's bytes are kept. Rows of up to
// WHOLE_ROW_BYTES (65536 pixels) are filtered and coded whole, in the 7 row
// buffers of the two filter sets (two rows each, one row of zeros shared)
// and the coder's output, beside the coder's 320 KiB literal pair tables:
// the cost pass stores the bytes of the filter the row before chose, and a
// row that chooses another is filtered again. Wider rows go in pieces of
// PIECE_BYTES, so that the writer needs the same few hundred KiB whatever the
// width: a cost pass over the row's pieces, then a second pass filters them
// with the chosen filter straight into the coder's window. Both ways write
// the same bytes; a sampled row in pieces is costed twice.
constexpr std::size_t WHOLE_ROW_BYTES = std::size_t{1} << 18;
constexpr std::size_t PIECE_BYTES = std::size_t{1} << 16;
static_assert(WHOLE_ROW_BYTES <= PNG_FILTER_MAX_SPAN && PIECE_BYTES + DEFLATE_LOOKAHEAD <= PNG_FILTER_MAX_SPAN);

// One row in this many of a block is filtered again ahead of coding, for the
// token counts its codes are fitted to. A sampled row is counted alone: only
// its first four bytes could repeat the row before it.
constexpr std::uint32_t SAMPLE_EVERY = 16;

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void write_chunk(ByteSink& sink, const char type[4], const std::uint8_t* data, std::size_t size) {
  std::uint8_t head[8];
  put_be32(head, static_cast<std::uint32_t>(size));
  std::memcpy(head + 4, type, 4);
  std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  if (size > 0) crc = libdeflate_crc32(crc, data, size);
  std::uint8_t tail[4];
  put_be32(tail, crc);
  sink_write(sink, head, 8);
  if (size > 0) sink_write(sink, data, size);
  sink_write(sink, tail, 4);
}

void write_header(ByteSink& sink, const RgbaRaster& canvas) {
  sink_write(sink, PNG_SIGNATURE, 8);
  std::uint8_t ihdr[13];
  put_be32(ihdr, canvas.width);
  put_be32(ihdr + 4, canvas.height);
  ihdr[8] = 8;   // bits per sample
  ihdr[9] = 6;   // colour type: RGBA
  ihdr[10] = 0;  // compression: deflate
  ihdr[11] = 0;  // filter method: adaptive, five types
  ihdr[12] = 0;  // no interlace
  write_chunk(sink, "IHDR", ihdr, sizeof ihdr);
}

void write_idat(ByteSink& sink, const std::uint8_t* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    std::size_t part = std::min(IDAT_CHUNK_BYTES, size - done);
    write_chunk(sink, "IDAT", data + done, part);
    done += part;
  }
}

// The zlib stream's window: handed on as IDAT chunks of IDAT_CHUNK_BYTES, the
// last ones shorter.
LsbBitSink make_idat_sink(ByteSink& sink, std::size_t room) {
  return make_bit_sink(sink, room, write_idat, IDAT_CHUNK_BYTES);
}

// The row being filtered and the row filtered before it, each with room
// around it. The filter is chosen from the four filters' costs, and only the
// chosen one is stored.
struct FilterRows {
  std::size_t row_bytes = 0;
  std::vector<std::uint8_t> storage;
  std::uint8_t* current = nullptr;
  std::uint8_t* kept = nullptr;  // the row filtered before the last one
  std::uint8_t last_type = PNG_FILTER_PAETH;  // the filter of the last row, the guess for the next
  const std::uint8_t* zero_row = nullptr;  // the row above the first row, row_bytes zeros
};

FilterRows make_filter_rows(std::size_t row_bytes, const std::vector<std::uint8_t>& zero_row) {
  FilterRows rows;
  rows.row_bytes = row_bytes;
  std::size_t stride = ROW_FRONT + row_bytes + ROW_BACK;
  rows.storage.assign(2 * stride, 0);
  rows.current = rows.storage.data() + ROW_FRONT;
  rows.kept = rows.storage.data() + stride + ROW_FRONT;
  rows.zero_row = zero_row.data();
  return rows;
}

// Filters row y; returns its stream row (type byte, then the filtered bytes).
// The stream row returned by the call before stays valid at kept - 1.
// `above` is the row above it, zeros for the first row.
std::uint8_t* filter_row_at(FilterRows& rows, CpuLevel path, const std::uint8_t* row, const std::uint8_t* above) {
  std::swap(rows.current, rows.kept);
  std::uint8_t type = choose_png_filter_into(path, row, above, rows.row_bytes, rows.last_type, rows.current);
  rows.last_type = type;
  rows.current[-1] = type;
  return rows.current - 1;
}


// The bands of rows that become deflate blocks, and the rows each block's
// codes are fitted to.
struct Bands {
  std::uint32_t height = 0;
  std::uint32_t rows = 0;  // per band, the last band shorter
};

Bands make_bands(std::size_t stream_row, std::uint32_t height) {
  return {height, static_cast<std::uint32_t>(std::clamp<std::size_t>(BLOCK_BYTES / stream_row, 1, height))};
}

std::uint32_t band_end(const Bands& bands, std::uint32_t y0) { return y0 + std::min(bands.rows, bands.height - y0); }

std::uint32_t band_samples(std::uint32_t y0, std::uint32_t y1) {
  return std::max<std::uint32_t>(1, (y1 - y0) / SAMPLE_EVERY);
}

// The k-th of `samples` sampled rows of the band [y0, y1): the middle of the
// k-th of as many equal parts.
std::uint32_t sampled_row(std::uint32_t y0, std::uint32_t y1, std::uint32_t k, std::uint32_t samples) {
  return y0 + static_cast<std::uint32_t>((2 * std::uint64_t{k} + 1) * (y1 - y0) / (2 * samples));
}

// Codes the rows y0 .. y1 - 1 of an image `height` rows high as one deflate
// block, its codes fitted to a sample of its rows. row_at(y) is row y; the
// bytes just before it are the row above (for the first row of the image,
// the filters' row of zeros stands above instead).
template <class RowAt>
void deflate_band(DeflateCoder& coder, FilterRows& rows, FilterRows& sample, CpuLevel path, std::uint32_t y0,
                  std::uint32_t y1, std::uint32_t height, RowAt row_at) {
  auto above = [&](std::uint32_t y) { return y == 0 ? rows.zero_row : row_at(y) - rows.row_bytes; };
  const std::uint32_t samples = band_samples(y0, y1);
  DeflateTokenCounts counts;
  for (std::uint32_t k = 0; k < samples; ++k) {
    std::uint32_t y = sampled_row(y0, y1, k, samples);
    count_row_tokens(counts, coder, filter_row_at(sample, path, row_at(y), above(y)));
  }
  deflate_begin_block(coder, counts, static_cast<double>(y1 - y0) / samples, y1 == height);
  for (std::uint32_t y = y0; y < y1; ++y) {
    std::uint8_t* current = filter_row_at(rows, path, row_at(y), above(y));
    deflate_put_row(coder, current, y == 0 ? nullptr : rows.kept - 1);
  }
  deflate_end_block(coder);
}

// Streams the image through the deflate coder, one block per band of rows, each
// block's codes fitted to a sample of its rows.
void deflate_whole_rows(const RgbaRaster& canvas, ByteSink& sink, CpuLevel path) {
  std::size_t row_bytes = std::size_t{4} * canvas.width, stream_row = row_bytes + 1;
  // Both filter sets share one row of zeros.
  const std::vector<std::uint8_t> zero_row(row_bytes, 0);
  FilterRows rows = make_filter_rows(row_bytes, zero_row), sample = make_filter_rows(row_bytes, zero_row);
  // Room for a chunk's worth, plus one row coded at its worst (two bytes per
  // byte), plus a block's code description.
  DeflateCoder coder =
      make_deflate_coder(stream_row, path, make_idat_sink(sink, IDAT_CHUNK_BYTES + 2 * stream_row + 4096));
  const Bands bands = make_bands(stream_row, canvas.height);
  auto row_at = [&](std::uint32_t y) { return canvas.pixels.data() + y * row_bytes; };
  for (std::uint32_t y0 = 0; y0 < canvas.height && sink.error == 0; y0 += bands.rows)
    deflate_band(coder, rows, sample, path, y0, band_end(bands, y0), canvas.height, row_at);
  deflate_finish(coder);
}

// A row filtered in pieces: the row above the first.
struct PieceFilter {
  std::size_t row_bytes = 0;
  std::size_t capacity = 0;  // bytes of a piece
  std::vector<std::uint8_t> zero;  // the row above the first, with the 4 bytes left of it
};

PieceFilter make_piece_filter(std::size_t row_bytes, std::size_t capacity) {
  PieceFilter f;
  f.row_bytes = row_bytes;
  f.capacity = capacity;
  f.zero.assign(4 + capacity, 0);
  return f;
}

const std::uint8_t* piece_above(const PieceFilter& f, const RgbaRaster& canvas, std::uint32_t y, std::size_t at) {
  return y == 0 ? f.zero.data() + 4 : canvas.pixels.data() + (y - 1) * f.row_bytes + at;
}

// The filter type of row y, from the costs of its pieces added up.
std::uint8_t choose_filter_in_pieces(PieceFilter& f, CpuLevel path, const RgbaRaster& canvas, std::uint32_t y) {
  std::uint64_t sums[4] = {0, 0, 0, 0};
  const std::uint8_t* row = canvas.pixels.data() + y * f.row_bytes;
  for (std::size_t at = 0; at < f.row_bytes; at += f.capacity) {
    std::size_t n = std::min(f.capacity, f.row_bytes - at);
    png_filter_costs(path, row + at, piece_above(f, canvas, y, at), n, at == 0, sums);
  }
  return pick_png_filter(sums);
}

// Writes the stream row of row y into the window piece by piece, its type
// byte first, handing each piece's length to `put`.
template <class Put>
void feed_row_in_pieces(PieceFilter& f, PieceWindow& window, CpuLevel path, const RgbaRaster& canvas,
                        std::uint32_t y, std::uint8_t type, Put put) {
  *piece_window_space(window) = type;
  put(std::size_t{1});
  const std::uint8_t* row = canvas.pixels.data() + y * f.row_bytes;
  for (std::size_t at = 0; at < f.row_bytes;) {
    std::size_t n = std::min({piece_window_room(window), f.capacity, f.row_bytes - at});
    png_filter_apply(path, type, row + at, piece_above(f, canvas, y, at), n, at == 0, piece_window_space(window));
    put(n);
    at += n;
  }
}

// As deflate_whole_rows, for rows taken in pieces.
void deflate_in_pieces(const RgbaRaster& canvas, ByteSink& sink, CpuLevel path) {
  std::size_t row_bytes = std::size_t{4} * canvas.width, stream_row = row_bytes + 1;
  PieceWindow window = make_piece_window(PIECE_BYTES), sample = make_piece_window(PIECE_BYTES);
  PieceFilter filter = make_piece_filter(row_bytes, window.capacity);
  // Room for a chunk's worth, plus one piece coded at its worst, plus a
  // block's code description.
  DeflateCoder coder =
      make_deflate_coder(stream_row, path, make_idat_sink(sink, IDAT_CHUNK_BYTES + 2 * window.capacity + 4096));
  const Bands bands = make_bands(stream_row, canvas.height);
  for (std::uint32_t y0 = 0; y0 < canvas.height && sink.error == 0; y0 += bands.rows) {
    std::uint32_t y1 = band_end(bands, y0), samples = band_samples(y0, y1);
    DeflateTokenCounts counts;
    // Bands of rows this wide have one sample (often the band's one row),
    // whose filter choice is kept for when it is coded.
    std::uint32_t last_sampled = 0;
    std::uint8_t sampled_type = 0;
    for (std::uint32_t k = 0; k < samples; ++k) {
      std::uint32_t y = sampled_row(y0, y1, k, samples);
      std::uint8_t type = choose_filter_in_pieces(filter, path, canvas, y);
      last_sampled = y;
      sampled_type = type;
      piece_window_begin(sample, stream_row, true);
      feed_row_in_pieces(filter, sample, path, canvas, y, type,
                         [&](std::size_t n) { count_piece_tokens(counts, coder, sample, n); });
    }
    deflate_begin_block(coder, counts, static_cast<double>(y1 - y0) / samples, y1 == canvas.height);
    for (std::uint32_t y = y0; y < y1 && sink.error == 0; ++y) {
      std::uint8_t type = y == last_sampled ? sampled_type : choose_filter_in_pieces(filter, path, canvas, y);
      piece_window_begin(window, stream_row, y == 0);
      feed_row_in_pieces(filter, window, path, canvas, y, type,
                         [&](std::size_t n) { deflate_put_piece(coder, window, n); });
    }
    deflate_end_block(coder);
  }
  deflate_finish(coder);
}

}  // namespace

Result<void> encode_png_using(const RgbaRaster& canvas, ByteSink& sink, CpuLevel path, PngRows rows) {
  if (canvas.width == 0 || canvas.height == 0 || canvas.width > PNG_MAX_DIMENSION ||
      canvas.height > PNG_MAX_DIMENSION) {
    return Failure(PNG_SIZE_TEXT);
  }
  write_header(sink, canvas);
  if (rows == PngRows::ByWidth && std::size_t{4} * canvas.width <= WHOLE_ROW_BYTES) {
    deflate_whole_rows(canvas, sink, path);
  } else {
    deflate_in_pieces(canvas, sink, path);
  }
  write_chunk(sink, "IEND", nullptr, 0);
  // A failed write stops the coding above and stays in the sink: the
  // caller reports it (write_output).
  return {};
}

Result<void> encode_png(const RgbaRaster& canvas, ByteSink& sink) {
  return encode_png_using(canvas, sink, fastest_cpu_level(CpuExtra::Bmi2), PngRows::ByWidth);
}

// ---- rows pushed by the streamed run -----------------------------------------
//
// The same stream as deflate_whole_rows writes, band by band: each band
// of rows that becomes one deflate block is handed over whole (its codes are
// fitted to rows sampled across it), after the row above it, which the
// writer keeps from the band before.

struct PngRowWriter {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t row_bytes = 0;
  CpuLevel path{};
  std::vector<std::uint8_t> zero_row;
  FilterRows rows, sample;
  DeflateCoder coder;
  Bands bands;
  std::uint32_t next_row = 0;        // the first row of the band the caller fills next
  std::vector<std::uint8_t> band;    // the row above the band, then the band's rows
};

void PngRowWriterFree::operator()(PngRowWriter* writer) const { delete writer; }

bool png_rows_stream(std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && width <= PNG_MAX_DIMENSION && height <= PNG_MAX_DIMENSION &&
         std::size_t{4} * width <= WHOLE_ROW_BYTES;
}

PngBands begin_png_rows(std::uint32_t width, std::uint32_t height, ByteSink& sink) {
  PngBands w(new PngRowWriter);
  w->width = width;
  w->height = height;
  w->row_bytes = std::size_t{4} * width;
  w->path = fastest_cpu_level(CpuExtra::Bmi2);
  const std::size_t stream_row = w->row_bytes + 1;
  w->zero_row.assign(w->row_bytes, 0);
  w->rows = make_filter_rows(w->row_bytes, w->zero_row);
  w->sample = make_filter_rows(w->row_bytes, w->zero_row);
  w->coder = make_deflate_coder(stream_row, w->path, make_idat_sink(sink, IDAT_CHUNK_BYTES + 2 * stream_row + 4096));
  w->bands = make_bands(stream_row, height);
  w->band.resize((std::size_t{w->bands.rows} + 1) * w->row_bytes);
  RgbaRaster header;
  header.width = width;
  header.height = height;
  write_header(sink, header);
  return w;
}

std::uint32_t png_band_first_row(const PngRowWriter& writer) { return writer.next_row; }

std::uint32_t png_band_rows(const PngRowWriter& writer) {
  return writer.next_row < writer.height ? band_end(writer.bands, writer.next_row) - writer.next_row : 0;
}

std::uint8_t* png_band_space(PngRowWriter& writer) { return writer.band.data() + writer.row_bytes; }

void png_write_band(PngRowWriter& w, ByteSink& sink) {
  const std::uint32_t y0 = w.next_row, y1 = band_end(w.bands, y0);
  const std::uint8_t* first = w.band.data() + w.row_bytes;
  auto row_at = [&](std::uint32_t y) { return first + std::size_t{y - y0} * w.row_bytes; };
  if (sink.error == 0) deflate_band(w.coder, w.rows, w.sample, w.path, y0, y1, w.height, row_at);
  // The band's last row is the row above the next band.
  std::memcpy(w.band.data(), row_at(y1 - 1), w.row_bytes);
  w.next_row = y1;
}

Result<void> finish_png_rows(PngRowWriter& w, ByteSink& sink) {
  deflate_finish(w.coder);
  write_chunk(sink, "IEND", nullptr, 0);
  // A failed write stays in the sink, as for encode_png: the caller reports it.
  return {};
}
