#pragma once
// A deflate coder made for the filtered rows of an RGBA PNG image.
//
// The stream is zlib: the header 0x78 0x01, deflate blocks, and the Adler-32
// of the uncompressed bytes, big-endian. The uncompressed bytes are the
// stream rows one after the other, each a filter type byte and the filtered
// bytes, `stream_row` bytes in all.
//
// Each block holds whole rows and has Huffman codes of its own, fitted to
// token counts that the caller takes from a sample of the block's rows (or
// the fixed codes of deflate, when those come out smaller). The coder emits
// literals and one kind of match only, at distance 4: the bytes one pixel
// back, which is where filtered rows repeat (runs of equal residuals, flat
// areas, steady gradients; a row that repeats the one above filters to
// zeros). Matches at the distance of one row would save next to nothing on
// photographs for noticeably more coding time.
// Matches are taken greedily where at least DEFLATE_MIN_MATCH bytes repeat
// and the match costs fewer bits than the literals it replaces.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cpu_level.h"
#include "output/lsb_bit_sink.h"

// Filtered photographs are full of short repeats of small residuals (runs of
// zeros and ones), which cost a bit or two a byte as literals: a match of a
// few bytes costs about as much and, taken greedily, breaks up longer ones.
// Only repeats of this many bytes and more are worth looking at.
inline constexpr std::size_t DEFLATE_MIN_MATCH = 16;

// Readable bytes a stream row needs in front of it (the previous row's last
// bytes are copied there) and behind it (vector loads past the end).
inline constexpr std::size_t DEFLATE_ROW_FRONT = 4;
inline constexpr std::size_t DEFLATE_ROW_BACK = 64;

// Bytes past a piece's end that the coder must see before it codes the
// piece's last tokens (a match can run on into the next piece).
inline constexpr std::size_t DEFLATE_LOOKAHEAD = 320;

// Literal/length symbols 0..285 and distance symbols 0..29 of deflate.
struct DeflateTokenCounts {
  std::uint32_t litlen[286] = {};
  std::uint32_t dist[30] = {};
};

struct DeflateCoder {
  std::size_t stream_row = 0;
  CpuLevel level = CpuLevel::Scalar;  // Avx2: the loops built for AVX2 and BMI2; else the plain ones
  bool has_codes = false;    // a block has begun
  // The current block's codes, bit-reversed, with their lengths; the match
  // codes include their extra bits.
  std::uint32_t literal_code[256] = {};
  std::uint32_t literal_bits[256] = {};
  // Two literals at once, by first | second << 8: both codes, the first's
  // bits first (at most 28 bits), and their total length.
  std::vector<std::uint32_t> pair_code;
  std::vector<std::uint8_t> pair_bits;
  // The literals -8..7 (filtered bytes read as signed), by value + 8, for
  // literals coded 32 at a time: the code where it has at most 8 bits, else
  // a length of 64, which no run of eight codes taken at once may reach.
  std::uint8_t small_code[16] = {};
  std::uint8_t small_bits[16] = {};
  std::uint32_t length_code[259] = {};  // by match length 3..258
  std::uint32_t length_bits[259] = {};
  std::uint32_t near_code = 0, near_bits = 0;  // distance 4
  std::uint32_t end_code = 0, end_bits = 0;    // end of block
  LsbBitSink out;  // the zlib stream
  std::uint32_t adler = 1;
};

// A coder for rows of stream_row bytes writing its stream to `out`, the zlib
// header first; the Avx2 path uses the loops built for AVX2 and BMI2. The
// coder reserves the room each step needs in `out` before it takes it.
DeflateCoder make_deflate_coder(std::size_t stream_row, CpuLevel path, LsbBitSink out);

// Adds the tokens the coder would emit for `row` to `counts`, weighing
// matches with the codes of the current block, as if `row` were the first
// row (no match reaches back into a row before it). `row` is a stream row
// with DEFLATE_ROW_BACK readable bytes behind it.
void count_row_tokens(DeflateTokenCounts& counts, const DeflateCoder& coder, const std::uint8_t* row);

// Starts a block coded for `counts`, which sampled 1 / scale of the block.
void deflate_begin_block(DeflateCoder& coder, const DeflateTokenCounts& counts, double scale, bool last_block);

// Codes one row into the current block. `row` is a stream row with
// DEFLATE_ROW_FRONT writable and DEFLATE_ROW_BACK readable bytes around it;
// `previous` is the stream row before it (same layout), or null for the
// first row.
void deflate_put_row(DeflateCoder& coder, std::uint8_t* row, const std::uint8_t* previous);

// A stream row too long to hold whole reaches the coder in pieces, through
// a window that holds one piece and the bytes the coder still needs from the
// one before (at most DEFLATE_LOOKAHEAD, and the 4 bytes in front of them).
// The tokens, and so the coded bytes, are those of the whole row at once.
struct PieceWindow {
  std::vector<std::uint8_t> bytes;  // DEFLATE_ROW_FRONT, capacity, DEFLATE_ROW_BACK
  std::size_t capacity = 0;
  std::size_t row_size = 0;  // the stream row's length
  std::size_t base = 0;      // row position of bytes[DEFLATE_ROW_FRONT]
  std::size_t filled = 0;    // bytes of the row held from there
  std::size_t next = 0;      // where the coder goes on, from bytes[DEFLATE_ROW_FRONT]
  std::size_t match_from = 0;  // no match starts before this (the first row's first pixel)
};

// A window taking pieces of up to piece_bytes.
PieceWindow make_piece_window(std::size_t piece_bytes);

// Starts a stream row of row_size bytes. Unless first_row, the window still
// holds the end of the row before it, which matches may refer to.
void piece_window_begin(PieceWindow& window, std::size_t row_size, bool first_row);

// Where the row's next bytes go, and how many fit (at least the piece size
// until the row's end is near).
std::uint8_t* piece_window_space(PieceWindow& window);
std::size_t piece_window_room(const PieceWindow& window);

// Codes the `count` bytes just written to the window's space as far as they
// decide the tokens; the row's last piece codes the rest of the row.
void deflate_put_piece(DeflateCoder& coder, PieceWindow& window, std::size_t count);

// As count_row_tokens for a row written to the window piece by piece
// (begun with first_row set).
void count_piece_tokens(DeflateTokenCounts& counts, const DeflateCoder& coder, PieceWindow& window, std::size_t count);

void deflate_end_block(DeflateCoder& coder);

// After the last block: pads to a whole byte, appends the Adler-32 and hands
// the rest of the stream on (bit_sink_finish).
void deflate_finish(DeflateCoder& coder);
