#include "output/png_deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "base/function_attributes.h"
#include "output/huffman_code.h"
#include "output/lsb_bit_writer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Deflate's length symbols 257..285: first length and extra bits.
constexpr std::uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The one distance the coder uses, 4, is deflate's distance symbol 3, which
// has no extra bits.
constexpr unsigned NEAR_DISTANCE = 4;
constexpr unsigned NEAR_SYMBOL = 3;
constexpr std::size_t MAX_MATCH = 258;
constexpr unsigned END_OF_BLOCK = 256;

// The order in which a dynamic block header lists code-length code lengths.
constexpr std::uint8_t CODE_LENGTH_ORDER[CODE_LENGTH_ALPHABET] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Literal/length codes are at most 14 bits so that four literals (56 bits)
// fit the bit buffer together after a flush has left at most 7 bits in it.
constexpr unsigned LITLEN_MAX_BITS = 14;
constexpr unsigned CODE_LENGTH_MAX_BITS = 7;

struct LengthCode {
  std::uint16_t symbol;  // 257..285
  std::uint16_t extra;   // value of the extra bits
};

constexpr std::array<LengthCode, MAX_MATCH + 1> make_length_codes() {
  std::array<LengthCode, MAX_MATCH + 1> table{};
  for (unsigned s = 0; s < 29; ++s) {
    unsigned last = s == 28 ? 258 : LENGTH_BASE[s] + (1u << LENGTH_EXTRA[s]) - 1;
    if (s == 27) last = 257;  // 258 has a symbol of its own
    for (unsigned len = LENGTH_BASE[s]; len <= last && len <= MAX_MATCH; ++len) {
      table[len] = {static_cast<std::uint16_t>(257 + s), static_cast<std::uint16_t>(len - LENGTH_BASE[s])};
    }
  }
  return table;
}
constexpr std::array<LengthCode, MAX_MATCH + 1> LENGTH_CODES = make_length_codes();

// The bit buffer goes out and the repeats are compared 8 bytes at a time, in
// memory order.
static_assert(std::endian::native == std::endian::little);

// p[0] | p[1] << 8.
inline std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Length of the repeat of `ref` at `p`, at most `max` bytes (reads up to 7
// bytes past p + max).
VELVANE_FORCE_INLINE std::size_t match_length(const std::uint8_t* p, const std::uint8_t* ref, std::size_t max) {
  std::size_t len = 0;
  while (len < max) {
    std::uint64_t diff = load64(p + len) ^ load64(ref + len);
    if (diff != 0) return std::min(max, len + static_cast<std::size_t>(__builtin_ctzll(diff) >> 3));
    len += 8;
  }
  return max;
}

// Bit k (k < 48) set where p[k] == ref[k].
VELVANE_FORCE_INLINE std::uint64_t equal_mask48(const std::uint8_t* p, const std::uint8_t* ref) {
#if defined(__SSE2__)
  auto mask16 = [&](int at) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + at));
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))));
  };
  return mask16(0) | (mask16(16) << 16) | (mask16(32) << 32);
#else
  std::uint64_t m = 0;
  for (int k = 0; k < 48; ++k) m |= static_cast<std::uint64_t>(p[k] == ref[k]) << k;
  return m;
#endif
}

// Bit k (k < 32) set where DEFLATE_MIN_MATCH bytes from k repeat: runs of
// set bits found by doubling their length.
VELVANE_FORCE_INLINE std::uint32_t match_starts(std::uint64_t equal) {
  static_assert(DEFLATE_MIN_MATCH == 16);
  // Rotations where shifts would do: bits 0..31 take bits up to 46 alone,
  // and a rotation is one instruction with BMI2 (rorx) where a shift of a
  // kept value is two.
  std::uint64_t runs = equal & std::rotr(equal, 1);
  runs &= std::rotr(runs, 2);
  runs &= std::rotr(runs, 4);
  runs &= std::rotr(runs, 8);
  return static_cast<std::uint32_t>(runs);
}

// Repeats this long always cost less as a match than as literals; shorter
// ones are weighed against the literals they would replace.
constexpr std::size_t SURE_MATCH = 32;

