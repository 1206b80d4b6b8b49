#include "output/encode_webp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "base/cpu_level.h"
#include "base/failure_details.h"
#include "base/function_attributes.h"
#include "output/byte_sink.h"
#include "output/lsb_bit_sink.h"
#include "output/lsb_bit_writer.h"
#include "output/webp_prefix_code.h"
#include "output/webp_residual.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
constexpr std::size_t LENGTH_SYMBOLS = 24;                                 // lengths 1..4096
constexpr std::size_t GREEN_ALPHABET = LITERAL_ALPHABET + LENGTH_SYMBOLS;  // no colour cache symbols
constexpr std::size_t DISTANCE_ALPHABET = 40;

// The format's longest backward reference.
constexpr std::uint32_t MAX_COPY_LENGTH = 4096;
// Distance code 2 is the neighbour one pixel to the left: prefix symbol 1, no
// extra bits. It is the only distance used, so its code takes no bits.
constexpr std::size_t LEFT_DISTANCE_SYMBOL = 1;

// "RIFF", size, "WEBP", "VP8L", size.
constexpr std::size_t CONTAINER_HEADER_BYTES = 20;

// The residual image is handed on in pieces of about this many bytes, before
// the row that would not fit behind one: the container's sizes are worked out
// before any data is written, so the file never has to be held whole.
constexpr std::size_t OUTPUT_CHUNK_BYTES = 65536;
// A pixel's codes take at most 4 x 15 bits of literal and 15 + 10 of copy.
constexpr std::size_t MAX_PIXEL_BYTES = (4 * 15 + 15 + 10 + 7) / 8;

// Room for everything before the residual image: the fixed fields, ten prefix
// codes (a normal code takes at most 1 + 4 + 19 × 3 + 1 bits plus 280 tokens of
// at most 7 + 7 bits), the block image of at most 32 × 32 pixels of at most
// 4 × 15 bits, and 8 bytes for the writer's whole-word stores.
constexpr std::size_t MAX_PREFIX_CODE_BYTES = (1 + 4 + CODE_LENGTH_ALPHABET * 3 + 1 + GREEN_ALPHABET * 14) / 8 + 1;
constexpr std::size_t HEAD_CAPACITY = 16 + 10 * MAX_PREFIX_CODE_BYTES + 32 * 32 * 60 / 8 + 8;

// A length or distance as the format codes it: a prefix symbol and extra bits.
struct PrefixValue {
  std::uint32_t symbol;
  std::uint32_t extra_bits;
  std::uint32_t extra;
};

// For value >= 1, without branches: n = value - 1 is coded as its two highest
// bits (the symbol) and the bits below them (the extra bits); n < 2 is its
// own symbol.
inline PrefixValue prefix_value(std::uint32_t value) {
  const std::uint32_t n = value - 1;
  const auto high = static_cast<std::uint32_t>(31 - __builtin_clz(n | 2));
  const std::uint32_t symbol = n < 2 ? n : 2 * high + ((n >> (high - 1)) & 1);
  return {symbol, high - 1, n & ((1u << (high - 1)) - 1)};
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

  void add(const SymbolCounts& o) {
    for (std::size_t s = 0; s < GREEN_ALPHABET; ++s) green[s] += o.green[s];
    for (std::size_t s = 0; s < LITERAL_ALPHABET; ++s) red[s] += o.red[s], blue[s] += o.blue[s], alpha[s] += o.alpha[s];
    for (std::size_t s = 0; s < DISTANCE_ALPHABET; ++s) distance[s] += o.distance[s];
  }
};

// Walks one row of residuals, `before` being the residual ahead of each (r[-1]
// for the first). A pixel equal to the one before it in scan-line order
// (across row ends too) joins the current run and has literal 0; any other
// pixel has literal 1 and is written after a copy of the run before it, `run`
// pixels long (0: no copy): pixel(x, residual, literal, run). A run reaching
// MAX_COPY_LENGTH is handed on at once as copy(length). Returns the run still
// open at the row's end. Flags and masks instead of branches: whether a pixel
// repeats is as good as random in a photograph.
template <std::size_t LANES, class Pixel, class Copy>
VELVANE_FORCE_INLINE std::uint32_t walk_row(const std::uint32_t* r, std::size_t width, std::uint32_t run,
                                            Pixel&& pixel, Copy&& copy) {
  const std::uint32_t* before = r - 1;
  auto step = [&](std::size_t x) VELVANE_FORCE_INLINE_LAMBDA {
    const std::uint32_t v = r[x];
    const std::uint32_t repeat = v == before[x];
    const std::uint32_t literal = repeat ^ 1;
    pixel(x, v, literal, run);
    run = (run + 1) & (0u - repeat);
    if (run == MAX_COPY_LENGTH) {
      copy(run);
      run = 0;
    }
  };
  // LANES pixels per step, so that x % LANES is known in each.
  std::size_t x = 0;
  for (; x + LANES <= width; x += LANES) {
#pragma GCC unroll 8
    for (std::size_t lane = 0; lane < LANES; ++lane) step(x + lane);
  }
  for (; x < width; ++x) step(x);
  return run;
}

