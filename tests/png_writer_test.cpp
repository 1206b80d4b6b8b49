// The PNG writer: the filter choice on every CPU path, the length-limited
// Huffman codes, the deflate coder in pieces and whole, and the files read back
// through libspng and pngcheck.

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <spng.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "output/encode_png.h"
#include "output/png_deflate.h"
#include "output/png_filter.h"
#include "support/png_yardstick.h"
#include "support/run_program.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr CpuLevel ALL_PATHS[] = {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2};
constexpr PngDeflater ALL_DEFLATERS[] = {PngDeflater::DeflateCoder, PngDeflater::DeflateCoderInPieces,
                                         PngDeflater::Libdeflate};

const char* path_name(CpuLevel path) {
  switch (path) {
    case CpuLevel::Scalar: return "scalar";
    case CpuLevel::Sse2: return "sse2";
    case CpuLevel::Avx2: return "avx2";
  }
  return "?";
}

const char* deflater_name(PngDeflater deflater) {
  switch (deflater) {
    case PngDeflater::DeflateCoder: return "deflate coder";
    case PngDeflater::DeflateCoderInPieces: return "deflate coder in pieces";
    case PngDeflater::Libdeflate: return "libdeflate";
  }
  return "?";
}

// CRC-32 of the PNG format, bit by bit, independent of the encoder's.
std::uint32_t plain_crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

struct Chunk {
  std::string type;
  Bytes data;
};

// The chunks after the signature; fails the test on a bad signature, a chunk
// running past the end, a wrong CRC, or bytes after IEND.
std::vector<Chunk> parse_chunks(const Bytes& file) {
  static constexpr std::uint8_t SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<Chunk> chunks;
  if (file.size() < 8 || std::memcmp(file.data(), SIGNATURE, 8) != 0) {
    ADD_FAILURE() << "no PNG signature";
    return chunks;
  }
  std::size_t at = 8;
  while (at < file.size()) {
    if (file.size() - at < 12) {
      ADD_FAILURE() << "truncated chunk at " << at;
      return chunks;
    }
    std::uint32_t length = be32(&file[at]);
    if (file.size() - at - 12 < length) {
      ADD_FAILURE() << "chunk longer than the file at " << at;
      return chunks;
    }
    Chunk chunk{std::string(reinterpret_cast<const char*>(&file[at + 4]), 4),
                Bytes(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                      file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length))};
    EXPECT_EQ(be32(&file[at + 8 + length]), plain_crc32(&file[at + 4], 4 + std::size_t{length}))
        << "CRC of chunk " << chunks.size() << " (" << chunk.type << ")";
    chunks.push_back(std::move(chunk));
    at += 12 + std::size_t{length};
    if (chunks.back().type == "IEND") break;
  }
  EXPECT_EQ(at, file.size()) << "bytes after IEND";
  return chunks;
}

Bytes encode(const RgbaRaster& canvas, PngDeflater deflater, CpuLevel path) {
  ByteSink sink;
  Result<void> encoded = encode_png_by(canvas, sink, deflater, path);
  EXPECT_TRUE(encoded.ok()) << encoded.failure().detail;
  EXPECT_TRUE(sink_flush(sink));
  return sink.memory;
}

// Whole-file decode by libspng (zlib inside): CRCs and Adler-32 checked.
std::optional<Bytes> spng_decode(const Bytes& file, std::uint32_t& width, std::uint32_t& height) {
  spng_ctx* ctx = spng_ctx_new(0);
  std::optional<Bytes> pixels;
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_set_png_buffer(ctx, file.data(), file.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
      spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    Bytes out(size);
    if (spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, 0) == 0) pixels = std::move(out);
    width = ihdr.width;
    height = ihdr.height;
  }
  spng_ctx_free(ctx);
  return pixels;
}

// The uncompressed zlib stream of the IDAT chunks, by libdeflate.
std::optional<Bytes> inflate_idat(const std::vector<Chunk>& chunks, std::size_t expected_size) {
  Bytes zlib;
  for (const Chunk& c : chunks) {
    if (c.type == "IDAT") zlib.insert(zlib.end(), c.data.begin(), c.data.end());
  }
  Bytes out(expected_size);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  libdeflate_result r = libdeflate_zlib_decompress(d, zlib.data(), zlib.size(), out.data(), out.size(), nullptr);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) return std::nullopt;
  return out;
}