// Bits of the literals p[0, len) against those of a match of length len.
VELVANE_FORCE_INLINE bool match_pays_with(const DeflateCoder& c, const std::uint8_t* p, std::size_t len) {
  unsigned literal_bits = 0;
  for (std::size_t k = 0; k < len; ++k) literal_bits += c.literal_bits[p[k]];
  return c.length_bits[len] + c.near_bits < literal_bits;
}

// One pass over the stream row s[0, n) from position i on: literal runs and
// matches in stream order, to `tokens` (which counts them or codes them).
// Matches start at `match_from` or later.
// The scan's only state is the position it has reached (every byte before it
// is a literal or inside a match), so a row can be scanned in spans: a span
// takes the tokens that start before `stop` and returns the position it
// reached, where the next span goes on. A span that ends before the row
// reads up to DEFLATE_LOOKAHEAD bytes past `stop` and returns a position
// below stop + DEFLATE_LOOKAHEAD; the span with stop >= n ends the row.
// tokens.skip may step over search steps it can tell have no match start,
// as the search itself would.
template <class Tokens>
VELVANE_FORCE_INLINE std::size_t scan_span(Tokens& tokens, const std::uint8_t* s, std::size_t n, std::size_t i,
                                       std::size_t stop, std::size_t match_from) {
  std::size_t literal_from = i;
  i = std::max(i, match_from);
  while (i < stop && i + DEFLATE_MIN_MATCH <= n) {
    i = tokens.skip(s, n, i, stop);
    if (i >= stop || i + DEFLATE_MIN_MATCH > n) break;
    std::uint32_t starts = match_starts(equal_mask48(s + i, s + i - NEAR_DISTANCE));
    std::size_t room = n - DEFLATE_MIN_MATCH + 1 - i;
    if (room < 32) starts &= (1u << room) - 1;
    if (starts == 0) {
      i += 32;
      continue;
    }
    std::size_t j = i + static_cast<std::size_t>(__builtin_ctz(starts));
    std::size_t max = std::min(MAX_MATCH, n - j);
    std::size_t len = match_length(s + j, s + j - NEAR_DISTANCE, max);
    if (len < SURE_MATCH && !tokens.match_pays(s + j, len)) {
      i = j + len;  // stays literal, and so do the shorter repeats inside it
      continue;
    }
    tokens.literals(s + literal_from, s + j);
    tokens.match(len);
    i = j + len;
    literal_from = i;
  }
  if (stop >= n) i = n;
  tokens.literals(s + literal_from, s + i);
  return i;
}

#if defined(__x86_64__)
// Bit k (k < 32) set where p[k] == p[k - 4].
VELVANE_TARGET_AVX2_BMI2 VELVANE_FORCE_INLINE std::uint64_t equal32(const std::uint8_t* p) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - NEAR_DISTANCE));
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b))));
}

// Steps over the search steps of scan_span that have no match start, as far
// as stop, for processors with AVX2 and BMI2: the same equal-byte masks and
// runs of them as the search, 32 bytes compared per step (each step's last
// 16 bytes are the next step's first; the step reads 16 bytes further than
// the search, within what a span may read). Returns the first step with a
// start.
VELVANE_TARGET_AVX2_BMI2 std::size_t skip_unrepeated_avx2(const std::uint8_t* s, std::size_t n, std::size_t i,
                                                          std::size_t stop) {
  if (!(i < stop && i + DEFLATE_MIN_MATCH <= n)) return i;
  std::uint64_t here = equal32(s + i);
  for (; i < stop && i + DEFLATE_MIN_MATCH <= n; i += 32) {
    std::uint64_t next = equal32(s + i + 32);
    if (match_starts(here | (next << 32)) != 0) return i;
    here = next;
  }
  return i;
}
#endif

// A span reads 48 bytes from a position before stop (a search step) and a
// match from a start found in them: up to 31 + MAX_MATCH bytes, plus 7 of the
// last 8-byte comparison.
static_assert(DEFLATE_LOOKAHEAD >= 32 + MAX_MATCH + 8 && DEFLATE_LOOKAHEAD >= 48);