// Pass 1. Neighbouring pixels go to COUNTER_SETS sets of counters, so that
// equal residuals in a row (most are near 0 in a photograph) do not make each
// increment wait for the one before to be stored. Every step adds 0 or 1
// instead of branching. Copies are counted by length (runs[set][0] counts
// literals without one and is never read) and turned into symbols at the end.
constexpr std::size_t COUNTER_SETS = 4;

struct SymbolCounter {
  SymbolCounts sets[COUNTER_SETS];
  std::uint32_t runs[COUNTER_SETS][MAX_COPY_LENGTH + 1] = {};

  std::uint32_t row(const std::uint32_t* r, std::size_t width, std::uint32_t run) {
    return walk_row<COUNTER_SETS>(
        r, width, run,
        [this](std::size_t x, std::uint32_t v, std::uint32_t literal, std::uint32_t run_before) {
          const std::size_t set = x % COUNTER_SETS;
          SymbolCounts& c = sets[set];
          runs[set][run_before] += literal;
          c.green[(v >> 8) & 0xff] += literal;
          c.red[v & 0xff] += literal;
          c.blue[(v >> 16) & 0xff] += literal;
          c.alpha[v >> 24] += literal;
        },
        [this](std::uint32_t length) { copy(length); });
  }
  void copy(std::uint32_t length) { ++runs[0][length]; }

  SymbolCounts total() const {
    SymbolCounts t = sets[0];
    for (std::size_t set = 1; set < COUNTER_SETS; ++set) t.add(sets[set]);
    for (std::uint32_t length = 1; length <= MAX_COPY_LENGTH; ++length) {
      std::uint32_t copies = 0;
      for (std::size_t set = 0; set < COUNTER_SETS; ++set) copies += runs[set][length];
      t.green[LITERAL_ALPHABET + prefix_value(length).symbol] += copies;
      t.distance[LEFT_DISTANCE_SYMBOL] += copies;
    }
    return t;
  }
};

struct ImageCodes {
  PrefixCode green, red, blue, alpha, distance;
};

// Pass 2: writes the residual image with the codes built from its counts.
// Each pixel is written in one go: the copy before it, if any, then its
// literal, if any; a pixel inside a run is written as no bits rather than
// skipped. Only the rare pixel whose codes exceed one store takes the slow
// path. The distance code takes no bits (LEFT_DISTANCE_SYMBOL), so a copy is
// its length alone.
struct DataWriter {
  LsbBitSink& out;  // the writer's state between rows, and its output window
  const std::uint32_t* green;
  const std::uint32_t* red;
  const std::uint32_t* blue;
  const std::uint32_t* alpha;
  // Per copy length: its length code and extra bits (at most 15 + 10) in the
  // low half, their number in the high half; length 0 is no copy.
  std::vector<std::uint64_t> copy_codes;
  // For the vector loop: each literal code's entries for small residuals
  // (nearly all of a photograph's), red, green, blue, alpha: green and alpha
  // for -16 .. 15 (residual (i - 16) mod 256 at index i), red and blue, whose
  // residuals are smaller still once green's is taken from them, for -8 .. 7
  // (residual (i - 8) mod 256 at index i, the rest unused).
  static constexpr std::size_t SMALL_RESIDUALS = 32;
  static constexpr std::size_t NARROW_RESIDUALS = 16;
  alignas(32) std::uint32_t small_entries[4][SMALL_RESIDUALS] = {};
  // For the vector loop: the copies of the short runs, 0 .. SHORT_RUNS - 1
  // pixels (0: none), each its code and extra bits (at most 15 + 3) with their
  // number from bit SHORT_COPY_SHIFT up.
  static constexpr std::uint32_t SHORT_RUNS = 32;
  static constexpr unsigned SHORT_COPY_SHIFT = 24;
  alignas(32) std::uint32_t short_copies[SHORT_RUNS] = {};

