// The deflate structure check that decides whether a PNG's image data may be
// inflated by libdeflate: it passes ordinary streams and refuses what zlib
// refuses but libdeflate would take.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <zlib.h>

#include "pipeline/decode/deflate_check.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bits least significant first, as deflate packs them.
struct BitWriter {
  Bytes bytes;
  int used = 8;
  void bits(std::uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
      if (used == 8) bytes.push_back(0), used = 0;
      bytes.back() = static_cast<std::uint8_t>(bytes.back() | ((value >> i) & 1u) << used++);
    }
  }
  // A Huffman code, its most significant bit first.
  void code(std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bits(value >> i, 1);
  }
};

// The fixed code of a literal/length symbol.
void fixed_symbol(BitWriter& w, int symbol) {
  if (symbol < 144) return w.code(static_cast<std::uint32_t>(0x30 + symbol), 8);
  if (symbol < 256) return w.code(static_cast<std::uint32_t>(0x190 + symbol - 144), 9);
  if (symbol < 280) return w.code(static_cast<std::uint32_t>(symbol - 256), 7);
  w.code(static_cast<std::uint32_t>(0xC0 + symbol - 280), 8);
}

Bytes raw_deflate(const Bytes& data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One fixed block: the literal 'A', a match of `length_symbol` (no extra
// bits for 257 to 264 and 285 to 287) at distance symbol `distance` (no
// extra bits for 0 to 3, and 13 for 30 and 31, left zero), then the end.
Bytes fixed_block(int length_symbol, int distance) {
  BitWriter w;
  w.bits(1, 1);  // the last block
  w.bits(1, 2);  // fixed codes
  fixed_symbol(w, 'A');
  fixed_symbol(w, length_symbol);
  w.code(static_cast<std::uint32_t>(distance), 5);
  if (distance >= 30) w.bits(0, 13);
  fixed_symbol(w, 256);
  return w.bytes;
}

// The start of a dynamic block whose header claims `lengths` length codes
// and `distances` distance codes.
Bytes dynamic_header(int lengths, int distances) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(2, 2);
  w.bits(static_cast<std::uint32_t>(lengths - 257), 5);
  w.bits(static_cast<std::uint32_t>(distances - 1), 5);
  w.bits(15, 4);
  for (int i = 0; i < 19; ++i) w.bits(4, 3);
  return w.bytes;
}

// Whether zlib inflates the stream to exactly `expected` bytes, using all of it.
bool zlib_takes(const Bytes& stream, std::size_t expected) {
  Bytes out(expected + 1);
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int code = inflate(&z, Z_FINISH);
  bool taken = code == Z_STREAM_END && z.total_out == expected && z.avail_in == 0;
  inflateEnd(&z);
  return taken;
}

}  // namespace

TEST(DeflateCheck, PassesWhatZlibWritesAtEveryLevel) {
  Bytes data;
  for (std::uint32_t i = 0; i < 200000; ++i)
    data.push_back(static_cast<std::uint8_t>(i % 251 < 120 ? 7 : (i * 2654435761u) >> 24));
  for (int level : {0, 1, 6, 9}) {
    Bytes stream = raw_deflate(data, level);
    EXPECT_TRUE(deflate_stream_checks(stream.data(), stream.size(), data.size())) << "level " << level;
    // The wrong length of output, a byte less or more of input.
    EXPECT_FALSE(deflate_stream_checks(stream.data(), stream.size(), data.size() - 1)) << level;
    EXPECT_FALSE(deflate_stream_checks(stream.data(), stream.size(), data.size() + 1)) << level;
    EXPECT_FALSE(deflate_stream_checks(stream.data(), stream.size() - 1, data.size())) << level;
    stream.push_back(0);
    EXPECT_FALSE(deflate_stream_checks(stream.data(), stream.size(), data.size())) << level;
  }
}

TEST(DeflateCheck, RefusesWhatOnlyLibdeflateWouldTake) {
  struct Case {
    const char* what;
    Bytes stream;
    std::size_t expected;
    bool passes;
  };
  const Case cases[] = {
      {"a match of length 3 at distance 1", fixed_block(257, 0), 4, true},
      {"a match of length 258 (symbol 285)", fixed_block(285, 0), 259, true},
      {"length symbol 286", fixed_block(286, 0), 259, false},
      {"length symbol 287", fixed_block(287, 0), 259, false},
      {"distance symbol 30", fixed_block(257, 30), 4, false},
      {"distance symbol 31", fixed_block(257, 31), 4, false},
      {"a distance before the start", fixed_block(257, 1), 4, false},
      {"287 length codes", dynamic_header(287, 1), 1, false},
      {"31 distance codes", dynamic_header(257, 31), 1, false},
      {"block type 3", Bytes{0x07, 0x00}, 0, false},
      {"a stored block", Bytes{0x01, 0x02, 0x00, 0xFD, 0xFF, 'a', 'b'}, 2, true},
      {"a stored block with a wrong complement", Bytes{0x01, 0x02, 0x00, 0xFD, 0xFE, 'a', 'b'}, 2, false},
      {"a stored block cut short", Bytes{0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b'}, 3, false},
      {"nothing", Bytes{}, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deflate_stream_checks(c.stream.data(), c.stream.size(), c.expected), c.passes) << c.what;
    // Every stream that passes is one zlib takes, and every one zlib refuses fails.
    EXPECT_EQ(zlib_takes(c.stream, c.expected), c.passes) << c.what;
  }
}