// Literals are counted into eight tables in turn, so that a byte value that
// recurs every pixel (an unchanging alpha) does not wait on its own count.
struct CountTokens {
  DeflateTokenCounts& counts;
  const DeflateCoder& coder;  // weighs matches with the codes of the block before
  std::uint32_t literal[8][256] = {};
  void literals(const std::uint8_t* p, const std::uint8_t* end) {
    // Written out: left to the compiler the loop stays rolled, at several
    // instructions a byte.
    for (; end - p >= 8; p += 8) {
      literal[0][p[0]]++;
      literal[1][p[1]]++;
      literal[2][p[2]]++;
      literal[3][p[3]]++;
      literal[4][p[4]]++;
      literal[5][p[5]]++;
      literal[6][p[6]]++;
      literal[7][p[7]]++;
    }
    for (; p < end; ++p) literal[0][*p]++;
  }
  std::size_t skip(const std::uint8_t* s, std::size_t n, std::size_t i, std::size_t stop) const {
    switch (coder.level) {
#if defined(__x86_64__)
      case CpuLevel::Avx2: return skip_unrepeated_avx2(s, n, i, stop);
#endif
      default: return i;
    }
  }
  bool match_pays(const std::uint8_t* p, std::size_t len) const {
    // Before the first block there are no codes to weigh with.
    return !coder.has_codes || match_pays_with(coder, p, len);
  }
  void add_literals() {
    for (unsigned b = 0; b < 256; ++b) {
      std::uint32_t sum = 0;
      for (int k = 0; k < 8; ++k) sum += literal[k][b];
      counts.litlen[b] += sum;
    }
  }
  void match(std::size_t len) {
    counts.litlen[LENGTH_CODES[len].symbol]++;
    counts.dist[NEAR_SYMBOL]++;
  }
};

// Eight literals to one flush where their codes fit (at most 56 bits), else
// as two fours: the same bits either way.
VELVANE_FORCE_INLINE void put_eight_literals(const std::uint32_t* pair_code, const std::uint8_t* pair_bits,
                                             const std::uint8_t* p, LsbBitWriter& w) {
  unsigned i0 = load16(p), i1 = load16(p + 2), i2 = load16(p + 4), i3 = load16(p + 6);
  unsigned b0 = pair_bits[i0], b2 = pair_bits[i2];
  std::uint64_t first = pair_code[i0] | (std::uint64_t{pair_code[i1]} << b0);
  std::uint64_t second = pair_code[i2] | (std::uint64_t{pair_code[i3]} << b2);
  unsigned first_bits = b0 + pair_bits[i1], second_bits = b2 + pair_bits[i3];
  if (first_bits + second_bits <= MAX_PUT_BITS) {
    put_bits(w, first | (second << first_bits), first_bits + second_bits);
  } else {
    put_bits(w, first, first_bits);
    put_bits(w, second, second_bits);
  }
}

#if defined(__x86_64__)
// Appends the codes in bits 0..55 of v, v >> 56 bits of them.
VELVANE_TARGET_AVX2_BMI2 VELVANE_FORCE_INLINE void put_packed(LsbBitWriter& w, std::uint64_t v) {
  put_bits(w, _bzhi_u64(v, 56), static_cast<unsigned>(v >> 56));
}