  DataWriter(LsbBitSink& sink, const ImageCodes& codes)
      : out(sink),
        green(codes.green.entries.data()),
        red(codes.red.entries.data()),
        blue(codes.blue.entries.data()),
        alpha(codes.alpha.entries.data()),
        copy_codes(MAX_COPY_LENGTH + 1, 0) {
    for (std::size_t i = 0; i < SMALL_RESIDUALS; ++i) {
      const std::size_t symbol = (i - SMALL_RESIDUALS / 2) & 0xff;
      small_entries[1][i] = green[symbol];
      small_entries[3][i] = alpha[symbol];
    }
    for (std::size_t i = 0; i < NARROW_RESIDUALS; ++i) {
      const std::size_t symbol = (i - NARROW_RESIDUALS / 2) & 0xff;
      small_entries[0][i] = red[symbol];
      small_entries[2][i] = blue[symbol];
    }
    alpha_bits = std::any_of(codes.alpha.entries.begin(), codes.alpha.entries.end(),
                             [](std::uint32_t entry) { return entry != 0; });
    for (std::uint32_t length = 1; length <= MAX_COPY_LENGTH; ++length) {
      const PrefixValue p = prefix_value(length);
      const std::uint32_t g = green[LITERAL_ALPHABET + p.symbol];
      copy_codes[length] = (entry_code(g) | static_cast<std::uint64_t>(p.extra) << entry_bits(g)) |
                           static_cast<std::uint64_t>(entry_bits(g) + p.extra_bits) << 32;
      if (length < SHORT_RUNS) {
        short_copies[length] = static_cast<std::uint32_t>(copy_codes[length]) |
                               static_cast<std::uint32_t>(copy_codes[length] >> 32) << SHORT_COPY_SHIFT;
      }
    }
  }

  // The four codes of a literal (at most 4 × 15 bits) and their number.
  // Without ALPHA_BITS, the alpha code is taken to be empty for every symbol.
  template <bool ALPHA_BITS = true>
  static std::uint64_t literal_bits(const std::uint32_t* green, const std::uint32_t* red, const std::uint32_t* blue,
                                    const std::uint32_t* alpha, std::uint32_t v, unsigned& n) {
    const std::uint32_t g = green[(v >> 8) & 0xff];
    const std::uint32_t r = red[v & 0xff];
    const std::uint32_t b = blue[(v >> 16) & 0xff];
    const std::uint32_t a = ALPHA_BITS ? alpha[v >> 24] : 0;
    const std::uint32_t at_b = entry_bits(g) + entry_bits(r);
    const std::uint32_t at_a = at_b + entry_bits(b);
    n = at_a + entry_bits(a);
    return entry_code(g) | static_cast<std::uint64_t>(entry_code(r)) << entry_bits(g) |
           static_cast<std::uint64_t>(entry_code(b)) << at_b | static_cast<std::uint64_t>(entry_code(a)) << at_a;
  }

  // Scalar and Sse2: the plain loop; Avx2: write_row_avx2 (with BMI2).
  CpuLevel path = CpuLevel::Scalar;
  // Whether any alpha code takes bits. An opaque canvas has one alpha
  // residual, 0, whose code is empty: its rows skip the alpha lookups.
  bool alpha_bits = true;

  std::uint32_t row(const std::uint32_t* r, std::size_t width, std::uint32_t run);

  // The tables, held in locals for a row, like the writer's state: the
  // writer's byte stores could otherwise alias them, and every pixel would
  // reload and store them again.
  struct Tables {
    const std::uint32_t* g;
    const std::uint32_t* r;
    const std::uint32_t* b;
    const std::uint32_t* a;
    const std::uint64_t* copies;
    const std::uint32_t (*small)[SMALL_RESIDUALS];
    const std::uint32_t* short_copies;
  };
  Tables tables() const { return {green, red, blue, alpha, copy_codes.data(), small_entries, short_copies}; }

  // Codes `width` residuals from r (r[-1] being the one before), one pixel at
  // a time: the reference walk.
  template <bool ALPHA_BITS>
  static VELVANE_FORCE_INLINE std::uint32_t code_pixels(LsbBitWriter& bits, const Tables t, const std::uint32_t* r,
                                                        std::size_t width, std::uint32_t run) {
    return walk_row<1>(
        r, width, run,
        [&](std::size_t, std::uint32_t v, std::uint32_t literal, std::uint32_t run_before)
            VELVANE_FORCE_INLINE_LAMBDA {
          const std::uint64_t copy = t.copies[run_before];
          const auto copy_n = static_cast<unsigned>(copy >> 32);
          const std::uint64_t copy_code = copy & 0xffffffffu;
          unsigned literal_n = 0;
          const std::uint64_t literal_code = literal_bits<ALPHA_BITS>(t.g, t.r, t.b, t.a, v, literal_n);
          const std::uint64_t mask = 0u - static_cast<std::uint64_t>(literal);
          const auto n = static_cast<unsigned>((copy_n + literal_n) & mask);
          if (n <= MAX_PUT_BITS) {
            put_bits(bits, (copy_code | literal_code << copy_n) & mask, n);
          } else {
            put_bits(bits, copy_code, copy_n);
            put_wide_bits(bits, literal_code, literal_n);
          }
        },
        [&](std::uint32_t length) VELVANE_FORCE_INLINE_LAMBDA {
          put_bits(bits, t.copies[length] & 0xffffffffu, static_cast<unsigned>(t.copies[length] >> 32));
        });
  }