// The stream the encoder must produce, by the scalar reference: each row's
// type byte and filtered bytes.
Bytes reference_stream(const RgbaRaster& canvas) {
  std::size_t row_bytes = std::size_t{4} * canvas.width;
  std::vector<Bytes> candidates(4, Bytes(row_bytes));
  std::uint8_t* out[4] = {candidates[0].data(), candidates[1].data(), candidates[2].data(), candidates[3].data()};
  Bytes zero(row_bytes, 0), stream;
  for (std::uint32_t y = 0; y < canvas.height; ++y) {
    const std::uint8_t* row = canvas.pixels.data() + y * row_bytes;
    std::uint8_t type = choose_png_filter_plain(row, y == 0 ? zero.data() : row - row_bytes, row_bytes, out);
    stream.push_back(type);
    stream.insert(stream.end(), candidates[type - 1].begin(), candidates[type - 1].end());
  }
  return stream;
}

RgbaRaster raster_of(std::uint32_t width, std::uint32_t height, const Bytes& bytes) {
  RgbaRaster r = make_raster(width, height);
  std::copy(bytes.begin(), bytes.end(), r.pixels.begin());
  return r;
}

// Test images. `kind`: noise, gradient (smooth with a little texture and a
// hard edge), uniform, hidden (colour under alpha 0), stripes (rows repeating
// every few rows), runs (flat pieces of every length from 1 to 40 pixels, and
// rows that partly repeat the row above: repeats of all lengths, some worth
// a match and some not).
RgbaRaster test_image(const std::string& kind, std::uint32_t width, std::uint32_t height, unsigned seed = 1) {
  RgbaRaster r = make_raster(width, height);
  std::mt19937 rng(seed);
  if (kind == "runs") {
    std::size_t row_bytes = std::size_t{4} * width;
    for (std::uint32_t y = 0; y < height; ++y) {
      std::uint8_t* row = r.pixels.data() + y * row_bytes;
      for (std::uint32_t x = 0; x < width;) {
        std::uint32_t len = std::min(width - x, 1 + static_cast<std::uint32_t>(rng() % 40));
        bool copy = y > 0 && rng() % 2 == 0;
        std::uint32_t colour = static_cast<std::uint32_t>(rng());
        for (std::uint32_t k = 0; k < len; ++k, ++x) {
          for (int c = 0; c < 4; ++c) {
            row[4 * x + c] = copy ? row[4 * x + c - row_bytes] : static_cast<std::uint8_t>(colour >> (8 * c));
          }
        }
      }
    }
    return r;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &r.pixels[4 * (std::size_t{y} * width + x)];
      if (kind == "noise") {
        for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(rng());
      } else if (kind == "gradient") {
        int t = static_cast<int>(rng() % 5) - 2;
        bool edge = x * 3 > width * 2;
        p[0] = static_cast<std::uint8_t>((x * 255 / (width + 1)) + t);
        p[1] = static_cast<std::uint8_t>((y * 255 / (height + 1)) + (edge ? 90 : 0));
        p[2] = static_cast<std::uint8_t>(((x + y) / 2) + t);
        p[3] = edge ? 128 : 255;
      } else if (kind == "uniform") {
        p[0] = 12; p[1] = 200; p[2] = 77; p[3] = 255;
      } else if (kind == "hidden") {
        p[0] = static_cast<std::uint8_t>(200 + x);
        p[1] = static_cast<std::uint8_t>(100 + y);
        p[2] = 50;
        p[3] = 0;
      } else {  // stripes
        std::uint32_t band = (y / 3) % 4;
        p[0] = static_cast<std::uint8_t>(band * 60);
        p[1] = static_cast<std::uint8_t>(x % 7 * 30);
        p[2] = static_cast<std::uint8_t>(band == 2 ? 255 : 0);
        p[3] = 255;
      }
    }
  }
  return r;
}

// Every check on one encoded file: structure, CRCs, IHDR, exact pixels back
// through libspng, and the filtered stream equal to the scalar reference's.
void check_file(const Bytes& file, const RgbaRaster& canvas) {
  std::vector<Chunk> chunks = parse_chunks(file);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front().type, "IHDR");
  EXPECT_EQ(chunks.back().type, "IEND");
  EXPECT_TRUE(chunks.back().data.empty());
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT") << "chunk " << i;
  const Bytes& ihdr = chunks.front().data;
  ASSERT_EQ(ihdr.size(), 13u);
  EXPECT_EQ(be32(&ihdr[0]), canvas.width);
  EXPECT_EQ(be32(&ihdr[4]), canvas.height);
  EXPECT_EQ((Bytes(ihdr.begin() + 8, ihdr.end())), (Bytes{8, 6, 0, 0, 0}));

  std::uint32_t width = 0, height = 0;
  std::optional<Bytes> pixels = spng_decode(file, width, height);
  ASSERT_TRUE(pixels) << "libspng rejects the file";
  EXPECT_EQ(width, canvas.width);
  EXPECT_EQ(height, canvas.height);
  EXPECT_TRUE(*pixels == Bytes(canvas.pixels.begin(), canvas.pixels.end())) << "decoded pixels differ";

  Bytes expected = reference_stream(canvas);
  std::optional<Bytes> stream = inflate_idat(chunks, expected.size());
  ASSERT_TRUE(stream) << "libdeflate rejects the zlib stream";
  std::size_t stream_row = std::size_t{4} * canvas.width + 1;
  for (std::uint32_t y = 0; y < canvas.height; ++y) {
    const std::uint8_t* got = stream->data() + y * stream_row;
    const std::uint8_t* want = expected.data() + y * stream_row;
    ASSERT_EQ(got[0], want[0]) << "filter type of row " << y;
    ASSERT_EQ(std::memcmp(got, want, stream_row), 0) << "filtered bytes of row " << y;
  }
}