// Literals 32 at a time, for processors with AVX2: where all 32 are small
// (-8..7, nearly every stretch of a filtered photograph) with codes of at
// most 8 bits, their codes are looked up by byte shuffles and joined in
// vectors, two codes into 16 bits (the second shifted by a multiply), two of
// those into 32 and two of those into 64 bits, each element's shift its own;
// then each eight go out at one flush where they fit (at most 56 bits).
// Other stretches of 32 go eight at a time from the pair tables. The bits
// are those of one literal after the other either way.
VELVANE_TARGET_AVX2_BMI2 const std::uint8_t* put_literal_run_avx2(const DeflateCoder& c, const std::uint8_t* p,
                                                                  const std::uint8_t* end, LsbBitWriter& writer) {
  const std::uint32_t* pair_code = c.pair_code.data();
  const std::uint8_t* pair_bits = c.pair_bits.data();
  const __m256i code_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.small_code)));
  const __m256i bits_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.small_bits)));
  // 2^(bits - 1) by bits 1..8, for the multiply that shifts by bits.
  const __m256i half_power = _mm256_setr_epi8(0, 1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8,
                                              16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0);
  const __m256i low8 = _mm256_set1_epi16(0xff), low16 = _mm256_set1_epi32(0xffff);
  const __m256i low32 = _mm256_set1_epi64x(0xffffffff);
  LsbBitWriter w = writer;
  for (; end - p >= 32; p += 32) {
    __m256i index = _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_set1_epi8(8));
    __m256i code = _mm256_shuffle_epi8(code_table, index);
    __m256i bits = _mm256_shuffle_epi8(bits_table, index);
    // Pairs in 16 bits: c0 | c1 << b0, as (2 c1) * 2^(b0 - 1).
    __m256i second = _mm256_srli_epi16(code, 8);
    __m256i shift = _mm256_and_si256(_mm256_shuffle_epi8(half_power, bits), low8);
    __m256i pair = _mm256_or_si256(_mm256_and_si256(code, low8),
                                   _mm256_mullo_epi16(_mm256_add_epi16(second, second), shift));
    __m256i pair_len = _mm256_add_epi16(_mm256_and_si256(bits, low8), _mm256_srli_epi16(bits, 8));
    // Fours in 32 bits, eights in 64.
    __m256i four_first_len = _mm256_and_si256(pair_len, low16);
    __m256i four = _mm256_or_si256(_mm256_and_si256(pair, low16),
                                   _mm256_sllv_epi32(_mm256_srli_epi32(pair, 16), four_first_len));
    __m256i four_len = _mm256_add_epi32(four_first_len, _mm256_srli_epi32(pair_len, 16));
    __m256i eight_first_len = _mm256_and_si256(four_len, low32);
    __m256i eight = _mm256_or_si256(_mm256_and_si256(four, low32),
                                    _mm256_sllv_epi64(_mm256_srli_epi64(four, 32), eight_first_len));
    __m256i eight_len = _mm256_add_epi64(eight_first_len, _mm256_srli_epi64(four_len, 32));
    __m256i too_long = _mm256_cmpgt_epi64(eight_len, _mm256_set1_epi64x(MAX_PUT_BITS));
    __m256i not_small = _mm256_and_si256(index, _mm256_set1_epi8(static_cast<char>(0xf0)));
    if (_mm256_testz_si256(_mm256_or_si256(too_long, not_small), _mm256_set1_epi8(-1))) {
      // Each eight with its length in the top 8 bits, taken out of the
      // vector by moves (a store and loads back would wait on each other).
      __m256i packed = _mm256_or_si256(eight, _mm256_slli_epi64(eight_len, 56));
      __m128i low = _mm256_castsi256_si128(packed), high = _mm256_extracti128_si256(packed, 1);
      put_packed(w, static_cast<std::uint64_t>(_mm_cvtsi128_si64(low)));
      put_packed(w, static_cast<std::uint64_t>(_mm_extract_epi64(low, 1)));
      put_packed(w, static_cast<std::uint64_t>(_mm_cvtsi128_si64(high)));
      put_packed(w, static_cast<std::uint64_t>(_mm_extract_epi64(high, 1)));
    } else {
      for (int k = 0; k < 32; k += 8) put_eight_literals(pair_code, pair_bits, p + k, w);
    }
  }
  writer = w;
  return p;
}
#endif

// Writes codes through the bit writer, several codes to one flush. The loops
// work on local copies of the writer, which stores of output bytes could
// otherwise alias. With AVX2 the search steps over stretches without
// repeats with 8-byte compares.
template <bool AVX2>
struct EmitTokens {
  const DeflateCoder& coder;
  LsbBitWriter writer;

  VELVANE_FORCE_INLINE void literals(const std::uint8_t* p, const std::uint8_t* end) {
    const std::uint32_t* code = coder.literal_code;
    const std::uint32_t* nbits = coder.literal_bits;
    const std::uint32_t* pair_code = coder.pair_code.data();
    const std::uint8_t* pair_bits = coder.pair_bits.data();
    LsbBitWriter w = writer;
#if defined(__x86_64__)
    if constexpr (AVX2) {
      if (end - p >= 32) p = put_literal_run_avx2(coder, p, end, w);
    }
#endif
    for (; end - p >= 8; p += 8) put_eight_literals(pair_code, pair_bits, p, w);
    // Four literals (at most 56 bits) to one flush, two by two.
    for (; end - p >= 4; p += 4) {
      unsigned i0 = load16(p), i1 = load16(p + 2);
      unsigned b0 = pair_bits[i0];
      put_bits(w, pair_code[i0] | (std::uint64_t{pair_code[i1]} << b0), b0 + pair_bits[i1]);
    }
    for (; p < end; ++p) {
      put_bits(w, code[*p], nbits[*p]);
    }
    writer = w;
  }
  VELVANE_FORCE_INLINE void match(std::size_t len) {
    LsbBitWriter w = writer;
    w.pending |= std::uint64_t{coder.length_code[len]} << w.count;
    w.count += coder.length_bits[len];
    w.pending |= std::uint64_t{coder.near_code} << w.count;
    w.count += coder.near_bits;
    flush_bits(w);
    writer = w;
  }
  VELVANE_FORCE_INLINE bool match_pays(const std::uint8_t* p, std::size_t len) const {
    return match_pays_with(coder, p, len);
  }
  VELVANE_FORCE_INLINE std::size_t skip(const std::uint8_t* s, std::size_t n, std::size_t i, std::size_t stop) const {
#if defined(__x86_64__)
    if constexpr (AVX2) return skip_unrepeated_avx2(s, n, i, stop);
#endif
    return i;
  }
};

