#pragma once
// The output window of a least-significant-bit-first stream (lsb_bit_writer.h),
// for the PNG and the WebP writer: the bytes written and not yet handed on,
// the room the writer's 8-byte stores need behind them, and the drain that
// hands them on to a ByteSink.
//
// The writer's state lives here between the coding steps. A coding loop
// takes it into a local for the length of the loop (stores of output bytes
// could otherwise alias it) and puts it back at the end:
//   bit_sink_reserve(out, most_bytes);
//   LsbBitWriter w = out.bits;  ... put_bits(w, ...) ...;  out.bits = w;
// Between a reserve and the next, at most the bytes reserved may be written.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "output/byte_sink.h"
#include "output/lsb_bit_writer.h"

// Hands `size` complete bytes of the stream on to the sink, in stream order;
// the bytes come in whole units but the last.
using BitSinkDrain = void (*)(ByteSink& sink, const std::uint8_t* data, std::size_t size);

struct LsbBitSink {
  LsbBitWriter bits;                 // bits.out points into `window`
  std::vector<std::uint8_t> window;  // bytes not yet handed on, then room
  ByteSink* sink = nullptr;
  BitSinkDrain drain = nullptr;
  std::size_t unit = 1;              // bytes are handed on in multiples of this, the last ones aside
  std::uint64_t handed_on = 0;       // bytes handed on so far
};

// A window of `room` bytes (plus the writer's slack) in front of `sink`;
// `drain` hands the bytes on `unit` at a time (null: sink_write, any unit).
// Nothing is handed on before the first bit_sink_reserve that is short of
// room, so the first `room` bytes may still be preceded by others written to
// the sink directly.
LsbBitSink make_bit_sink(ByteSink& sink, std::size_t room, BitSinkDrain drain = nullptr, std::size_t unit = 1);

// Makes room for `bytes` more bytes: where the window is short, hands on its
// whole units, and grows it if that is not enough.
void make_bit_sink_room(LsbBitSink& out, std::size_t bytes);

inline void bit_sink_reserve(LsbBitSink& out, std::size_t bytes) {
  const std::size_t room = static_cast<std::size_t>(out.window.data() + out.window.size() - out.bits.out);
  if (room < bytes + 8) make_bit_sink_room(out, bytes);
}

// Bits of the stream so far, those handed on included.
inline std::uint64_t bit_sink_bits(const LsbBitSink& out) {
  return out.handed_on * 8 + bits_written(out.bits, out.window.data());
}

// Ends the stream: fills its last byte with zero bits and hands on every byte.
void bit_sink_finish(LsbBitSink& out);