// ---------------------------------------------------------------------------
// The filter choice

struct ChoiceCase {
  const char* name;
  // Channel 0 of each pixel, row and row above; channels 1..3 are zero.
  std::vector<std::uint8_t> row, above;
  bool first_row;  // `above` is the implicit all-zero row
  std::uint8_t expected;
};

// Costs noted as Up / Sub / Average / Paeth.
const ChoiceCase CHOICE_CASES[] = {
    {"up wins 49/98/74/69", {56, 14}, {29, 36}, false, PNG_FILTER_UP},
    {"sub wins 81/57/69/63", {42, 57}, {18, 0}, false, PNG_FILTER_SUB},
    {"average wins 31/44/8/31", {35, 26}, {56, 16}, false, PNG_FILTER_AVERAGE},
    {"paeth wins 70/71/59/44", {59, 47}, {31, 5}, false, PNG_FILTER_PAETH},
    {"tie up-sub goes to sub 45/45/46/53", {21, 13, 29}, {1, 13, 4}, false, PNG_FILTER_SUB},
    {"tie sub-average goes to average 56/20/20/37", {19, 18}, {37, 56}, false, PNG_FILTER_AVERAGE},
    {"tie up-average goes to average 24/54/24/35", {35, 54}, {51, 46}, false, PNG_FILTER_AVERAGE},
    {"tie average-paeth goes to paeth 54/45/31/31", {32, 19}, {50, 55}, false, PNG_FILTER_PAETH},
    {"tie up-paeth goes to paeth 27/43/36/27", {24, 43}, {13, 27}, false, PNG_FILTER_PAETH},
    {"row equal to the row above takes up at once", {9, 200, 3}, {9, 200, 3}, false, PNG_FILTER_UP},
    {"zero sub is taken before a zero average 3/0/0/1", {0, 0, 0}, {1, 1, 1}, false, PNG_FILTER_SUB},
    {"first row of zeros takes up at once", {0, 0, 0}, {}, true, PNG_FILTER_UP},
    {"first row: sub and paeth tie, paeth wins 10/5/8/5", {5, 5}, {}, true, PNG_FILTER_PAETH},
};

TEST(PngFilterChoice, RulesOnEveryPath) {
  for (const ChoiceCase& c : CHOICE_CASES) {
    // Leading all-zero pixels cost nothing under every filter and put the
    // case inside the vector loops: 9 pixels are 36 bytes, the first pixel
    // plus 32 vector bytes.
    std::size_t pad = 9 - c.row.size();
    std::size_t n = 4 * (pad + c.row.size());
    Bytes row(n, 0), above(n, 0);
    for (std::size_t i = 0; i < c.row.size(); ++i) {
      row[4 * (pad + i)] = c.row[i];
      if (!c.first_row) above[4 * (pad + i)] = c.above[i];
    }
    for (CpuLevel path : ALL_PATHS) {
      if (!cpu_level_available(path, CpuExtra::Bmi2)) continue;
      Bytes out(n);
      EXPECT_EQ(choose_png_filter(path, row.data(), above.data(), n, out.data()), c.expected)
          << c.name << " on the " << path_name(path) << " path";
    }
  }
}