// Codes one span of a row (scan_span); returns the writer after it, the
// position reached in `at`. Built twice: for any x86-64, and for processors
// with AVX2 and BMI2, whose shifts by a register are one instruction instead
// of three.
template <bool AVX2>
VELVANE_FORCE_INLINE LsbBitWriter emit_span(const DeflateCoder& c, LsbBitWriter w, const std::uint8_t* s,
                                            std::size_t n, std::size_t& at, std::size_t stop,
                                            std::size_t match_from) {
  EmitTokens<AVX2> tokens{c, w};
  at = scan_span(tokens, s, n, at, stop, match_from);
  return tokens.writer;
}

LsbBitWriter emit_span_plain(const DeflateCoder& c, LsbBitWriter w, const std::uint8_t* s, std::size_t n,
                             std::size_t& at, std::size_t stop, std::size_t match_from) {
  return emit_span<false>(c, w, s, n, at, stop, match_from);
}

#if defined(__x86_64__)
VELVANE_TARGET_BMI2 LsbBitWriter emit_span_bmi2(const DeflateCoder& c, LsbBitWriter w, const std::uint8_t* s,
                                                std::size_t n, std::size_t& at, std::size_t stop,
                                                std::size_t match_from) {
  return emit_span<true>(c, w, s, n, at, stop, match_from);
}
#endif

// Codes s[at, stop) of a row of n bytes into the coder's output, which
// has room for it; returns the position reached.
std::size_t code_span(DeflateCoder& c, const std::uint8_t* s, std::size_t n, std::size_t at, std::size_t stop,
                      std::size_t match_from) {
  LsbBitWriter w = c.out.bits;
  switch (c.level) {
#if defined(__x86_64__)
    case CpuLevel::Avx2: w = emit_span_bmi2(c, w, s, n, at, stop, match_from); break;
#endif
    default: w = emit_span_plain(c, w, s, n, at, stop, match_from); break;
  }
  c.out.bits = w;
  return at;
}

// Gives at least two symbols a nonzero frequency, so every code is complete.
void keep_two_symbols(std::uint32_t* freq, std::size_t count) {
  std::size_t used = 0;
  for (std::size_t s = 0; s < count; ++s) used += freq[s] != 0;
  for (std::size_t s = 0; s < count && used < 2; ++s) {
    if (freq[s] == 0) {
      freq[s] = 1;
      ++used;
    }
  }
}

// The literal pair table from the literal codes. Built twice, the same
// integers either way: for any x86-64, and with AVX2, whose shifts of each
// element by its own count make the loop a vector loop.
VELVANE_FORCE_INLINE void fill_literal_pairs(DeflateCoder& c) {
  // Local copies: the table's stores could otherwise alias the codes.
  std::uint32_t code[256], shift[256];
  std::uint8_t bits[256];
  for (unsigned b = 0; b < 256; ++b) {
    code[b] = c.literal_code[b];
    shift[b] = c.literal_bits[b];
    bits[b] = static_cast<std::uint8_t>(c.literal_bits[b]);
  }
  for (unsigned second = 0; second < 256; ++second) {
    std::uint32_t* pair_code = c.pair_code.data() + second * 256;
    std::uint8_t* pair_bits = c.pair_bits.data() + second * 256;
    std::uint32_t second_code = code[second];
    std::uint8_t second_bits = bits[second];
    for (unsigned first = 0; first < 256; ++first) pair_code[first] = code[first] | (second_code << shift[first]);
    for (unsigned first = 0; first < 256; ++first) {
      pair_bits[first] = static_cast<std::uint8_t>(bits[first] + second_bits);
    }
  }
}

