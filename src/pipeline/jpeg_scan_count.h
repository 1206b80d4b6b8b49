#pragma once
// Counting a JPEG stream's scans without decoding them.
//
// From inside a scan's entropy-coded data the counter walks the stream as
// libjpeg's marker reader does: entropy-coded data and stray bytes until a
// marker (0xFF, any number of 0xFF fill bytes, then a code); 0xFF 0x00 is a
// stuffed data byte and RST0..RST7 (0xD0..0xD7) and TEM (0x01) stand alone
// inside or between scans; every other marker carries a segment whose first
// two bytes (big-endian) give its length including those two bytes. Each SOS
// (0xDA) segment starts a scan, whose entropy-coded data follows it. The walk
// ends at EOI (0xD9), at a structure libjpeg refuses (a second SOI, a length
// below 2), or when the count passes the limit.

#include <cstddef>
#include <cstdint>

struct ScanCounter {
  enum class State { Data, Marker, LengthHigh, LengthLow, Segment, Done };
  State state = State::Data;
  std::uint8_t marker = 0;
  std::uint8_t length_high = 0;
  std::uint32_t segment_left = 0;  // bytes of the current segment still to skip
  std::uint64_t scans = 0;         // SOS segments seen, with those counted before the walk began
};

// Walks `size` more bytes of the stream; returns false once the walk has
// ended (later bytes cannot change `scans`), true when it wants more.
bool count_scans(ScanCounter& counter, const std::uint8_t* data, std::size_t size, std::uint64_t limit);
