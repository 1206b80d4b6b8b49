#include "output/encode_webp.h"

#include <cassert>
#include <cstring>
#include <memory>
#include <vector>

#include "output/webp_bit_writer.h"
#include "output/webp_prefix_code.h"
#include "output/webp_residual.h"

// The file this writes:
//
//   "RIFF", LE32 size of what follows, "WEBP",
//   "VP8L", LE32 size of the lossless stream, the stream, one 0 byte if its
//   size is odd (the RIFF size counts it).
//
// The lossless stream, bits packed from the low bit of each byte up:
//
//   8 bits 0x2f, 14 bits width - 1, 14 bits height - 1, 1 bit alpha used (1),
//   3 bits version (0);
//   transform 1 (1 bit present, 2 bits type): subtract green (type 2);
//   transform 2: predictor (type 0), 3 bits block size - 2 (7: 512 × 512
//     blocks), then the block image: ceil(w/512) × ceil(h/512) pixels whose
//     green is the mode (2, the pixel above), coded as below without a
//     meta-code bit;
//   1 bit 0: no more transforms;
//   1 bit 0: no colour cache; 1 bit 0: one group of prefix codes for all;
//   five prefix codes: green with the 24 length symbols, red, blue, alpha,
//     distance;
//   the residual image in scan-line order: a literal is green, red, blue,
//   alpha; a backward reference is a length symbol with its extra bits, then a
//   distance symbol with its extra bits.
//
// The decoder predicts the top-left pixel from opaque black, the rest of the
// top row from the pixel on the left, and every other row (mode 2, first
// column included) from the pixel above. The only backward references written
// are runs: copies from distance code 2, the previous pixel in scan-line order.

namespace {

// The stream stores width - 1 and height - 1 in 14 bits each.
constexpr std::uint32_t WEBP_MAX_DIMENSION = 16384;

// 2^9: the largest block the 3-bit size field allows, so the block image stays tiny.
constexpr unsigned PREDICTOR_BLOCK_BITS = 9;
constexpr std::uint32_t PREDICTOR_MODE_ABOVE = 2;
// A block image pixel: alpha 255, mode in green, red and blue 0.
constexpr std::uint32_t PREDICTOR_BLOCK_PIXEL = 0xff000000u | PREDICTOR_MODE_ABOVE << 8;

constexpr std::size_t LITERAL_ALPHABET = 256;
constexpr std::size_t LENGTH_SYMBOLS = 24;  // lengths 1..4096
constexpr std::size_t GREEN_ALPHABET = LITERAL_ALPHABET + LENGTH_SYMBOLS;  // no colour cache symbols
constexpr std::size_t DISTANCE_ALPHABET = 40;

// The format's longest backward reference.
constexpr std::uint32_t MAX_COPY_LENGTH = 4096;
// Repeats shorter than this stay literals: a copy's length and distance codes
// cost about as much as a couple of repeated residual literals.
constexpr std::uint32_t MIN_RUN_LENGTH = 3;
// Distance code 2 is the neighbour one pixel to the left: prefix symbol 1, no extra bits.
constexpr std::size_t LEFT_DISTANCE_SYMBOL = 1;

// "RIFF", size, "WEBP", "VP8L", size.
constexpr std::size_t CONTAINER_HEADER_BYTES = 20;

// Room for everything before the residual image: the fixed fields, ten prefix
// codes (a normal code takes at most 1 + 4 + 19 × 3 + 1 bits plus 280 tokens of
// at most 7 + 7 bits), and the block image of at most 32 × 32 pixels of at most
// 4 × 15 bits.
constexpr std::size_t MAX_PREFIX_CODE_BYTES = (1 + 4 + 19 * 3 + 1 + GREEN_ALPHABET * 14) / 8 + 1;
constexpr std::size_t HEAD_CAPACITY = 16 + 10 * MAX_PREFIX_CODE_BYTES + 32 * 32 * 60 / 8;

// A length or distance as the format codes it: a prefix symbol and extra bits.
struct PrefixValue {
  std::uint32_t symbol;
  std::uint32_t extra_bits;
  std::uint32_t extra;
};

PrefixValue prefix_value(std::uint32_t value) {
  const std::uint32_t n = value - 1;
  if (n < 4) return {n, 0, 0};
  const auto high = static_cast<std::uint32_t>(31 - __builtin_clz(n));
  const std::uint32_t second = (n >> (high - 1)) & 1;
  return {2 * high + second, high - 1, n & ((1u << (high - 1)) - 1)};
}

std::uint32_t prefix_extra_bits(std::size_t symbol) {
  return symbol < 4 ? 0 : static_cast<std::uint32_t>((symbol - 2) >> 1);
}

// How often each symbol occurs in the residual image.
struct SymbolCounts {
  std::uint32_t green[GREEN_ALPHABET] = {};
  std::uint32_t red[LITERAL_ALPHABET] = {};
  std::uint32_t blue[LITERAL_ALPHABET] = {};
  std::uint32_t alpha[LITERAL_ALPHABET] = {};
  std::uint32_t distance[DISTANCE_ALPHABET] = {};

