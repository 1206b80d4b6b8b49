#include "pipeline/decode/jpeg_scan_count.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// What a marker code means to libjpeg once its frame reading has begun.
enum class Kind {
  Standalone,  // no segment: RSTn, TEM (and reserved codes inside scans with restarts)
  Skipped,     // COM, APPn, DNL: a segment passed over, of any length
  Table,       // DHT, DQT, DAC: a segment read to its declared length
  Restart,     // DRI
  Frame,       // a frame header libjpeg decodes (baseline, extended, progressive)
  Scan,        // SOS
  End,         // EOI, or a marker libjpeg refuses
};

Kind kind_of(const ScanCounter& c, std::uint8_t code) {
  if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) return Kind::Standalone;
  if (code < 0xC0) return c.restart_interval != 0 ? Kind::Standalone : Kind::End;
  switch (code) {
    case 0xC0:
    case 0xC1:
    case 0xC2:
    case 0xC9:
    case 0xCA: return c.frame ? Kind::End : Kind::Frame;
    case 0xC4:
    case 0xCC:
    case 0xDB: return Kind::Table;
    case 0xDA: return Kind::Scan;
    case 0xDC:
    case 0xFE: return Kind::Skipped;
    case 0xDD: return Kind::Restart;
    default: break;
  }
  if (code >= 0xE0 && code <= 0xEF) return Kind::Skipped;
  return Kind::End;  // SOI, EOI, other SOFn and JPG, DHP, EXP, JPGn
}

// Bytes of entropy-coded data one block can take in one scan, generously:
// Huffman codes of at most 16 bits with at most 15 extra bits for each of
// the 64 coefficients, doubled for stuffed zero bytes, and a restart
// marker; arithmetic coding spends at most 16 bits on each of a few dozen
// decisions per coefficient.
constexpr std::uint64_t HUFFMAN_BLOCK_BYTES = 1024;
constexpr std::uint64_t ARITHMETIC_BLOCK_BYTES = 16384;

// The frame header (SOFn body): precision, height, width, components, then
// id, sampling factors and table for each. False where libjpeg refuses it at
// once; what libjpeg refuses only when the first scan begins (precision,
// size, component count, sampling factors) leaves the frame `doomed`.
bool read_frame(ScanCounter& c) {
  const std::uint8_t* b = c.body;
  unsigned count = b[5];
  if (count < 1 || c.body_size != 6u + 3u * count) return false;
  std::uint32_t height = std::uint32_t{b[1]} << 8 | b[2];
  std::uint32_t width = std::uint32_t{b[3]} << 8 | b[4];
  if (height == 0 || width == 0) return false;
  c.doomed = b[0] != 8 || count > 10 || height > 65500 || width > 65500;
  if (c.doomed) count = std::min(count, 10u);
  std::uint32_t h_max = 1, v_max = 1, blocks_per_mcu = 0;
  for (unsigned i = 0; i < count; ++i) {
    std::uint32_t h = b[7 + 3 * i] >> 4, v = b[7 + 3 * i] & 15;
    if (h < 1 || h > 4 || v < 1 || v > 4) c.doomed = true;
    h = std::max(h, 1u), v = std::max(v, 1u);
    h_max = std::max(h_max, h);
    v_max = std::max(v_max, v);
    blocks_per_mcu += h * v;
    c.ids[i] = b[6 + 3 * i];
  }
  std::uint64_t mcus = std::uint64_t{(width + 8 * h_max - 1) / (8 * h_max)} * ((height + 8 * v_max - 1) / (8 * v_max));
  bool arithmetic = c.marker == 0xC9 || c.marker == 0xCA;
  c.data_limit = mcus * blocks_per_mcu * (arithmetic ? ARITHMETIC_BLOCK_BYTES : HUFFMAN_BLOCK_BYTES) + STRAY_DATA_LIMIT;
  c.progressive = c.marker == 0xC2 || c.marker == 0xCA;
  c.components = static_cast<int>(count);
  c.frame = true;
  for (auto& row : c.bits) std::fill(std::begin(row), std::end(row), std::int8_t{-1});
  return true;
}

bool covers_image(const ScanCounter& c) {
  if (!c.progressive) return c.seen == (1u << c.components) - 1;
  for (int i = 0; i < c.components; ++i)
    for (std::int8_t b : c.bits[i])
      if (b != 0) return false;
  return true;
}

