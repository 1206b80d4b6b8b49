#include "output/jpeg_scan_coder.h"

#include <array>
#include <bit>
#include <cstdint>

#include "output/huffman_code.h"

namespace {

struct HuffmanCodes {
  std::uint16_t code[256] = {};
  std::uint8_t length[256] = {};
};

// Canonical codes in the order DHT lists the values: within each length,
// consecutive values get consecutive codes (not bit-reversed: the scan is
// written most significant bit first).
HuffmanCodes huffman_codes(const HuffmanDefinition& definition) {
  HuffmanCodes codes;
  std::uint32_t per_length[CANONICAL_MAX_BITS + 1] = {};
  for (unsigned length = 1; length <= 16; ++length) per_length[length] = definition.counts[length - 1];
  std::array<std::uint32_t, CANONICAL_MAX_BITS + 1> next = first_canonical_codes(per_length);
  int k = 0;
  for (unsigned length = 1; length <= 16; ++length) {
    for (int n = 0; n < definition.counts[length - 1]; ++n, ++k) {
      codes.code[definition.values[k]] = static_cast<std::uint16_t>(next[length]++);
      codes.length[definition.values[k]] = static_cast<std::uint8_t>(length);
    }
  }
  return codes;
}

// The scan's bit order: most significant bit first, every FF byte followed
// by a 00 byte so that no marker appears inside the data.
struct StuffedMsbBitWriter {
  ByteSink* sink;
  std::uint32_t pending = 0;  // the low `count` bits are not yet written
  int count = 0;
};

void put_bits(StuffedMsbBitWriter& out, std::uint32_t bits, int n) {
  out.pending = (out.pending << n) | bits;
  out.count += n;
  while (out.count >= 8) {
    out.count -= 8;
    auto byte = static_cast<std::uint8_t>(out.pending >> out.count);
    sink_byte(*out.sink, byte);
    if (byte == 0xFF) sink_byte(*out.sink, 0);
  }
  out.pending &= (1u << out.count) - 1;
}

void pad_to_byte(StuffedMsbBitWriter& out) {
  if (out.count > 0) put_bits(out, (1u << (8 - out.count)) - 1, 8 - out.count);
}

// The integer DCT of libjpeg's JDCT_ISLOW (Loeffler, Ligtenberg and
// Moschytz, 13-bit constants, 2 extra bits between the passes); the output is
// scaled up by 8.
void forward_dct(std::int32_t data[64]) {
  constexpr int CONST_BITS = 13;
  constexpr int PASS1_BITS = 2;
  constexpr std::int32_t FIX_0_298631336 = 2446, FIX_0_390180644 = 3196, FIX_0_541196100 = 4433,
                         FIX_0_765366865 = 6270, FIX_0_899976223 = 7373, FIX_1_175875602 = 9633,
                         FIX_1_501321110 = 12299, FIX_1_847759065 = 15137, FIX_1_961570560 = 16069,
                         FIX_2_053119869 = 16819, FIX_2_562915447 = 20995, FIX_3_072711026 = 25172;
  auto descale = [](std::int32_t x, int n) { return (x + (1 << (n - 1))) >> n; };

  for (int pass = 0; pass < 2; ++pass) {
    const int step = pass == 0 ? 1 : 8;     // along a row, then along a column
    const int next = pass == 0 ? 8 : 1;     // to the next row, then column
    // Outputs 0 and 4 need no multiplication; the rest drop the constants' bits.
    const int shift = pass == 0 ? CONST_BITS - PASS1_BITS : CONST_BITS + PASS1_BITS;
    for (int line = 0; line < 8; ++line) {
      std::int32_t* d = data + line * next;
      std::int32_t tmp0 = d[0] + d[7 * step], tmp7 = d[0] - d[7 * step];
      std::int32_t tmp1 = d[step] + d[6 * step], tmp6 = d[step] - d[6 * step];
      std::int32_t tmp2 = d[2 * step] + d[5 * step], tmp5 = d[2 * step] - d[5 * step];
      std::int32_t tmp3 = d[3 * step] + d[4 * step], tmp4 = d[3 * step] - d[4 * step];

      std::int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
      std::int32_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
      if (pass == 0) {
        d[0] = (tmp10 + tmp11) * (1 << PASS1_BITS);
        d[4 * step] = (tmp10 - tmp11) * (1 << PASS1_BITS);
      } else {
        d[0] = descale(tmp10 + tmp11, PASS1_BITS);
        d[4 * step] = descale(tmp10 - tmp11, PASS1_BITS);
      }
      std::int32_t z1 = (tmp12 + tmp13) * FIX_0_541196100;
      d[2 * step] = descale(z1 + tmp13 * FIX_0_765366865, shift);
      d[6 * step] = descale(z1 - tmp12 * FIX_1_847759065, shift);

      z1 = tmp4 + tmp7;
      std::int32_t z2 = tmp5 + tmp6;
      std::int32_t z3 = tmp4 + tmp6;
      std::int32_t z4 = tmp5 + tmp7;
      std::int32_t z5 = (z3 + z4) * FIX_1_175875602;
      tmp4 *= FIX_0_298631336;
      tmp5 *= FIX_2_053119869;
      tmp6 *= FIX_3_072711026;
      tmp7 *= FIX_1_501321110;
      z1 *= -FIX_0_899976223;
      z2 *= -FIX_2_562915447;
      z3 = z3 * -FIX_1_961570560 + z5;
      z4 = z4 * -FIX_0_390180644 + z5;
      d[7 * step] = descale(tmp4 + z1 + z3, shift);
      d[5 * step] = descale(tmp5 + z2 + z4, shift);
      d[3 * step] = descale(tmp6 + z2 + z3, shift);
      d[step] = descale(tmp7 + z1 + z4, shift);
    }
  }
}

struct ComponentCoder {
  const std::uint8_t* quant;  // natural order
  const HuffmanCodes* dc;
  const HuffmanCodes* ac;
  std::int32_t last_dc = 0;
};

void put_code(StuffedMsbBitWriter& out, const HuffmanCodes& codes, int symbol) {
  put_bits(out, codes.code[symbol], codes.length[symbol]);
}

// A coefficient as its magnitude category and the extra bits after the code:
// the value itself when positive, value - 1 in `size` bits when negative.
void put_value(StuffedMsbBitWriter& out, std::int32_t value, int size) {
  std::uint32_t bits = static_cast<std::uint32_t>(value < 0 ? value - 1 : value);
  if (size > 0) put_bits(out, bits & ((1u << size) - 1), size);
}

int magnitude_size(std::int32_t value) {
  return std::bit_width(static_cast<std::uint32_t>(value < 0 ? -value : value));
}

void encode_block(StuffedMsbBitWriter& out, ComponentCoder& coder, const std::uint8_t* const rows[JPEG_BLOCK], std::uint32_t x) {
  std::int32_t block[64];
  for (int r = 0; r < JPEG_BLOCK; ++r)
    for (int c = 0; c < JPEG_BLOCK; ++c) block[r * JPEG_BLOCK + c] = std::int32_t{rows[r][x + c]} - 128;
  forward_dct(block);
  for (int i = 0; i < 64; ++i) {
    // Division rounded to nearest, halves away from zero; 8 undoes the DCT's scale.
    std::int32_t divisor = std::int32_t{coder.quant[i]} * 8;
    std::int32_t magnitude = ((block[i] < 0 ? -block[i] : block[i]) + divisor / 2) / divisor;
    block[i] = block[i] < 0 ? -magnitude : magnitude;
  }

  std::int32_t diff = block[0] - coder.last_dc;
  coder.last_dc = block[0];
  int size = magnitude_size(diff);
  put_code(out, *coder.dc, size);
  put_value(out, diff, size);

  int run = 0;
  for (int k = 1; k < 64; ++k) {
    std::int32_t value = block[JPEG_ZIGZAG[k]];
    if (value == 0) {
      ++run;
      continue;
    }
    for (; run > 15; run -= 16) put_code(out, *coder.ac, 0xF0);  // sixteen zeros
    size = magnitude_size(value);
    put_code(out, *coder.ac, (run << 4) | size);
    put_value(out, value, size);
    run = 0;
  }
  if (run > 0) put_code(out, *coder.ac, 0x00);  // end of block
}

}  // namespace