// Rows of many widths, of noise and of smooth content (so that every filter
// wins somewhere): every path chooses the scalar reference's filter and bytes.
TEST(PngFilterChoice, VectorPathsMatchScalar) {
  std::mt19937 rng(7);
  std::array<int, 5> wins{};
  for (int trial = 0; trial < 3000; ++trial) {
    std::size_t pixels = trial < 200 ? static_cast<std::size_t>(trial % 100 + 1) : rng() % 300 + 1;
    if (trial % 500 == 0) pixels = 4096 + rng() % 64;
    std::size_t n = 4 * pixels;
    Bytes row(n), above(n);
    int style = trial % 4;
    for (std::size_t i = 0; i < n; ++i) {
      if (style == 0) {
        row[i] = static_cast<std::uint8_t>(rng());
        above[i] = static_cast<std::uint8_t>(rng());
      } else {
        // Smooth: neighbours differ by small steps, with styles leaning on
        // the left neighbour, the one above, or both.
        int base = static_cast<int>(i / 4 * (style == 1 ? 3 : 1) + (i % 4) * 40);
        above[i] = static_cast<std::uint8_t>(base + static_cast<int>(rng() % 3) + (style == 2 ? 0 : 50));
        row[i] = static_cast<std::uint8_t>(above[i] + (style == 3 ? static_cast<int>(rng() % 7) - 3
                                                                  : static_cast<int>(rng() % 3)));
      }
    }
    std::vector<Bytes> ref(4, Bytes(n));
    std::uint8_t* ref_out[4] = {ref[0].data(), ref[1].data(), ref[2].data(), ref[3].data()};
    std::uint8_t want = choose_png_filter_plain(row.data(), above.data(), n, ref_out);
    wins[want]++;
    for (CpuLevel path : ALL_PATHS) {
      if (path == CpuLevel::Scalar || !cpu_level_available(path, CpuExtra::Bmi2)) continue;
      Bytes out(n);
      std::uint8_t got = choose_png_filter(path, row.data(), above.data(), n, out.data());
      ASSERT_EQ(got, want) << path_name(path) << " path, " << pixels << " pixels, trial " << trial;
      ASSERT_TRUE(out == ref[want - 1]) << path_name(path) << " bytes, " << pixels << " pixels";
    }
    // Into one row with a guess, right or wrong: the same choice and bytes.
    for (CpuLevel path : ALL_PATHS) {
      if (!cpu_level_available(path, CpuExtra::Bmi2)) continue;
      auto guess = static_cast<std::uint8_t>(1 + trial % 4);
      Bytes out(n, 0xa5);
      ASSERT_EQ(choose_png_filter_into(path, row.data(), above.data(), n, guess, out.data()), want)
          << path_name(path) << " path guessing " << int{guess} << ", " << pixels << " pixels, trial " << trial;
      ASSERT_TRUE(out == ref[want - 1]) << path_name(path) << " bytes guessing " << int{guess} << ", " << pixels
                                        << " pixels";
    }
  }
  for (int type = 1; type <= 4; ++type) EXPECT_GT(wins[type], 20) << "filter " << type << " rarely chosen";
}

// The costs of the longest span png_filter_costs takes, where every byte
// costs the most under every filter: pixels alternate 0 and 128, and the row
// above is the row one pixel on (so a = b and c = x, each filter leaves
// +-128). The vector paths keep the sums in 32-bit halves; they still add
// up exactly.
TEST(PngFilterChoice, CostsOfTheLongestSpanAddUpExactly) {
  constexpr std::size_t LONGEST_SPAN = PNG_FILTER_MAX_SPAN;
  Bytes bytes(LONGEST_SPAN + 16);
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>((k / 4) % 2 * 128);
  // Both with the 4 bytes of the pixel to the left in front.
  const std::uint8_t* row = bytes.data() + 8;
  const std::uint8_t* above = bytes.data() + 4;
  for (CpuLevel path : ALL_PATHS) {
    if (!cpu_level_available(path, CpuExtra::Bmi2)) continue;
    std::uint64_t sums[4] = {0, 0, 0, 0};
    png_filter_costs(path, row, above, LONGEST_SPAN, false, sums);
    for (int type = 1; type <= 4; ++type) {
      EXPECT_EQ(sums[type - 1], 128 * std::uint64_t{LONGEST_SPAN}) << path_name(path) << ", filter " << type;
    }
  }
}

// ---------------------------------------------------------------------------
// The deflate coder fed in pieces

