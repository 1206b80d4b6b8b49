// The output window of the PNG and WebP bit streams: whatever its size and
// drain unit, the bytes handed on are those of the whole stream written at
// once, in whole units but the last, and counted.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "output/byte_sink.h"
#include "output/lsb_bit_sink.h"

namespace {

struct Value {
  std::uint64_t bits;
  unsigned n;
};

std::vector<Value> random_values(std::size_t count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<Value> values;
  for (std::size_t i = 0; i < count; ++i) {
    auto n = static_cast<unsigned>(rng() % (MAX_PUT_BITS + 1));
    values.push_back({n == 0 ? 0 : rng() >> (64 - n), n});
  }
  return values;
}

// The stream as one window big enough for all of it.
std::vector<std::uint8_t> written_at_once(const std::vector<Value>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 8 + 16, 0);
  LsbBitWriter w{bytes.data()};
  for (const Value& v : values) put_bits(w, v.bits, v.n);
  pad_to_byte(w);
  bytes.resize(static_cast<std::size_t>(w.out - bytes.data()));
  return bytes;
}

// The lengths of the drain's calls, for the unit check.
std::vector<std::size_t> drained_sizes;
void recording_drain(ByteSink& sink, const std::uint8_t* data, std::size_t size) {
  drained_sizes.push_back(size);
  sink_write(sink, data, size);
}

TEST(LsbBitSink, HandsOnTheStreamInWholeUnits) {
  struct Case {
    std::size_t room, unit, values_per_reserve;
  };
  // Windows smaller than one reserve (it grows), about one unit, and many.
  const Case cases[] = {{1, 1, 4}, {16, 1, 3}, {100, 7, 5}, {64, 64, 8}, {1000, 256, 40}, {5000, 4096, 100}};
  const std::vector<Value> values = random_values(20000, 7);
  const std::vector<std::uint8_t> expected = written_at_once(values);
  for (const Case& c : cases) {
    SCOPED_TRACE("room " + std::to_string(c.room) + ", unit " + std::to_string(c.unit));
    ByteSink sink;
    drained_sizes.clear();
    LsbBitSink out = make_bit_sink(sink, c.room, recording_drain, c.unit);
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < values.size(); i += c.values_per_reserve) {
      bit_sink_reserve(out, c.values_per_reserve * 8);
      // As the coding loops do: the writer in a local for the stretch.
      LsbBitWriter w = out.bits;
      for (std::size_t k = i; k < values.size() && k < i + c.values_per_reserve; ++k) {
        put_bits(w, values[k].bits, values[k].n);
        bits += values[k].n;
      }
      out.bits = w;
      EXPECT_EQ(bit_sink_bits(out), bits);
    }
    bit_sink_finish(out);
    ASSERT_TRUE(sink_flush(sink));
    EXPECT_TRUE(sink.memory == expected);
    EXPECT_EQ(out.handed_on, expected.size());
    ASSERT_FALSE(drained_sizes.empty());
    for (std::size_t k = 0; k + 1 < drained_sizes.size(); ++k) {
      EXPECT_EQ(drained_sizes[k] % c.unit, 0u) << "drain " << k << " of " << drained_sizes[k] << " bytes";
    }
  }
}

// Nothing is handed on before a reserve runs short, so bytes written to the
// sink meanwhile come first (the WebP container before its stream head).
TEST(LsbBitSink, HoldsItsBytesUntilRoomRunsShort) {
  ByteSink sink;
  LsbBitSink out = make_bit_sink(sink, 64);
  bit_sink_reserve(out, 8);
  put_bits(out.bits, 0xabcd, 16);
  sink_byte(sink, 0x11);
  bit_sink_finish(out);
  ASSERT_TRUE(sink_flush(sink));
  EXPECT_EQ(sink.memory, (std::vector<std::uint8_t>{0x11, 0xcd, 0xab}));
}

}  // namespace
