/*
 * Steps a state machine over a stream delivered in pieces of any size. What the walk must remember
 * between calls, such as the first length byte or the bytes left in a segment, lives in the
 * counter, so a piece may end anywhere. Calls must pass consecutive bytes with the same counter.
 */
#include "pipeline/jpeg_scan_count.h"

#include <algorithm>
#include <cstring>

bool count_scans(ScanCounter& c, const std::uint8_t* data, std::size_t size, std::uint64_t limit) {
  using State = ScanCounter::State;
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + size;
  while (c.state != State::Done && p < end) {
    switch (c.state) {
      case State::Data: {
        const void* ff = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p));
        if (ff == nullptr) return true;
        p = static_cast<const std::uint8_t*>(ff) + 1;
        c.state = State::Marker;
        break;
      }
      case State::Marker: {
        std::uint8_t code = *p++;
        // The state stays Marker, so the next byte is tried as the code.
        if (code == 0xFF) break;  // a fill byte
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
          c.state = State::Data;
        } else if (code == 0xD8 || code == 0xD9) {
          c.state = State::Done;
        } else {
          c.marker = code;
          c.state = State::LengthHigh;
        }
        break;
      }
      case State::LengthHigh:
        c.length_high = *p++;
        c.state = State::LengthLow;
        break;
      case State::LengthLow: {
        std::uint32_t length = std::uint32_t{c.length_high} << 8 | *p++;
        if (length < 2) {
          c.state = State::Done;
          break;
        }
        // The count stops one above the limit: with a limit of 100, `scans` ends at 101.
        if (c.marker == 0xDA && ++c.scans > limit) {
          c.state = State::Done;
          break;
        }
        // Length bytes 00 0C give 12, leaving 10 to skip; a length of 2 has no payload.
        c.segment_left = length - 2;
        c.state = c.segment_left > 0 ? State::Segment : State::Data;
        break;
      }
      case State::Segment: {
        std::size_t skip = std::min<std::size_t>(c.segment_left, static_cast<std::size_t>(end - p));
        p += skip;
        c.segment_left -= static_cast<std::uint32_t>(skip);
        if (c.segment_left == 0) c.state = State::Data;
        break;
      }
      case State::Done: break;
    }
  }
  return c.state != State::Done;
}