// Stream rows whose repeats at distance 4 have every length from a few bytes
// to far past the longest match, at every position relative to the pieces,
// between stretches of noise.
std::vector<Bytes> repeat_rows(std::size_t stream_row, std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> rows;
  for (std::size_t r = 0; r < count; ++r) {
    Bytes row(stream_row);
    for (std::size_t i = 0; i < stream_row;) {
      std::size_t len = std::min(stream_row - i, std::size_t{1} + rng() % 700);
      bool repeat = i >= 4 && rng() % 2 == 0;
      for (std::size_t k = 0; k < len; ++k, ++i) row[i] = repeat ? row[i - 4] : static_cast<std::uint8_t>(rng() % 8);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

struct CodedRows {
  DeflateTokenCounts counts;
  Bytes stream;
};

// Codes `rows` as one block fitted to the first row's tokens, whole rows or
// pieces of piece_bytes (0 for whole rows).
CodedRows code_rows(const std::vector<Bytes>& rows, std::size_t piece_bytes, CpuLevel path = CpuLevel::Scalar) {
  std::size_t n = rows[0].size();
  // A small window, so that the coder grows it and hands bytes on as it goes.
  ByteSink sink;
  DeflateCoder coder = make_deflate_coder(n, path, make_bit_sink(sink, 1024));
  CodedRows coded;
  std::vector<Bytes> held;  // each row with room around it
  for (const Bytes& row : rows) {
    Bytes h(DEFLATE_ROW_FRONT + n + DEFLATE_ROW_BACK, 0);
    std::copy(row.begin(), row.end(), h.begin() + DEFLATE_ROW_FRONT);
    held.push_back(std::move(h));
  }
  PieceWindow window = make_piece_window(piece_bytes);
  // Writes row r into the window in pieces of the window's room, at most
  // piece_bytes, passing each to `put`.
  auto feed = [&](std::size_t r, bool first_row, auto put) {
    piece_window_begin(window, n, first_row);
    for (std::size_t at = 0; at < n;) {
      std::size_t count = std::min(piece_window_room(window), piece_bytes);
      std::copy(rows[r].begin() + at, rows[r].begin() + at + count, piece_window_space(window));
      put(count);
      at += count;
    }
  };
  if (piece_bytes == 0) {
    count_row_tokens(coded.counts, coder, held[0].data() + DEFLATE_ROW_FRONT);
  } else {
    feed(0, true, [&](std::size_t count) { count_piece_tokens(coded.counts, coder, window, count); });
  }
  deflate_begin_block(coder, coded.counts, 1.0, true);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (piece_bytes == 0) {
      deflate_put_row(coder, held[r].data() + DEFLATE_ROW_FRONT,
                        r == 0 ? nullptr : held[r - 1].data() + DEFLATE_ROW_FRONT);
    } else {
      feed(r, r == 0, [&](std::size_t count) { deflate_put_piece(coder, window, count); });
    }
  }
  deflate_end_block(coder);
  deflate_finish(coder);
  sink_flush(sink);
  coded.stream = sink.memory;
  return coded;
}

// A row coded piece by piece gives the tokens of the whole row, so the same
// counts and the same stream, and the stream inflates to the rows.
TEST(PngDeflateCoder, PiecesCodeExactlyAsWholeRows) {
  struct Case {
    std::size_t stream_row, rows, piece;
  };
  const Case cases[] = {{5000, 3, 64}, {5000, 3, 333}, {5000, 3, 1000}, {20001, 2, 4096},
                        {1000, 4, 1000}, {700, 2, 5000}, {3000, 5, 97}};
  for (const Case& c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.stream_row) + " piece " + std::to_string(c.piece));
    std::vector<Bytes> rows = repeat_rows(c.stream_row, c.rows, static_cast<unsigned>(c.stream_row + c.piece));
    CodedRows whole = code_rows(rows, 0), pieces = code_rows(rows, c.piece);
    EXPECT_EQ(std::memcmp(&whole.counts, &pieces.counts, sizeof whole.counts), 0) << "token counts";
    EXPECT_TRUE(whole.stream == pieces.stream) << "coded bytes";
    Bytes raw(c.stream_row * c.rows), expected;
    for (const Bytes& row : rows) expected.insert(expected.end(), row.begin(), row.end());
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    EXPECT_EQ(libdeflate_zlib_decompress(d, pieces.stream.data(), pieces.stream.size(), raw.data(), raw.size(), nullptr),
              LIBDEFLATE_SUCCESS);
    libdeflate_free_decompressor(d);
    EXPECT_TRUE(raw == expected) << "inflated rows";
  }
}

// Stream rows of the kinds that take the coder's different ways: small
// residuals with repeats, noise over all 256 values (eight literals too long
// for one flush), rare bytes among zeros (the longest codes), repeats at
// distance 4 of every length around the shortest match at every position
// (8-byte repeats that start no match), and residuals of -8..7 spread so
// that their codes take every length up to 8 bits and some more, with a
// stray larger one now and then. The row counted for the codes is the rare
// one or the spread one.
std::vector<Bytes> coder_rows(std::size_t stream_row, unsigned seed, bool spread_codes) {
  std::mt19937 rng(seed);
  std::vector<Bytes> rows = repeat_rows(stream_row, 2, seed);
  Bytes noise(stream_row), rare(stream_row, 0), near(stream_row), spread(stream_row);
  for (std::uint8_t& b : noise) b = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i < stream_row; ++i) {
    // About half zeros, then each magnitude about half as often as the one
    // before, either sign.
    unsigned r = static_cast<unsigned>(rng()), magnitude = std::min(8u, static_cast<unsigned>(std::countr_zero(r | 0x100u)));
    int v = (r >> 16) & 1 ? -static_cast<int>(magnitude) : static_cast<int>(std::min(7u, magnitude));
    if (rng() % 500 == 0) v = 40;
    spread[i] = static_cast<std::uint8_t>(v);
  }
  for (std::size_t i = 0; i < stream_row; i += 1 + rng() % 40) rare[i] = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i < stream_row;) {
    std::size_t len = std::min(stream_row - i, std::size_t{4} + rng() % 40);
    for (std::size_t k = 0; k < len; ++k, ++i) {
      near[i] = i >= 4 && k >= 4 ? near[i - 4] : static_cast<std::uint8_t>(rng() % 16);
    }
  }
  if (spread_codes) return {spread, rows[0], near, spread, rare, noise, spread};
  // Counted first, the rare row fits the block's codes to zeros.
  return {rare, rows[0], noise, near, rows[1], noise, rare, spread};
}

