#include "pipeline/decode/deflate_check.h"

#include <cstring>
#include <memory>

namespace {

constexpr int MAX_BITS = 15;
constexpr int TABLE_BITS = 10;

// Bits taken least significant first, as deflate packs them. Bytes past the
// end load as zeros; over() says whether any of their bits have been taken.
struct Bits {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t next = 0;  // next byte to load
  std::uint64_t buffer = 0;
  int count = 0;         // bits in buffer

  void fill() {
    while (count <= 56) {
      std::uint64_t byte = next < size ? data[next] : 0;
      ++next;
      buffer |= byte << count;
      count += 8;
    }
  }
  std::uint32_t peek(int n) {
    if (count < n) fill();
    return static_cast<std::uint32_t>(buffer & ((std::uint64_t{1} << n) - 1));
  }
  void drop(int n) {
    buffer >>= n;
    count -= n;
  }
  std::uint32_t take(int n) {
    std::uint32_t v = peek(n);
    drop(n);
    return v;
  }
  // Bytes used so far, a partly used byte counting as used.
  std::size_t bytes_used() const { return next - static_cast<std::size_t>(count / 8); }
  bool over() const { return bytes_used() > size; }
};

// A canonical Huffman code: a table for codes up to TABLE_BITS long (entry:
// symbol << 4 | length, 0 for a longer or unused code) and the counts and
// symbols for the rest.
struct Code {
  std::uint16_t table[1 << TABLE_BITS];
  std::uint16_t count[MAX_BITS + 1];
  std::uint16_t symbol[320];
};

enum class Kind { Lengths, Literals, Distances };

// Builds the code from `n` lengths. Refuses an over-subscribed set and an
// incomplete one, except (for distances) an empty code or a single code of
// one bit, which zlib takes and whose unused codes then fail when used.
bool build(Code& code, const std::uint8_t* lengths, int n, Kind kind) {
  std::memset(code.count, 0, sizeof code.count);
  for (int s = 0; s < n; ++s) ++code.count[lengths[s]];
  int max = MAX_BITS;
  while (max > 0 && code.count[max] == 0) --max;
  std::memset(code.table, 0, sizeof code.table);
  if (max == 0) return kind == Kind::Distances;
  int left = 1;
  for (int len = 1; len <= MAX_BITS; ++len) {
    left = (left << 1) - code.count[len];
    if (left < 0) return false;
  }
  if (left > 0 && !(kind == Kind::Distances && max == 1)) return false;
  std::uint16_t offsets[MAX_BITS + 2];
  offsets[1] = 0;
  for (int len = 1; len <= MAX_BITS; ++len) offsets[len + 1] = static_cast<std::uint16_t>(offsets[len] + code.count[len]);
  for (int s = 0; s < n; ++s)
    if (lengths[s] != 0) code.symbol[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);
  // The table: each code of up to TABLE_BITS bits, bit-reversed, at every
  // index that starts with it.
  std::uint32_t next_code = 0;
  int index = 0;
  for (int len = 1; len <= MAX_BITS; ++len) {
    for (int i = 0; i < code.count[len]; ++i, ++index, ++next_code) {
      if (len > TABLE_BITS) continue;
      std::uint32_t reversed = 0;
      for (int b = 0; b < len; ++b) reversed |= ((next_code >> b) & 1u) << (len - 1 - b);
      for (std::uint32_t at = reversed; at < (1u << TABLE_BITS); at += 1u << len)
        code.table[at] = static_cast<std::uint16_t>(code.symbol[index] << 4 | len);
    }
    next_code <<= 1;
  }
  return true;
}

// The next symbol, or -1 for a code the set leaves unused.
int decode(Code& code, Bits& bits) {
  std::uint32_t ahead = bits.peek(MAX_BITS);
  std::uint16_t entry = code.table[ahead & ((1u << TABLE_BITS) - 1)];
  if (entry != 0) {
    bits.drop(entry & 15);
    return entry >> 4;
  }
  int value = 0, first = 0, index = 0;
  for (int len = 1; len <= MAX_BITS; ++len) {
    value |= static_cast<int>((ahead >> (len - 1)) & 1u);
    int count = code.count[len];
    if (value - count < first) {
      bits.drop(len);
      return code.symbol[index + (value - first)];
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return -1;
}

constexpr std::uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t DISTANCE_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                             193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The symbols of one block up to its end, the bytes they stand for counted
// into `out`.
bool check_symbols(Bits& bits, Code& literals, Code& distances, std::size_t& out, std::size_t expected) {
  for (;;) {
    int symbol = decode(literals, bits);
    if (symbol < 0 || symbol > 285 || bits.over()) return false;
    if (symbol < 256) {
      if (++out > expected) return false;
      continue;
    }
    if (symbol == 256) return true;
    symbol -= 257;
    std::size_t length = LENGTH_BASE[symbol] + bits.take(LENGTH_EXTRA[symbol]);
    int d = decode(distances, bits);
    if (d < 0 || d > 29) return false;
    std::size_t distance = DISTANCE_BASE[d] + bits.take(DISTANCE_EXTRA[d]);
    if (bits.over() || distance > out) return false;
    out += length;
    if (out > expected) return false;
  }
}

}  // namespace

bool deflate_stream_checks(const std::uint8_t* data, std::size_t n, std::size_t expected) {
  Bits bits{data, n};
  auto codes = std::make_unique_for_overwrite<Code[]>(2);
  Code& literals = codes[0];
  Code& distances = codes[1];
  std::size_t out = 0;
  for (bool last = false; !last;) {
    last = bits.take(1) != 0;
    const std::uint32_t type = bits.take(2);
    if (type == 0) {
      // Stored: from the next byte, LEN and its complement, then LEN bytes.
      bits.drop(bits.count % 8);
      std::uint32_t len = bits.take(16), inverse = bits.take(16);
      if (bits.over() || (len ^ 0xFFFFu) != inverse) return false;
      // The bytes still in the buffer are the block's first ones.
      std::size_t at = bits.bytes_used();
      if (len > n - at || (out += len) > expected) return false;
      bits.next = at + len;
      bits.buffer = 0;
      bits.count = 0;
      continue;
    }
    std::uint8_t lengths[320];
    if (type == 1) {
      int s = 0;
      for (; s < 144; ++s) lengths[s] = 8;
      for (; s < 256; ++s) lengths[s] = 9;
      for (; s < 280; ++s) lengths[s] = 7;
      for (; s < 288; ++s) lengths[s] = 8;
      build(literals, lengths, 288, Kind::Literals);
      std::memset(lengths, 5, 32);
      build(distances, lengths, 32, Kind::Distances);
    } else if (type == 2) {
      const int nlen = static_cast<int>(bits.take(5)) + 257, ndist = static_cast<int>(bits.take(5)) + 1;
      const int ncode = static_cast<int>(bits.take(4)) + 4;
      if (nlen > 286 || ndist > 30) return false;
      static constexpr std::uint8_t ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
      std::uint8_t code_lengths[19] = {};
      for (int i = 0; i < ncode; ++i) code_lengths[ORDER[i]] = static_cast<std::uint8_t>(bits.take(3));
      Code& lengths_code = literals;  // built and used before the literal code
      if (!build(lengths_code, code_lengths, 19, Kind::Lengths)) return false;
      for (int i = 0; i < nlen + ndist;) {
        int symbol = decode(lengths_code, bits);
        if (symbol < 0 || bits.over()) return false;
        if (symbol < 16) {
          lengths[i++] = static_cast<std::uint8_t>(symbol);
          continue;
        }
        std::uint8_t repeated = 0;
        int times;
        if (symbol == 16) {
          if (i == 0) return false;
          repeated = lengths[i - 1];
          times = 3 + static_cast<int>(bits.take(2));
        } else if (symbol == 17) {
          times = 3 + static_cast<int>(bits.take(3));
        } else {
          times = 11 + static_cast<int>(bits.take(7));
        }
        if (i + times > nlen + ndist) return false;
        while (times-- > 0) lengths[i++] = repeated;
      }
      if (lengths[256] == 0) return false;
      if (!build(literals, lengths, nlen, Kind::Literals) || !build(distances, lengths + nlen, ndist, Kind::Distances))
        return false;
    } else {
      return false;
    }
    if (!check_symbols(bits, literals, distances, out, expected)) return false;
  }
  return !bits.over() && out == expected && bits.bytes_used() == n;
}