  // One row, the writer's state held in a local for it.
  template <bool ALPHA_BITS>
  VELVANE_FORCE_INLINE std::uint32_t code_row(const std::uint32_t* r, std::size_t width, std::uint32_t run) {
    LsbBitWriter bits = out.bits;
    run = code_pixels<ALPHA_BITS>(bits, tables(), r, width, run);
    out.bits = bits;
    return run;
  }
  // One literal or copy, in room reserved by the caller.
  void literal(std::uint32_t v) {
    unsigned n = 0;
    const std::uint64_t bits = literal_bits(green, red, blue, alpha, v, n);
    put_wide_bits(out.bits, bits, n);
  }
  void copy(std::uint32_t length) {
    bit_sink_reserve(out, MAX_PIXEL_BYTES);
    put_bits(out.bits, copy_codes[length] & 0xffffffffu, static_cast<unsigned>(copy_codes[length] >> 32));
  }
};

// Codes one row with the plain loop, for any x86-64.
std::uint32_t write_row_plain(DataWriter& d, const std::uint32_t* r, std::size_t width, std::uint32_t run) {
  return d.alpha_bits ? d.code_row<true>(r, width, run) : d.code_row<false>(r, width, run);
}

#if defined(__x86_64__)
// The same row, WRITE_GROUP pixels at a time, for processors with AVX2 and
// BMI2. Each pixel's bits (the copy before it, if any, then its literal, if
// any: exactly what the plain walk appends for it) are looked up and joined
// into one word for all eight pixels at once; only appending the words to the
// stream stays in order. A group's repeat mask has bit i set if pixel i
// repeats the one before it; for each mask, RUN_IN_GROUP gives per pixel the
// repeats right before it within the group, and pixels preceded by repeats
// only (the mask's low run of ones and one more) add the run open before the
// group. A group with a residual outside the lookups' range, with a copy of
// SHORT_RUNS or more, or in which a run could reach MAX_COPY_LENGTH, takes
// the plain walk.
constexpr std::size_t WRITE_GROUP = 8;

constexpr auto RUN_IN_GROUP = [] {
  std::array<std::array<std::uint8_t, WRITE_GROUP>, 1u << WRITE_GROUP> table{};
  for (unsigned mask = 0; mask < table.size(); ++mask) {
    std::uint8_t run = 0;
    for (unsigned lane = 0; lane < WRITE_GROUP; ++lane) {
      table[mask][lane] = run;
      run = (mask >> lane & 1) != 0 ? static_cast<std::uint8_t>(run + 1) : 0;
    }
  }
  return table;
}();


// The entries of `table` (32 of them) at the low 5 bits of each lane of
// `index`: the lookups of the literal codes for small residuals, by permutes
// (a gather is slower on some processors than the eight loads it stands for).
VELVANE_TARGET_AVX2_BMI2 VELVANE_FORCE_INLINE __m256i lookup_small_avx2(const std::uint32_t* table, __m256i index) {
  const auto* parts = reinterpret_cast<const __m256i*>(table);
#define VELVANE_PART(k) _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(parts + (k)), index))
  const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(index, 28));
  const __m256 bit4 = _mm256_castsi256_ps(_mm256_slli_epi32(index, 27));
  const __m256 low = _mm256_blendv_ps(VELVANE_PART(0), VELVANE_PART(1), bit3);
  const __m256 high = _mm256_blendv_ps(VELVANE_PART(2), VELVANE_PART(3), bit3);
#undef VELVANE_PART
  return _mm256_castps_si256(_mm256_blendv_ps(low, high, bit4));
}

// The same for a table of 16, at the low 4 bits of each lane.
VELVANE_TARGET_AVX2_BMI2 VELVANE_FORCE_INLINE __m256i lookup_narrow_avx2(const std::uint32_t* table, __m256i index) {
  const auto* parts = reinterpret_cast<const __m256i*>(table);
  const __m256 low = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(parts), index));
  const __m256 high = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(parts + 1), index));
  return _mm256_castps_si256(_mm256_blendv_ps(low, high, _mm256_castsi256_ps(_mm256_slli_epi32(index, 28))));
}

// Four 64-bit words: c | l << at_l | h << at_h.
VELVANE_TARGET_AVX2_BMI2 VELVANE_FORCE_INLINE __m256i join_words_avx2(__m256i c, __m256i l, __m256i h, __m256i at_l,
                                                                     __m256i at_h) {
  return _mm256_or_si256(c, _mm256_or_si256(_mm256_sllv_epi64(l, at_l), _mm256_sllv_epi64(h, at_h)));
}