// A scan header (SOS body). False where libjpeg refuses it (the scan is not
// counted). A progression that libjpeg refuses once it has taken the scan
// on is counted and walked past: decoding stops there anyway, and counting
// on refuses a file of too many scans before any is decoded.
bool read_scan(ScanCounter& c) {
  const std::uint8_t* b = c.body;
  unsigned count = b[0];
  if (count < 1 || count > 4 || c.body_size != 2 * count + 4) return false;
  if (c.doomed) {  // libjpeg takes the scan on, then refuses the frame
    ++c.scans;
    return false;
  }
  int index[4];
  for (unsigned i = 0; i < count; ++i) {
    index[i] = -1;
    for (int k = 0; k < c.components && index[i] < 0; ++k)
      if (c.ids[k] == b[1 + 2 * i]) index[i] = k;
    if (index[i] < 0) return false;
  }
  ++c.scans;
  unsigned ss = b[1 + 2 * count], se = b[2 + 2 * count], ah = b[3 + 2 * count] >> 4, al = b[3 + 2 * count] & 15;
  if (c.progressive) {
    bool bad = ss == 0 ? se != 0 : (se < ss || se > 63 || count != 1);
    if ((ah != 0 && al + 1 != ah) || al > 13) bad = true;
    for (unsigned i = 0; i < count && !bad; ++i)
      for (unsigned k = ss; k <= se; ++k) c.bits[index[i]][k] = static_cast<std::int8_t>(al);
  } else {
    for (unsigned i = 0; i < count; ++i) c.seen |= 1u << index[i];
  }
  if (!c.complete && covers_image(c)) {
    c.complete = true;
    c.complete_at = c.walked;
  }
  return true;
}

// The current segment has been walked whole.
bool end_segment(ScanCounter& c) {
  c.run = 0;
  switch (kind_of(c, c.marker)) {
    case Kind::Frame: return read_frame(c);
    case Kind::Scan: return read_scan(c);
    case Kind::Restart: c.restart_interval = std::uint32_t{c.body[0]} << 8 | c.body[1]; return true;
    default: return true;
  }
}

// The segment's body length from its length field, or false where libjpeg
// refuses the length at once.
bool body_length(const ScanCounter& c, std::uint32_t length, std::uint32_t& body) {
  switch (kind_of(c, c.marker)) {
    case Kind::Skipped: body = length >= 2 ? length - 2 : 0; return true;
    case Kind::Restart: body = 2; return length == 4;
    case Kind::Scan:
      body = length - 2;
      return c.frame && length >= 8 && length <= 14 && length % 2 == 0;
    default: body = length - 2; return length >= 2;  // tables, frame header
  }
}

}  // namespace

bool count_scans(ScanCounter& c, const std::uint8_t* data, std::size_t size, std::uint64_t limit) {
  using State = ScanCounter::State;
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + size;
  while (c.state != State::Done && p < end) {
    const std::uint8_t* from = p;
    switch (c.state) {
      case State::Data: {
        const void* ff = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p));
        if (ff == nullptr) {
          p = end;
        } else {
          p = static_cast<const std::uint8_t*>(ff) + 1;
          c.state = State::Marker;
        }
        c.run += static_cast<std::uint64_t>(p - from);
        break;
      }
      case State::Marker: {
        std::uint8_t code = *p++;
        ++c.run;
        if (code == 0xFF) break;  // a fill byte
        if (code == 0x00) {       // a stuffed zero: data
          c.state = State::Data;
          break;
        }
        Kind kind = kind_of(c, code);
        if (kind == Kind::Standalone) {
          c.state = State::Data;
        } else if (kind == Kind::End) {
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
        std::uint32_t body = 0;
        if (!body_length(c, length, body)) {
          c.state = State::Done;
          break;
        }
        c.body_size = body;
        c.segment_left = body;
        c.state = State::Segment;
        if (body == 0) c.state = end_segment(c) ? State::Data : State::Done;
        break;
      }
      case State::Segment: {
        std::size_t skip = std::min<std::size_t>(c.segment_left, static_cast<std::size_t>(end - p));
        std::uint32_t at = c.body_size - c.segment_left;
        if (at < sizeof c.body) {
          std::size_t keep = std::min<std::size_t>(skip, sizeof c.body - at);
          std::memcpy(c.body + at, p, keep);
        }
        p += skip;
        c.segment_left -= static_cast<std::uint32_t>(skip);
        if (c.segment_left == 0) c.state = end_segment(c) ? State::Data : State::Done;
        break;
      }
      case State::Done: break;
    }
    c.walked += static_cast<std::uint64_t>(p - from);
    if (c.scans > limit) c.state = State::Done;
    if (c.run > (c.frame ? c.data_limit : STRAY_DATA_LIMIT)) c.state = State::Done;
    if (c.complete && c.walked - c.complete_at > std::max(STRAY_DATA_LIMIT, c.complete_at)) c.state = State::Done;
  }
  return c.state != State::Done;
}