void fill_literal_pairs_plain(DeflateCoder& c) { fill_literal_pairs(c); }

#if defined(__x86_64__)
VELVANE_TARGET_AVX2 void fill_literal_pairs_avx2(DeflateCoder& c) { fill_literal_pairs(c); }
#endif

// Sets the coder's tables from the block's code lengths.
// `litlen_count` is 288 for the fixed code, whose lengths include the two
// unused symbols 286 and 287.
void set_tables(DeflateCoder& c, const std::uint8_t* litlen_bits, std::size_t litlen_count, const std::uint8_t* dist_bits) {
  c.has_codes = true;
  std::uint16_t litlen_code[288], dist_code[30];
  canonical_codes(litlen_bits, litlen_count, litlen_code);
  canonical_codes(dist_bits, 30, dist_code);
  for (unsigned b = 0; b < 256; ++b) {
    c.literal_code[b] = litlen_code[b];
    c.literal_bits[b] = litlen_bits[b];
  }
  for (std::size_t len = 3; len <= MAX_MATCH; ++len) {
    LengthCode lc = LENGTH_CODES[len];
    unsigned nbits = litlen_bits[lc.symbol];
    c.length_code[len] = litlen_code[lc.symbol] | (std::uint32_t{lc.extra} << nbits);
    c.length_bits[len] = nbits + LENGTH_EXTRA[lc.symbol - 257];
  }
  c.pair_code.resize(std::size_t{256} * 256);
  c.pair_bits.resize(std::size_t{256} * 256);
  switch (c.level) {
#if defined(__x86_64__)
    case CpuLevel::Avx2: fill_literal_pairs_avx2(c); break;
#endif
    default: fill_literal_pairs_plain(c); break;
  }
  for (unsigned k = 0; k < 16; ++k) {
    unsigned b = (k + 256 - 8) & 0xff;
    bool fits = c.literal_bits[b] <= 8;
    c.small_code[k] = fits ? static_cast<std::uint8_t>(c.literal_code[b]) : 0;
    c.small_bits[k] = fits ? static_cast<std::uint8_t>(c.literal_bits[b]) : 64;
  }
  c.end_code = litlen_code[END_OF_BLOCK];
  c.end_bits = litlen_bits[END_OF_BLOCK];
  c.near_code = dist_code[NEAR_SYMBOL];
  c.near_bits = dist_bits[NEAR_SYMBOL];
}

}  // namespace

DeflateCoder make_deflate_coder(std::size_t stream_row, CpuLevel path, LsbBitSink out) {
  DeflateCoder c;
  // The Sse2 level has no loops of its own here.
  c.level = path == CpuLevel::Avx2 ? CpuLevel::Avx2 : CpuLevel::Scalar;
  c.stream_row = stream_row;
  c.out = std::move(out);
  // CMF 0x78: deflate with a 32 KiB window; FLG 0x01: fastest level, and
  // (CMF * 256 + FLG) divisible by 31.
  bit_sink_reserve(c.out, 2);
  put_bits(c.out.bits, 0x78, 8);
  put_bits(c.out.bits, 0x01, 8);
  return c;
}

void count_row_tokens(DeflateTokenCounts& counts, const DeflateCoder& coder, const std::uint8_t* row) {
  CountTokens tokens{counts, coder};
  scan_span(tokens, row, coder.stream_row, 0, coder.stream_row, NEAR_DISTANCE);
  tokens.add_literals();
}

