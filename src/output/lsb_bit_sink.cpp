/*
 * Bytes collect in the window and go to the sink in whole units when room runs short;
 * bit_sink_finish sends the remainder.
 */
#include "output/lsb_bit_sink.h"

#include <algorithm>
#include <cstring>

namespace {

void hand_on(LsbBitSink& out, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  if (out.drain != nullptr) {
    out.drain(*out.sink, data, size);
  } else {
    sink_write(*out.sink, data, size);
  }
  out.handed_on += size;
}

}  // namespace

LsbBitSink make_bit_sink(ByteSink& sink, std::size_t room, BitSinkDrain drain, std::size_t unit) {
  LsbBitSink out;
  out.window.assign(room + 8, 0);
  // Moving the struct keeps this pointer valid, but a copy would still point into the original's
  // window.
  out.bits.out = out.window.data();
  out.sink = &sink;
  out.drain = drain;
  out.unit = std::max<std::size_t>(unit, 1);
  return out;
}

void make_bit_sink_room(LsbBitSink& out, std::size_t bytes) {
  std::uint8_t* start = out.window.data();
  auto used = static_cast<std::size_t>(out.bits.out - start);
  // With 10 bytes used and a unit of 4, 8 go out and 2 stay.
  const std::size_t whole = used / out.unit * out.unit;
  if (whole > 0) {
    hand_on(out, start, whole);
    // The rest, with the byte the pending bits are stored in.
    std::memmove(start, start + whole, used - whole + 1);
    used -= whole;
  }
  if (out.window.size() < used + bytes + 8) {
    // The resize may move the storage, so start is read again.
    out.window.resize(std::max(used + bytes + 8, 2 * out.window.size()));
    start = out.window.data();
  }
  out.bits.out = start + used;
}

void bit_sink_finish(LsbBitSink& out) {
  // Room for the padding byte; this call may already drain whole units.
  bit_sink_reserve(out, 1);
  pad_to_byte(out.bits);
  hand_on(out, out.window.data(), static_cast<std::size_t>(out.bits.out - out.window.data()));
  out.bits.out = out.window.data();
}