// The processor paths code rows to the same bytes, whole and in pieces.
TEST(PngDeflateCoder, SameBytesOnEveryPath) {
  for (std::size_t stream_row : {std::size_t{1}, std::size_t{37}, std::size_t{300}, std::size_t{4001},
                                 std::size_t{20001}}) {
    for (bool spread_codes : {false, true}) {
    SCOPED_TRACE("row " + std::to_string(stream_row) + (spread_codes ? ", spread codes" : ", rare codes"));
    std::vector<Bytes> rows = coder_rows(stream_row, static_cast<unsigned>(stream_row), spread_codes);
    for (std::size_t piece : {std::size_t{0}, std::size_t{333}}) {
      CodedRows scalar = code_rows(rows, piece);
      for (CpuLevel path : ALL_PATHS) {
        if (!cpu_level_available(path, CpuExtra::Bmi2)) continue;
        CodedRows coded = code_rows(rows, piece, path);
        EXPECT_EQ(std::memcmp(&coded.counts, &scalar.counts, sizeof coded.counts), 0)
            << path_name(path) << " token counts, piece " << piece;
        EXPECT_TRUE(coded.stream == scalar.stream) << path_name(path) << " coded bytes, piece " << piece;
      }
      Bytes raw(stream_row * rows.size()), expected;
      for (const Bytes& row : rows) expected.insert(expected.end(), row.begin(), row.end());
      libdeflate_decompressor* d = libdeflate_alloc_decompressor();
      EXPECT_EQ(libdeflate_zlib_decompress(d, scalar.stream.data(), scalar.stream.size(), raw.data(), raw.size(),
                                           nullptr),
                LIBDEFLATE_SUCCESS);
      libdeflate_free_decompressor(d);
      EXPECT_TRUE(raw == expected) << "inflated rows, piece " << piece;
    }
    }
  }
}

// ---------------------------------------------------------------------------
// Whole files

struct ImageCase {
  std::string kind;
  std::uint32_t width, height;
};

std::vector<ImageCase> image_cases() {
  std::vector<ImageCase> cases = {
      {"noise", 1, 1},      {"uniform", 1, 1},      {"hidden", 1, 1},     {"noise", 1, 37},
      {"gradient", 1, 64},  {"noise", 3, 5},        {"gradient", 67, 41}, {"uniform", 70, 3},
      {"hidden", 33, 9},    {"stripes", 29, 31},    {"gradient", 257, 130}, {"uniform", 600, 400},
      {"noise", 300, 300},  {"stripes", 1000, 200}, {"gradient", 9000, 3}, {"stripes", 8191, 4},
      {"runs", 1, 50},      {"runs", 5, 40},        {"runs", 97, 61},     {"runs", 700, 500},
      {"runs", 8300, 5},    {"gradient", 1500, 800},  // several deflate blocks
  };
  for (std::uint32_t w = 1; w <= 70; w += 3) cases.push_back({w % 2 ? "gradient" : "noise", w, 1 + w % 7});
  return cases;
}

TEST(PngEncode, RoundTripsAndMatchesTheReferenceFilters) {
  for (PngDeflater deflater : ALL_DEFLATERS) {
    for (const ImageCase& c : image_cases()) {
      SCOPED_TRACE(std::string(deflater_name(deflater)) + " " + c.kind + " " + std::to_string(c.width) + "x" +
                   std::to_string(c.height));
      RgbaRaster canvas = test_image(c.kind, c.width, c.height);
      check_file(encode(canvas, deflater, fastest_cpu_level(CpuExtra::Bmi2)), canvas);
    }
  }
}

// The processor path (vector filters, the coder built for BMI2) changes
// nothing in the file.
TEST(PngEncode, SameFileOnEveryCpuPath) {
  for (const RgbaRaster& canvas : {test_image("gradient", 203, 57), test_image("runs", 301, 90)}) {
    for (PngDeflater deflater : ALL_DEFLATERS) {
      Bytes scalar = encode(canvas, deflater, CpuLevel::Scalar);
      for (CpuLevel path : ALL_PATHS) {
        if (!cpu_level_available(path, CpuExtra::Bmi2)) continue;
        EXPECT_TRUE(encode(canvas, deflater, path) == scalar) << deflater_name(deflater) << " " << path_name(path);
      }
    }
  }
}

