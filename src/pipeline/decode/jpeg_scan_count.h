#pragma once
// Counting a JPEG stream's scans without decoding them.
//
// The counter walks the stream from just after its SOI marker the way
// libjpeg's marker reader and entropy decoders read it:
// - A marker is 0xFF, any number of 0xFF fill bytes, then a code other than
//   0x00; 0xFF 0x00 is a stuffed data byte. Entropy-coded data and stray
//   bytes between markers are passed over alike, since libjpeg's decoders
//   stop at the first marker inside scan data, and its marker reader skips
//   whatever non-marker bytes it finds before the next one.
// - RST0..RST7 (0xD0..0xD7) and TEM (0x01) stand alone. So do the reserved
//   codes 0x02..0xBF in a stream with restart markers (libjpeg's restart
//   resynchronisation skips them as stray data inside a scan); without a
//   restart interval libjpeg refuses them, and the walk ends there.
// - COM, APPn and DNL carry a segment whose two length bytes count
//   themselves; a length of 0 or 1 means no body (libjpeg skips nothing
//   more and reads on). DHT, DQT and DAC with such a length, DRI with a
//   length other than 4, a second SOI, a second or unsupported frame header
//   (SOFn), DHP, EXP and JPGn are refused by libjpeg: the walk ends there.
// - An SOS segment starts a scan when libjpeg accepts it (a length of
//   2 × components + 6 for 1 to 4 components, each naming a component of
//   the frame); one it refuses ends the walk without counting. A frame that
//   libjpeg refuses only as its first scan begins (precision, size,
//   component count, sampling factors) ends the walk after that scan.
// - EOI ends the walk.
//
// Where libjpeg refuses the data later than its marker reader does (a
// progression it rejects, a bad Huffman table, a damaged scan), the walk
// counts on: it may count more scans than libjpeg reads, never fewer (short
// of the bounds below), and more only refuses such a file sooner.
//
// Besides that, the walk ends where decoding would stop reading:
// - once the scans so far cover the whole image (progressive: every
//   coefficient of every component at full precision; sequential: every
//   component), the loader stops reading after that scan's data; the walk
//   still counts scans after it, over as many bytes again as it took to get
//   there (at least STRAY_DATA_LIMIT), so that a file repeating its scans is
//   refused at once, and stops there.
// - a run of data since the last segment longer than any scan of the frame
//   can need plus STRAY_DATA_LIMIT (a hole, or whatever follows a file that
//   lacks its EOI) holds more stray data than the loader hands to libjpeg.
//   (Restart markers do not end such a run, so a file with long stray runs
//   between them may be counted short here; decoding still refuses its
//   scan past the limit when it begins.)

#include <cstddef>
#include <cstdint>

// Stray bytes (neither markers nor segments nor a scan's data) that the
// loader lets libjpeg skip in one run; past that, the data counts as ended.
constexpr std::uint64_t STRAY_DATA_LIMIT = 65536;

struct ScanCounter {
  enum class State { Data, Marker, LengthHigh, LengthLow, Segment, Done };
  State state = State::Data;
  std::uint8_t marker = 0;
  std::uint8_t length_high = 0;
  std::uint32_t segment_left = 0;  // bytes of the current segment still to walk
  std::uint32_t body_size = 0;     // bytes of the segment's body (its length less 2)
  std::uint8_t body[40] = {};      // the start of a frame, scan or restart header
  std::uint64_t scans = 0;         // SOS segments libjpeg accepts, so far

  // The frame, once its header has been walked.
  bool frame = false;
  bool doomed = false;  // a frame libjpeg refuses when its first scan begins
  bool progressive = false;
  int components = 0;
  std::uint8_t ids[10] = {};
  std::uint64_t data_limit = 0;  // bytes a scan's data can take, with the stray limit
  std::uint32_t restart_interval = 0;

  // What the scans so far cover.
  std::int8_t bits[10][64] = {};  // progressive: Al of each coefficient, -1 before its first scan
  std::uint32_t seen = 0;         // sequential: bit per component with a scan
  bool complete = false;
  std::uint64_t complete_at = 0;  // bytes walked when the scans first covered the image

  std::uint64_t walked = 0;  // bytes walked so far
  std::uint64_t run = 0;     // bytes walked since the last segment ended
};

// Walks `size` more bytes of the stream; returns false once the walk has
// ended (later bytes cannot change `scans`), true when it wants more. The
// walk also ends when `scans` passes `limit`.
bool count_scans(ScanCounter& counter, const std::uint8_t* data, std::size_t size, std::uint64_t limit);