// Of the eight pixels with residuals v, every one of whose coded channels is
// within the tables' range (`biased`: v with half that range added to each
// byte, DataWriter::small_entries): the word of each (the
// copy before it, then its literal; bits past 64 lost) and its bit count.
// `repeats` has all ones in the lanes of the pixels that repeat the one
// before (nothing written), `runs` the run before each pixel (0: no copy),
// below SHORT_RUNS for every pixel that does not repeat, and below 16 with
// `runs_below_16`, which takes the copy codes from the table's first half in
// half the steps (nearly every group of a photograph).
template <bool ALPHA_BITS>
VELVANE_TARGET_AVX2_BMI2 VELVANE_FORCE_INLINE void pixel_words_avx2(const DataWriter::Tables& t, __m256i biased,
                                                                    __m256i repeats, __m256i runs, bool runs_below_16,
                                                                    __m256i& words_0, __m256i& words_1,
                                                                    __m256i& counts) {
  const __m256i low_half = _mm256_set1_epi32(0xffff);
  const __m256i r = lookup_narrow_avx2(t.small[0], biased);
  const __m256i g = lookup_small_avx2(t.small[1], _mm256_srli_epi32(biased, 8));
  const __m256i b = lookup_narrow_avx2(t.small[2], _mm256_srli_epi32(biased, 16));
  const __m256i g_n = _mm256_srli_epi32(g, 16), r_n = _mm256_srli_epi32(r, 16), b_n = _mm256_srli_epi32(b, 16);
  // Green and red: at most 30 bits; blue and alpha: at most 30 bits.
  __m256i low = _mm256_or_si256(_mm256_and_si256(g, low_half), _mm256_sllv_epi32(_mm256_and_si256(r, low_half), g_n));
  const __m256i low_n = _mm256_add_epi32(g_n, r_n);
  __m256i high = _mm256_and_si256(b, low_half);
  __m256i high_n = b_n;
  if constexpr (ALPHA_BITS) {
    const __m256i a = lookup_small_avx2(t.small[3], _mm256_srli_epi32(biased, 24));
    const __m256i a_n = _mm256_srli_epi32(a, 16);
    high = _mm256_or_si256(high, _mm256_sllv_epi32(_mm256_and_si256(a, low_half), b_n));
    high_n = _mm256_add_epi32(high_n, a_n);
  }
  // No copy before a repeating pixel (and none for run 0).
  const __m256i copy_entry = _mm256_andnot_si256(
      repeats, runs_below_16 ? lookup_narrow_avx2(t.short_copies, runs) : lookup_small_avx2(t.short_copies, runs));
  const __m256i copy = _mm256_and_si256(copy_entry, _mm256_set1_epi32((1 << DataWriter::SHORT_COPY_SHIFT) - 1));
  const __m256i copy_n = _mm256_srli_epi32(copy_entry, DataWriter::SHORT_COPY_SHIFT);
  low = _mm256_andnot_si256(repeats, low);
  high = _mm256_andnot_si256(repeats, high);
  counts = _mm256_add_epi32(copy_n, _mm256_andnot_si256(repeats, _mm256_add_epi32(low_n, high_n)));
  // Bit positions in the word: copy at 0, low after the copy, high after both.
  const __m256i at_high = _mm256_add_epi32(copy_n, low_n);
  // In 64-bit lanes within each half: pixels 0, 1, 4, 5 and 2, 3, 6, 7.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i even = join_words_avx2(_mm256_unpacklo_epi32(copy, zero), _mm256_unpacklo_epi32(low, zero),
                                       _mm256_unpacklo_epi32(high, zero), _mm256_unpacklo_epi32(copy_n, zero),
                                       _mm256_unpacklo_epi32(at_high, zero));
  const __m256i odd = join_words_avx2(_mm256_unpackhi_epi32(copy, zero), _mm256_unpackhi_epi32(low, zero),
                                      _mm256_unpackhi_epi32(high, zero), _mm256_unpackhi_epi32(copy_n, zero),
                                      _mm256_unpackhi_epi32(at_high, zero));
  words_0 = _mm256_permute2x128_si256(even, odd, 0x20);
  words_1 = _mm256_permute2x128_si256(even, odd, 0x31);
}

// Groups of words made ahead of appending them: a group's words take a long
// chain of steps, so making them for several groups first lets the processor
// overlap those chains instead of waiting on each before appending it.
constexpr std::size_t WORD_GROUPS = 8;