// Rows filtered and coded in pieces (every row wider than 65536 pixels, and
// here narrower ones too) give the file of whole rows: the filter chosen for
// the whole row, the same tokens. Rows of several pieces, with flat stretches
// and repeats running across the pieces' ends.
TEST(PngEncode, RowsInPiecesWriteTheFileOfWholeRows) {
  const ImageCase cases[] = {{"uniform", 20000, 3}, {"runs", 20000, 4}, {"noise", 16500, 2},
                             {"gradient", 50001, 3}, {"stripes", 33333, 7}, {"runs", 65536, 2}};
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    RgbaRaster canvas = test_image(c.kind, c.width, c.height);
    for (CpuLevel path : ALL_PATHS) {
      if (!cpu_level_available(path, CpuExtra::Bmi2)) continue;
      EXPECT_TRUE(encode(canvas, PngDeflater::DeflateCoderInPieces, path) == encode(canvas, PngDeflater::DeflateCoder, path))
          << path_name(path);
    }
  }
  // Wider than whole rows are taken: the public entry codes them in pieces.
  for (const ImageCase& c : {ImageCase{"runs", 70001, 3}, ImageCase{"uniform", 100000, 2}}) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    RgbaRaster canvas = test_image(c.kind, c.width, c.height);
    ByteSink sink;
    ASSERT_TRUE(encode_png(canvas, sink).ok());
    ASSERT_TRUE(sink_flush(sink));
    check_file(sink.memory, canvas);
  }
}

// A random image for the differential test below: each row a run of
// stretches of random length and kind, so that one row mixes what the
// filters and the coder treat differently: flat colour, steady gradients,
// noise, small residuals from the left or from above, the row above copied,
// patterns repeating every 1 to 8 pixels (repeats at distance 4 and not),
// zero alpha. Now and then a whole row is the row above or all zeros.
RgbaRaster random_image(std::mt19937& rng, std::uint32_t width, std::uint32_t height) {
  RgbaRaster r = make_raster(width, height);
  std::size_t row_bytes = std::size_t{4} * width;
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  auto small = [&](int spread) { return static_cast<std::uint8_t>(static_cast<int>(rng() % (2 * spread + 1)) - spread); };
  std::uint32_t longest = 1 + static_cast<std::uint32_t>(rng() % std::max<std::uint32_t>(1, width));
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = r.pixels.data() + y * row_bytes;
    const std::uint8_t* above = y > 0 ? row - row_bytes : nullptr;
    unsigned whole = static_cast<unsigned>(rng() % 16);
    if (whole == 0 && above) {
      std::memcpy(row, above, row_bytes);
      continue;
    }
    if (whole == 1) {
      std::memset(row, 0, row_bytes);
      continue;
    }
    for (std::uint32_t x = 0; x < width;) {
      std::uint32_t len = std::min(width - x, 1 + static_cast<std::uint32_t>(rng() % longest));
      unsigned kind = static_cast<unsigned>(rng() % 8);
      if (!above && (kind == 4 || kind == 6)) kind = 3;
      std::uint8_t colour[4] = {byte(), byte(), byte(), byte()}, step[4] = {small(3), small(3), small(3), small(3)};
      std::uint32_t period = 1 + static_cast<std::uint32_t>(rng() % 8);
      int spread = 1 + static_cast<int>(rng() % 4);
      for (std::uint32_t k = 0; k < len; ++k, ++x) {
        std::uint8_t* p = row + 4 * std::size_t{x};
        const std::uint8_t* left = x > 0 ? p - 4 : colour;
        for (int c = 0; c < 4; ++c) {
          switch (kind) {
            case 0: p[c] = colour[c]; break;                                                  // flat
            case 1: p[c] = static_cast<std::uint8_t>(colour[c] + step[c] * k); break;         // gradient
            case 2: p[c] = byte(); break;                                                     // noise
            case 3: p[c] = static_cast<std::uint8_t>(left[c] + small(spread)); break;         // residuals, left
            case 4: p[c] = above[4 * x + c]; break;                                           // the row above
            case 5: p[c] = x >= period ? (p - 4 * std::size_t{period})[c] : colour[c]; break;  // repeats
            case 6: p[c] = static_cast<std::uint8_t>(above[4 * x + c] + small(spread)); break;  // residuals, above
            default: p[c] = c == 3 ? 0 : byte(); break;                                       // hidden colour
          }
        }
      }
    }
  }
  return r;
}