  void literal(std::uint32_t v) {
    ++green[(v >> 8) & 0xff];
    ++red[v & 0xff];
    ++blue[(v >> 16) & 0xff];
    ++alpha[v >> 24];
  }
  void copy(std::uint32_t length) {
    ++green[LITERAL_ALPHABET + prefix_value(length).symbol];
    ++distance[LEFT_DISTANCE_SYMBOL];
  }
};

struct ImageCodes {
  PrefixCode green, red, blue, alpha, distance;
};

// Writes the residual image with the codes built from its counts.
struct DataWriter {
  BitWriter w;
  const std::uint32_t* green;
  const std::uint32_t* red;
  const std::uint32_t* blue;
  const std::uint32_t* alpha;
  std::uint32_t left_distance;

  void literal(std::uint32_t v) {
    // Two codes of at most 15 bits per call.
    const std::uint32_t g = green[(v >> 8) & 0xff];
    const std::uint32_t r = red[v & 0xff];
    put_bits(w, entry_code(g) | entry_code(r) << entry_bits(g), entry_bits(g) + entry_bits(r));
    const std::uint32_t b = blue[(v >> 16) & 0xff];
    const std::uint32_t a = alpha[v >> 24];
    put_bits(w, entry_code(b) | entry_code(a) << entry_bits(b), entry_bits(b) + entry_bits(a));
  }
  void copy(std::uint32_t length) {
    const PrefixValue p = prefix_value(length);
    const std::uint32_t g = green[LITERAL_ALPHABET + p.symbol];
    put_bits(w, entry_code(g) | p.extra << entry_bits(g), entry_bits(g) + p.extra_bits);
    put_bits(w, entry_code(left_distance), entry_bits(left_distance));
  }
};

// Walks the residual image in scan-line order and hands each literal and run
// to `out`. Both passes (counting, writing) see the same sequence.
template <class Out>
void scan_residuals(const RgbaRaster& canvas, std::uint32_t* residuals, Out& out) {
  const std::size_t width = canvas.width;
  const std::size_t stride = 4 * width;
  const std::uint8_t* pixels = canvas.pixels.data();
  static constexpr std::uint8_t OPAQUE_BLACK[4] = {0, 0, 0, 255};

  std::uint32_t previous = 0;
  std::uint32_t run = 0;  // pixels repeating `previous`, not yet handed on
  auto end_run = [&] {
    if (run >= MIN_RUN_LENGTH) {
      while (run > 0) {
        const std::uint32_t length = run < MAX_COPY_LENGTH ? run : MAX_COPY_LENGTH;
        out.copy(length);
        run -= length;
      }
    }
    for (; run > 0; --run) out.literal(previous);
  };

  for (std::size_t y = 0; y < canvas.height; ++y) {
    const std::uint8_t* row = pixels + y * stride;
    std::size_t x = 0;
    if (y == 0) {
      webp_residual_row_plain(row, OPAQUE_BLACK, 1, residuals);
      webp_residual_row(row + 4, row, width - 1, residuals + 1);
      previous = residuals[0];
      out.literal(previous);
      x = 1;
    } else {
      webp_residual_row(row, row - stride, width, residuals);
    }
    for (; x < width; ++x) {
      const std::uint32_t v = residuals[x];
      if (v == previous) {
        ++run;
        continue;
      }
      if (run != 0) end_run();
      out.literal(v);
      previous = v;
    }
  }
  end_run();
}

// Bits the residual image takes with `codes`.
std::uint64_t data_bits(const SymbolCounts& counts, const ImageCodes& codes) {
  std::uint64_t bits = 0;
  auto add = [&](const std::uint32_t* c, const PrefixCode& code, std::size_t first_prefix_symbol) {
    for (std::size_t s = 0; s < code.entries.size(); ++s) {
      std::uint64_t per_symbol = entry_bits(code.entries[s]);
      if (s >= first_prefix_symbol) per_symbol += prefix_extra_bits(s - first_prefix_symbol);
      bits += per_symbol * c[s];
    }
  };
  add(counts.green, codes.green, LITERAL_ALPHABET);
  add(counts.red, codes.red, LITERAL_ALPHABET);
  add(counts.blue, codes.blue, LITERAL_ALPHABET);
  add(counts.alpha, codes.alpha, LITERAL_ALPHABET);
  add(counts.distance, codes.distance, 0);
  return bits;
}

// The block image of the predictor transform: every block in mode 2. Coded
// like any image of literals (no colour cache, one set of codes), which here
// makes every code a single symbol and every pixel cost no bits.
void write_block_image(BitWriter& w, std::uint32_t width, std::uint32_t height) {
  const std::size_t blocks = static_cast<std::size_t>((width + (1u << PREDICTOR_BLOCK_BITS) - 1) >>
                                                      PREDICTOR_BLOCK_BITS) *
                             ((height + (1u << PREDICTOR_BLOCK_BITS) - 1) >> PREDICTOR_BLOCK_BITS);
  SymbolCounts counts;
  for (std::size_t i = 0; i < blocks; ++i) counts.literal(PREDICTOR_BLOCK_PIXEL);
  const ImageCodes codes{build_prefix_code(counts.green, GREEN_ALPHABET),
                         build_prefix_code(counts.red, LITERAL_ALPHABET),
                         build_prefix_code(counts.blue, LITERAL_ALPHABET),
                         build_prefix_code(counts.alpha, LITERAL_ALPHABET),
                         build_prefix_code(counts.distance, DISTANCE_ALPHABET)};
  put_bits(w, 0, 1);  // no colour cache
  write_prefix_code(w, codes.green);
  write_prefix_code(w, codes.red);
  write_prefix_code(w, codes.blue);
  write_prefix_code(w, codes.alpha);
  write_prefix_code(w, codes.distance);
  DataWriter data{w, codes.green.entries.data(), codes.red.entries.data(), codes.blue.entries.data(),
                  codes.alpha.entries.data(), 0};
  for (std::size_t i = 0; i < blocks; ++i) data.literal(PREDICTOR_BLOCK_PIXEL);
  w = data.w;
}

// Everything before the residual image.
void write_stream_head(BitWriter& w, std::uint32_t width, std::uint32_t height, const ImageCodes& codes) {
  put_bits(w, 0x2f, 8);  // lossless signature
  put_bits(w, width - 1, 14);
  put_bits(w, height - 1, 14);
  put_bits(w, 1, 1);  // alpha used
  put_bits(w, 0, 3);  // version
  put_bits(w, 1, 1);  // transform: subtract green
  put_bits(w, 2, 2);
  put_bits(w, 1, 1);  // transform: predictor
  put_bits(w, 0, 2);
  put_bits(w, PREDICTOR_BLOCK_BITS - 2, 3);
  write_block_image(w, width, height);
  put_bits(w, 0, 1);  // no further transform
  put_bits(w, 0, 1);  // no colour cache
  put_bits(w, 0, 1);  // no meta prefix codes
  write_prefix_code(w, codes.green);
  write_prefix_code(w, codes.red);
  write_prefix_code(w, codes.blue);
  write_prefix_code(w, codes.alpha);
  write_prefix_code(w, codes.distance);
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

std::optional<std::string> webp_size_error(std::uint32_t width, std::uint32_t height) {
  if (width < 1 || width > WEBP_MAX_DIMENSION || height < 1 || height > WEBP_MAX_DIMENSION) {
    return std::string("Format error encoding WebP:\nInvalid dimensions");
  }
  return std::nullopt;
}

std::optional<std::string> encode_webp_lossless(const RgbaRaster& canvas, ByteSink& sink) {
  if (auto error = webp_size_error(canvas.width, canvas.height)) return error;
  const std::uint32_t width = canvas.width, height = canvas.height;

  // Pass 1: count the symbols, build the codes.
  std::vector<std::uint32_t> residuals(width);
  auto counts = std::make_unique<SymbolCounts>();
  scan_residuals(canvas, residuals.data(), *counts);
  const ImageCodes codes{build_prefix_code(counts->green, GREEN_ALPHABET),
                         build_prefix_code(counts->red, LITERAL_ALPHABET),
                         build_prefix_code(counts->blue, LITERAL_ALPHABET),
                         build_prefix_code(counts->alpha, LITERAL_ALPHABET),
                         build_prefix_code(counts->distance, DISTANCE_ALPHABET)};

  std::vector<std::uint8_t> head(HEAD_CAPACITY);
  BitWriter head_writer{head.data()};
  write_stream_head(head_writer, width, height, codes);

  // The exact size is known before any data is written. A pixel never takes
  // more than 4 × 15 bits, so even 16384 × 16384 pixels stay below the 4 GiB
  // the 32-bit sizes can state.
  const std::uint64_t total_bits = bits_written(head_writer, head.data()) + data_bits(*counts, codes);
  const std::size_t stream_bytes = static_cast<std::size_t>((total_bits + 7) / 8);
  const std::size_t padding = stream_bytes & 1;
  const std::size_t file_bytes = CONTAINER_HEADER_BYTES + stream_bytes + padding;

  std::unique_ptr<std::uint8_t[]> file(new std::uint8_t[file_bytes]);
  std::memcpy(file.get(), "RIFF", 4);
  store_le32(file.get() + 4, static_cast<std::uint32_t>(file_bytes - 8));
  std::memcpy(file.get() + 8, "WEBPVP8L", 8);
  store_le32(file.get() + 16, static_cast<std::uint32_t>(stream_bytes));
  std::uint8_t* stream = file.get() + CONTAINER_HEADER_BYTES;
  const auto head_bytes = static_cast<std::size_t>(head_writer.out - head.data());
  std::memcpy(stream, head.data(), head_bytes);

  // Pass 2: the same walk, written with the codes.
  DataWriter data{BitWriter{stream + head_bytes, head_writer.pending, head_writer.count},
                  codes.green.entries.data(),
                  codes.red.entries.data(),
                  codes.blue.entries.data(),
                  codes.alpha.entries.data(),
                  codes.distance.entries[LEFT_DISTANCE_SYMBOL]};
  scan_residuals(canvas, residuals.data(), data);
  finish_bits(data.w);
  assert(data.w.out == stream + stream_bytes);
  if (padding != 0) stream[stream_bytes] = 0;

  sink_write(sink, file.get(), file_bytes);
  return std::nullopt;
}