template <bool ALPHA_BITS>
VELVANE_TARGET_AVX2_BMI2 std::uint32_t code_row_avx2(DataWriter& d, const std::uint32_t* r, std::size_t width,
                                                     std::uint32_t run) {
  LsbBitWriter bits = d.out.bits;
  const DataWriter::Tables t = d.tables();
  alignas(32) std::uint64_t words[WORD_GROUPS * WRITE_GROUP];
  alignas(32) std::uint32_t counts[WORD_GROUPS * WRITE_GROUP];
  alignas(32) std::uint32_t run_lanes[WORD_GROUPS * WRITE_GROUP];
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // Red and blue + 8, green and alpha + 16, and the bits of a biased channel
  // past its table: 16 or more for red and blue, 32 for green (and alpha).
  const __m256i bias = _mm256_set1_epi32(0x10081008);
  const __m256i large = _mm256_set1_epi32(ALPHA_BITS ? static_cast<int>(0xe0f0e0f0u) : 0x00f0e0f0);
  std::size_t x = 0;
  while (x + WRITE_GROUP <= width) {
    // The words of up to WORD_GROUPS groups, up to the first that takes the plain walk.
    std::size_t groups = 0;
    bool plain = false;
    for (; groups < WORD_GROUPS && x + (groups + 1) * WRITE_GROUP <= width; ++groups) {
      const std::uint32_t* const p = r + x + groups * WRITE_GROUP;
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i biased = _mm256_add_epi8(v, bias);
      if (run + WRITE_GROUP >= MAX_COPY_LENGTH || !_mm256_testz_si256(biased, large)) {
        plain = true;
        break;
      }
      const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
      const __m256i repeats = _mm256_cmpeq_epi32(v, before);
      const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(repeats)));
      // Pixels 0 .. (low ones of the mask) follow the open run without a literal between.
      const auto reached = static_cast<int>(std::countr_one(mask));
      const __m256i after_open = _mm256_cmpgt_epi32(_mm256_set1_epi32(reached + 1), lanes);
      __m256i runs =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(RUN_IN_GROUP[mask].data())));
      runs = _mm256_add_epi32(runs, _mm256_and_si256(after_open, _mm256_set1_epi32(static_cast<int>(run))));
      // A copy of SHORT_RUNS or more (only after a long run) takes the plain walk.
      if (run >= DataWriter::SHORT_RUNS - WRITE_GROUP &&
          !_mm256_testz_si256(_mm256_andnot_si256(repeats, runs),
                              _mm256_set1_epi32(-static_cast<int>(DataWriter::SHORT_RUNS)))) {
        plain = true;
        break;
      }
      __m256i words_0, words_1, count_lanes;
      // The runs before this group's pixels are at most run + WRITE_GROUP - 1.
      static_assert(DataWriter::NARROW_RESIDUALS == 16 && DataWriter::SHORT_RUNS >= 16);
      const bool runs_below_16 = run + WRITE_GROUP <= DataWriter::NARROW_RESIDUALS;
      pixel_words_avx2<ALPHA_BITS>(t, biased, repeats, runs, runs_below_16, words_0, words_1, count_lanes);
      const std::size_t at = groups * WRITE_GROUP;
      _mm256_store_si256(reinterpret_cast<__m256i*>(words + at), words_0);
      _mm256_store_si256(reinterpret_cast<__m256i*>(words + at + 4), words_1);
      _mm256_store_si256(reinterpret_cast<__m256i*>(counts + at), count_lanes);
      _mm256_store_si256(reinterpret_cast<__m256i*>(run_lanes + at), runs);
      run = mask == 0xff ? run + WRITE_GROUP
                         : static_cast<std::uint32_t>(std::countl_one(static_cast<std::uint8_t>(mask)));
    }
    // Appended in order, four or two words at a time where they fit one
    // store (nearly always in a photograph, so the branches are predictable).
    auto put_one = [&](std::size_t i) VELVANE_FORCE_INLINE_LAMBDA {
      if (counts[i] <= MAX_PUT_BITS) [[likely]] {
        put_bits(bits, words[i], counts[i]);
      } else {
        // A long literal, perhaps after a copy: the copy, then the literal alone.
        const std::uint64_t copy = t.copies[run_lanes[i]];
        put_bits(bits, copy & 0xffffffffu, static_cast<unsigned>(copy >> 32));
        unsigned literal_n = 0;
        const std::uint64_t literal = DataWriter::literal_bits<ALPHA_BITS>(t.g, t.r, t.b, t.a, r[x + i], literal_n);
        put_wide_bits(bits, literal, literal_n);
      }
    };
    auto put_two = [&](std::size_t i) VELVANE_FORCE_INLINE_LAMBDA {
      const unsigned n = counts[i] + counts[i + 1];
      if (n <= MAX_PUT_BITS) [[likely]] {
        put_bits(bits, words[i] | words[i + 1] << counts[i], n);
      } else {
        put_one(i);
        put_one(i + 1);
      }
    };
    for (std::size_t i = 0; i < groups * WRITE_GROUP; i += 4) {
      const unsigned n01 = counts[i] + counts[i + 1], n23 = counts[i + 2] + counts[i + 3];
      if (n01 + n23 <= MAX_PUT_BITS) [[likely]] {
        const std::uint64_t low = words[i] | words[i + 1] << counts[i];
        const std::uint64_t high = words[i + 2] | words[i + 3] << counts[i + 2];
        put_bits(bits, low | high << n01, n01 + n23);
      } else {
        put_two(i);
        put_two(i + 2);
      }
    }
    x += groups * WRITE_GROUP;
    if (plain) {
      run = DataWriter::code_pixels<ALPHA_BITS>(bits, t, r + x, WRITE_GROUP, run);
      x += WRITE_GROUP;
    }
  }
  run = DataWriter::code_pixels<ALPHA_BITS>(bits, t, r + x, width - x, run);
  d.out.bits = bits;
  return run;
}