void deflate_begin_block(DeflateCoder& c, const DeflateTokenCounts& counts, double scale, bool last_block) {
  // Every literal and length can occur in rows the sample missed, so each
  // gets a code; so do the two distances the coder uses.
  std::uint32_t litlen[286], dist[30];
  for (unsigned s = 0; s < 286; ++s) litlen[s] = std::max<std::uint32_t>(counts.litlen[s], 1);
  for (unsigned s = 0; s < 30; ++s) dist[s] = counts.dist[s];
  dist[NEAR_SYMBOL] = std::max<std::uint32_t>(dist[NEAR_SYMBOL], 1);
  keep_two_symbols(dist, 30);

  std::uint8_t litlen_bits[286], dist_bits[30];
  huffman_lengths(litlen, 286, LITLEN_MAX_BITS, LengthLimiter::TreeThenTrim, litlen_bits);
  huffman_lengths(dist, 30, HUFFMAN_MAX_BITS, LengthLimiter::TreeThenTrim, dist_bits);

  // The dynamic header: the code lengths run-length coded with a code of
  // their own.
  std::size_t num_dist = 30;
  while (num_dist > 1 && dist_bits[num_dist - 1] == 0) --num_dist;
  std::uint8_t all_bits[286 + 30];
  std::memcpy(all_bits, litlen_bits, 286);
  std::memcpy(all_bits + 286, dist_bits, num_dist);
  std::vector<LengthToken> tokens = run_length_code(all_bits, 286 + num_dist);
  std::uint32_t cl_freq[CODE_LENGTH_ALPHABET] = {};
  for (const LengthToken& t : tokens) cl_freq[t.symbol]++;
  keep_two_symbols(cl_freq, CODE_LENGTH_ALPHABET);
  std::uint8_t cl_bits[CODE_LENGTH_ALPHABET];
  std::uint16_t cl_code[CODE_LENGTH_ALPHABET];
  huffman_lengths(cl_freq, CODE_LENGTH_ALPHABET, CODE_LENGTH_MAX_BITS, LengthLimiter::TreeThenTrim, cl_bits);
  canonical_codes(cl_bits, CODE_LENGTH_ALPHABET, cl_code);
  std::size_t num_cl = CODE_LENGTH_ALPHABET;
  while (num_cl > 4 && cl_bits[CODE_LENGTH_ORDER[num_cl - 1]] == 0) --num_cl;

  // Estimated block sizes in bits (extra bits are the same either way).
  double header_bits = 3 + 5 + 5 + 4 + 3.0 * static_cast<double>(num_cl);
  for (const LengthToken& t : tokens) header_bits += cl_bits[t.symbol] + length_token_extra_bits(t.symbol);
  std::uint8_t fixed_litlen[288], fixed_dist[30];
  for (unsigned s = 0; s < 288; ++s) fixed_litlen[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  std::fill(fixed_dist, fixed_dist + 30, std::uint8_t{5});
  double dynamic_bits = 0, fixed_bits = 0;
  for (unsigned s = 0; s < 286; ++s) {
    dynamic_bits += static_cast<double>(counts.litlen[s]) * litlen_bits[s];
    fixed_bits += static_cast<double>(counts.litlen[s]) * fixed_litlen[s];
  }
  for (unsigned s = 0; s < 30; ++s) {
    dynamic_bits += static_cast<double>(counts.dist[s]) * dist_bits[s];
    fixed_bits += static_cast<double>(counts.dist[s]) * fixed_dist[s];
  }
  bool fixed = fixed_bits * scale <= dynamic_bits * scale + header_bits;

  // At most 3 + 5 + 5 + 4 + 19 * 3 bits, then 316 code lengths of at most
  // 7 + 7 bits.
  bit_sink_reserve(c.out, 600);
  LsbBitWriter& w = c.out.bits;
  put_bits(w, last_block ? 1 : 0, 1);
  if (fixed) {
    put_bits(w, 1, 2);
    set_tables(c, fixed_litlen, 288, fixed_dist);
    return;
  }
  put_bits(w, 2, 2);
  put_bits(w, 286 - 257, 5);
  put_bits(w, static_cast<std::uint32_t>(num_dist - 1), 5);
  put_bits(w, static_cast<std::uint32_t>(num_cl - 4), 4);
  for (std::size_t k = 0; k < num_cl; ++k) put_bits(w, cl_bits[CODE_LENGTH_ORDER[k]], 3);
  for (const LengthToken& t : tokens) {
    put_bits(w, cl_code[t.symbol], cl_bits[t.symbol]);
    if (unsigned extra = length_token_extra_bits(t.symbol)) put_bits(w, t.extra, extra);
  }
  set_tables(c, litlen_bits, 286, dist_bits);
}

void deflate_put_row(DeflateCoder& c, std::uint8_t* row, const std::uint8_t* previous) {
  std::size_t n = c.stream_row;
  if (previous) std::memcpy(row - NEAR_DISTANCE, previous + n - NEAR_DISTANCE, NEAR_DISTANCE);
  c.adler = libdeflate_adler32(c.adler, row, n);
  // At most 14 bits a byte: literals take at most 14, matches less.
  bit_sink_reserve(c.out, n * 2 + 16);
  code_span(c, row, n, 0, n, previous ? 0 : NEAR_DISTANCE);
}

PieceWindow make_piece_window(std::size_t piece_bytes) {
  PieceWindow w;
  // Pieces shorter than a match's start would not move the scan on.
  w.capacity = std::max<std::size_t>(piece_bytes, 64) + DEFLATE_LOOKAHEAD;
  w.bytes.assign(DEFLATE_ROW_FRONT + w.capacity + DEFLATE_ROW_BACK, 0);
  return w;
}

void piece_window_begin(PieceWindow& w, std::size_t row_size, bool first_row) {
  // The last bytes of the row before go in front of the first (the bytes in
  // front of the window's start are always those before it in the row).
  if (!first_row) {
    std::memmove(w.bytes.data() + DEFLATE_ROW_FRONT - NEAR_DISTANCE,
                 w.bytes.data() + DEFLATE_ROW_FRONT + w.filled - NEAR_DISTANCE, NEAR_DISTANCE);
  }
  w.row_size = row_size;
  w.base = 0;
  w.filled = 0;
  w.next = 0;
  w.match_from = first_row ? NEAR_DISTANCE : 0;
}

std::uint8_t* piece_window_space(PieceWindow& w) { return w.bytes.data() + DEFLATE_ROW_FRONT + w.filled; }

std::size_t piece_window_room(const PieceWindow& w) {
  return std::min(w.capacity - w.filled, w.row_size - w.base - w.filled);
}

namespace {

// After `count` more bytes: scans the window as far as its bytes decide, by
// `scan` (bytes, length from the window's start, position, stop) -> position,
// then keeps the undecided bytes, and the NEAR_DISTANCE before them,
// for the next piece.
template <class Scan>
void window_advance(PieceWindow& w, std::size_t count, Scan scan) {
  w.filled += count;
  std::uint8_t* s = w.bytes.data() + DEFLATE_ROW_FRONT;
  std::size_t n = w.row_size - w.base;  // the row's end, from the window's start
  if (w.filled == n) {
    w.next = scan(s, n, w.next, n, w.match_from);
    return;
  }
  if (w.filled < DEFLATE_LOOKAHEAD || w.next >= w.filled - DEFLATE_LOOKAHEAD) return;
  std::size_t at = scan(s, n, w.next, w.filled - DEFLATE_LOOKAHEAD, w.match_from);
  std::memmove(s - NEAR_DISTANCE, s + at - NEAR_DISTANCE, w.filled - at + NEAR_DISTANCE);
  w.base += at;
  w.filled -= at;
  w.next = 0;
  w.match_from = 0;
}

}  // namespace

void deflate_put_piece(DeflateCoder& c, PieceWindow& w, std::size_t count) {
  c.adler = libdeflate_adler32(c.adler, piece_window_space(w), count);
  window_advance(w, count, [&](const std::uint8_t* s, std::size_t n, std::size_t at, std::size_t stop,
                                std::size_t match_from) {
    bit_sink_reserve(c.out, (std::min(n, stop + DEFLATE_LOOKAHEAD) - at) * 2 + 16);
    return code_span(c, s, n, at, stop, match_from);
  });
}

void count_piece_tokens(DeflateTokenCounts& counts, const DeflateCoder& coder, PieceWindow& w, std::size_t count) {
  window_advance(w, count, [&](const std::uint8_t* s, std::size_t n, std::size_t at, std::size_t stop,
                                std::size_t match_from) {
    CountTokens tokens{counts, coder};
    at = scan_span(tokens, s, n, at, stop, match_from);
    tokens.add_literals();
    return at;
  });
}

void deflate_end_block(DeflateCoder& c) {
  bit_sink_reserve(c.out, 16);
  put_bits(c.out.bits, c.end_code, c.end_bits);
}

void deflate_finish(DeflateCoder& c) {
  bit_sink_reserve(c.out, 16);
  pad_to_byte(c.out.bits);
  for (int shift = 24; shift >= 0; shift -= 8) put_bits(c.out.bits, (c.adler >> shift) & 0xff, 8);
  bit_sink_finish(c.out);
}