Result<void> encode_jpeg_scan_portable(const RgbaRaster& canvas, ByteSink& sink, const JpegTables& tables,
                                       Strip& strip) {
  const HuffmanCodes codes[4] = {huffman_codes(tables.huffman[LUMA_DC]), huffman_codes(tables.huffman[LUMA_AC]),
                                 huffman_codes(tables.huffman[CHROMA_DC]), huffman_codes(tables.huffman[CHROMA_AC])};
  ComponentCoder coders[3] = {{tables.quant[0], &codes[LUMA_DC], &codes[LUMA_AC]},
                              {tables.quant[1], &codes[CHROMA_DC], &codes[CHROMA_AC]},
                              {tables.quant[1], &codes[CHROMA_DC], &codes[CHROMA_AC]}};
  StuffedMsbBitWriter out{&sink};
  const std::uint32_t block_rows = (canvas.height + JPEG_BLOCK - 1) / JPEG_BLOCK;
  for (std::uint32_t block_row = 0; block_row < block_rows; ++block_row) {
    fill_strip(canvas, block_row, strip);
    const std::uint8_t* rows[3][JPEG_BLOCK];
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < JPEG_BLOCK; ++r) rows[c][r] = strip.row(c, r);
    for (std::uint32_t x = 0; x < strip.padded_width; x += JPEG_BLOCK)
      for (int c = 0; c < 3; ++c) encode_block(out, coders[c], rows[c], x);
    if (sink.error != 0) return {};  // stays in the sink, for the caller to report
  }
  pad_to_byte(out);
  write_jpeg_trailer(sink);
  return {};
}