// Random images of random widths, up to and past the widest rows taken whole
// (65536 pixels), through the public choice of whole rows or pieces: every
// processor path writes the scalar path's file, which decodes to the pixels
// and holds the reference filters' rows; rows of several pieces coded in
// pieces on purpose write the same file too.
TEST(PngEncode, RandomImagesSameFileOnEveryPath) {
  std::mt19937 rng(20261218);
  constexpr std::size_t PIXELS = 150000;  // per image, to keep the test quick
  for (int trial = 0; trial < 48; ++trial) {
    std::uint32_t width = 0;
    switch (trial % 6) {
      case 0: width = 1 + static_cast<std::uint32_t>(rng() % 80); break;
      case 1: width = 1 + static_cast<std::uint32_t>(rng() % 5000); break;
      case 2: width = 16384 - 40 + static_cast<std::uint32_t>(rng() % 80); break;  // one piece's width
      case 3: width = 65536 - 3 + static_cast<std::uint32_t>(rng() % 7); break;     // the whole-row limit
      case 4: width = 65537 + static_cast<std::uint32_t>(rng() % 4500); break;
      default: width = 5000 + static_cast<std::uint32_t>(rng() % 60000); break;
    }
    auto most_rows = static_cast<std::uint32_t>(std::max<std::size_t>(1, PIXELS / width));
    std::uint32_t height = 1 + static_cast<std::uint32_t>(rng() % std::min<std::uint32_t>(most_rows, 60));
    SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(width) + "x" + std::to_string(height));
    RgbaRaster canvas = random_image(rng, width, height);
    Bytes scalar = encode(canvas, PngDeflater::DeflateCoder, CpuLevel::Scalar);
    check_file(scalar, canvas);
    for (CpuLevel path : ALL_PATHS) {
      if (path == CpuLevel::Scalar || !cpu_level_available(path, CpuExtra::Bmi2)) continue;
      EXPECT_TRUE(encode(canvas, PngDeflater::DeflateCoder, path) == scalar) << path_name(path);
    }
    if (width > 16384 && width <= 65536) {
      EXPECT_TRUE(encode(canvas, PngDeflater::DeflateCoderInPieces, fastest_cpu_level(CpuExtra::Bmi2)) == scalar)
          << "in pieces";
    }
  }
}

// Colour stored under alpha 0 survives unchanged, through the public entry.
TEST(PngEncode, KeepsColourUnderZeroAlpha) {
  RgbaRaster canvas = raster_of(2, 1, {200, 100, 50, 0, 1, 2, 3, 0});
  ByteSink sink;
  ASSERT_TRUE(encode_png(canvas, sink).ok());
  ASSERT_TRUE(sink_flush(sink));
  std::uint32_t w = 0, h = 0;
  std::optional<Bytes> pixels = spng_decode(sink.memory, w, h);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(*pixels, (Bytes{200, 100, 50, 0, 1, 2, 3, 0}));
}

TEST(PngEncode, PngcheckAcceptsTheFiles) {
  std::string dir = make_temp_dir();
  int index = 0;
  for (PngDeflater deflater : ALL_DEFLATERS) {
    for (const ImageCase& c : {ImageCase{"noise", 1, 1}, ImageCase{"gradient", 257, 130},
                               ImageCase{"noise", 300, 300}, ImageCase{"stripes", 1000, 200},
                               ImageCase{"runs", 700, 500}}) {
      RgbaRaster canvas = test_image(c.kind, c.width, c.height);
      Bytes file = encode(canvas, deflater, fastest_cpu_level(CpuExtra::Bmi2));
      std::string path = dir + "/" + std::to_string(index++) + ".png";
      write_file(path, std::string(file.begin(), file.end()));
      std::string command = "pngcheck -q '" + path + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0) << deflater_name(deflater) << " " << c.kind;
    }
  }
  remove_tree(dir);
}

// A write failure stays in the sink, whose errno the caller (write_output)
// reports; the writer itself finishes without a failure of its own.
TEST(PngEncode, LeavesAFailedWriteInTheSink) {
  int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  ByteSink sink;
  sink.fd = fd;
  RgbaRaster canvas = test_image("noise", 200, 200);
  Result<void> encoded = encode_png(canvas, sink);
  ::close(fd);
  EXPECT_TRUE(encoded.ok());
  EXPECT_EQ(sink.error, ENOSPC);
}

// A canvas without pixels has no PNG form; nothing is written.
TEST(PngEncode, RejectsAnEmptyCanvas) {
  for (RgbaRaster canvas : {make_raster(0, 5), make_raster(5, 0)}) {
    ByteSink sink;
    Result<void> encoded = encode_png(canvas, sink);
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.failure().detail, "Format error encoding Png:\nInvalid image dimensions");
    EXPECT_TRUE(sink_flush(sink));
    EXPECT_TRUE(sink.memory.empty());
  }
}

}  // namespace