VELVANE_TARGET_AVX2_BMI2 std::uint32_t write_row_avx2(DataWriter& d, const std::uint32_t* r, std::size_t width,
                                                      std::uint32_t run) {
  return d.alpha_bits ? code_row_avx2<true>(d, r, width, run) : code_row_avx2<false>(d, r, width, run);
}
#endif

std::uint32_t DataWriter::row(const std::uint32_t* r, std::size_t width, std::uint32_t run) {
  // Every pixel's codes, plus the copy a run that reaches MAX_COPY_LENGTH
  // hands on without a pixel of its own.
  bit_sink_reserve(out, MAX_PIXEL_BYTES * (width + 1));
  switch (path) {
#if defined(__x86_64__)
    case CpuLevel::Avx2: return write_row_avx2(*this, r, width, run);
#endif
    default: return write_row_plain(*this, r, width, run);
  }
}

// Walks the residual image in scan-line order and hands every row to `out` as
// run = out.row(residuals, width, run), which walks it with walk_row; the run
// still open at the end goes to out.copy. Both passes see the same sequence.
// `buffer` holds width + 1 residuals: the current row after the last residual
// of the row before.
// Each level takes its own residual loop.
template <class Out>
void scan_residuals(const RgbaRaster& canvas, std::uint32_t* buffer, CpuLevel path, Out& out) {
  auto residual_row = [path](const std::uint8_t* row, const std::uint8_t* predicted, std::size_t count,
                             std::uint32_t* residuals) {
    switch (path) {
      case CpuLevel::Scalar: return webp_residual_row_plain(row, predicted, count, residuals);
      case CpuLevel::Sse2: return webp_residual_row(row, predicted, count, residuals);
      case CpuLevel::Avx2:
#if defined(__x86_64__)
        return webp_residual_row_avx2(row, predicted, count, residuals);
#else
        return webp_residual_row(row, predicted, count, residuals);
#endif
    }
  };
  const std::size_t width = canvas.width;
  const std::size_t stride = 4 * width;
  const std::uint8_t* pixels = canvas.pixels.data();
  std::uint32_t* r = buffer + 1;
  static constexpr std::uint8_t OPAQUE_BLACK[4] = {0, 0, 0, 255};

  std::uint32_t run = 0;  // pixels of the current run, not yet handed on
  for (std::size_t y = 0; y < canvas.height; ++y) {
    const std::uint8_t* row = pixels + y * stride;
    if (y == 0) {
      webp_residual_row_plain(row, OPAQUE_BLACK, 1, r);
      residual_row(row + 4, row, width - 1, r + 1);
      r[-1] = ~r[0];  // the first pixel repeats nothing
    } else {
      r[-1] = r[width - 1];
      residual_row(row, row - stride, width, r);
    }
    run = out.row(r, width, run);
  }
  if (run != 0) out.copy(run);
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
void write_block_image(LsbBitSink& out, std::uint32_t width, std::uint32_t height) {
  const std::size_t blocks =
      static_cast<std::size_t>((width + (1u << PREDICTOR_BLOCK_BITS) - 1) >> PREDICTOR_BLOCK_BITS) *
      ((height + (1u << PREDICTOR_BLOCK_BITS) - 1) >> PREDICTOR_BLOCK_BITS);
  SymbolCounts counts;
  counts.green[(PREDICTOR_BLOCK_PIXEL >> 8) & 0xff] = static_cast<std::uint32_t>(blocks);
  counts.red[PREDICTOR_BLOCK_PIXEL & 0xff] = static_cast<std::uint32_t>(blocks);
  counts.blue[(PREDICTOR_BLOCK_PIXEL >> 16) & 0xff] = static_cast<std::uint32_t>(blocks);
  counts.alpha[PREDICTOR_BLOCK_PIXEL >> 24] = static_cast<std::uint32_t>(blocks);
  const ImageCodes codes{
      build_prefix_code(counts.green, GREEN_ALPHABET), build_prefix_code(counts.red, LITERAL_ALPHABET),
      build_prefix_code(counts.blue, LITERAL_ALPHABET), build_prefix_code(counts.alpha, LITERAL_ALPHABET),
      build_prefix_code(counts.distance, DISTANCE_ALPHABET)};
  LsbBitWriter& w = out.bits;
  put_bits(w, 0, 1);  // no colour cache
  write_prefix_code(w, codes.green);
  write_prefix_code(w, codes.red);
  write_prefix_code(w, codes.blue);
  write_prefix_code(w, codes.alpha);
  write_prefix_code(w, codes.distance);
  DataWriter data(out, codes);
  for (std::size_t i = 0; i < blocks; ++i) data.literal(PREDICTOR_BLOCK_PIXEL);
}

// Everything before the residual image.
void write_stream_head(LsbBitSink& out, std::uint32_t width, std::uint32_t height, const ImageCodes& codes) {
  bit_sink_reserve(out, HEAD_CAPACITY);
  put_bits(out.bits, 0x2f, 8);  // lossless signature
  put_bits(out.bits, width - 1, 14);
  put_bits(out.bits, height - 1, 14);
  put_bits(out.bits, 1, 1);  // alpha used
  put_bits(out.bits, 0, 3);  // version
  put_bits(out.bits, 1, 1);  // transform: subtract green
  put_bits(out.bits, 2, 2);
  put_bits(out.bits, 1, 1);  // transform: predictor
  put_bits(out.bits, 0, 2);
  put_bits(out.bits, PREDICTOR_BLOCK_BITS - 2, 3);
  write_block_image(out, width, height);
  LsbBitWriter& w = out.bits;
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

Result<void> check_webp_size(std::uint32_t width, std::uint32_t height) {
  if (width < 1 || width > WEBP_MAX_DIMENSION || height < 1 || height > WEBP_MAX_DIMENSION) {
    return Failure(WEBP_SIZE_TEXT);
  }
  return {};
}

Result<void> encode_webp_lossless_using(const RgbaRaster& canvas, ByteSink& sink, CpuLevel path) {
  if (Result<void> size = check_webp_size(canvas.width, canvas.height); !size.ok()) return size;
  const std::uint32_t width = canvas.width, height = canvas.height;

  // Pass 1: count the symbols, build the codes. The residuals of one row and
  // the output window below are the writer's only buffers that grow with the
  // width: at most 4 × 16385 and 65536 + 11 × 16385 bytes (under 320 KiB in
  // all) at the widest image the format can state.
  std::vector<std::uint32_t> residuals(std::size_t{width} + 1);
  if (!cpu_level_available(path, CpuExtra::Bmi2)) path = CpuLevel::Scalar;
  auto counter = std::make_unique<SymbolCounter>();
  scan_residuals(canvas, residuals.data(), path, *counter);
  const auto counts = std::make_unique<SymbolCounts>(counter->total());
  const ImageCodes codes{
      build_prefix_code(counts->green, GREEN_ALPHABET), build_prefix_code(counts->red, LITERAL_ALPHABET),
      build_prefix_code(counts->blue, LITERAL_ALPHABET), build_prefix_code(counts->alpha, LITERAL_ALPHABET),
      build_prefix_code(counts->distance, DISTANCE_ALPHABET)};

  // The stream's window holds a piece, one more row, or the stream head.
  // The head stays in it until the container is written in front of it.
  static_assert(HEAD_CAPACITY <= OUTPUT_CHUNK_BYTES);
  LsbBitSink out = make_bit_sink(sink, OUTPUT_CHUNK_BYTES + MAX_PIXEL_BYTES * (std::size_t{width} + 1));
  write_stream_head(out, width, height, codes);

  // The exact size is known before any data is written. A literal takes at
  // most 4 × 15 bits and a copy, which stands for at least one pixel, at most
  // 15 + 10, so even 16384 × 16384 pixels stay below the 4 GiB the 32-bit
  // sizes can state.
  const std::uint64_t total_bits = bit_sink_bits(out) + data_bits(*counts, codes);
  const std::size_t stream_bytes = static_cast<std::size_t>((total_bits + 7) / 8);
  const std::size_t padding = stream_bytes & 1;
  const std::size_t file_bytes = CONTAINER_HEADER_BYTES + stream_bytes + padding;

  std::uint8_t container[CONTAINER_HEADER_BYTES];
  std::memcpy(container, "RIFF", 4);
  store_le32(container + 4, static_cast<std::uint32_t>(file_bytes - 8));
  std::memcpy(container + 8, "WEBPVP8L", 8);
  store_le32(container + 16, static_cast<std::uint32_t>(stream_bytes));
  sink_write(sink, container, sizeof container);

  // Pass 2: the same walk, written with the codes.
  DataWriter data(out, codes);
  data.path = path;
  // The data writer codes every copy with the one distance symbol and no
  // bits for it, and the header's sizes were computed ahead from the counts:
  // a file that broke either would be corrupt, so both are checked and end
  // the write as a failure rather than as a message on standard error.
  if (entry_bits(codes.distance.entries[LEFT_DISTANCE_SYMBOL]) != 0) return Failure(WEBP_INTERNAL_ERROR_TEXT);
  scan_residuals(canvas, residuals.data(), path, data);
  bit_sink_reserve(out, 2);
  pad_to_byte(out.bits);
  if (padding != 0) put_bits(out.bits, 0, 8);
  bit_sink_finish(out);
  if (out.handed_on != stream_bytes + padding) return Failure(WEBP_INTERNAL_ERROR_TEXT);
  return {};
}

Result<void> encode_webp_lossless(const RgbaRaster& canvas, ByteSink& sink) {
  return encode_webp_lossless_using(canvas, sink, fastest_cpu_level(CpuExtra::Bmi2));
}
