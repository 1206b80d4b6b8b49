#include "output/encode_jpeg.h"

// The file this writer produces, byte for byte (numbers big-endian):
//   SOI   FF D8
//   APP0  FF E0, length 16, "JFIF" 00, version 1.02, density units 0 (aspect
//         ratio only), density 1 x 1, no thumbnail
//   SOF0  FF C0, length 17, precision 8, height, width, three components:
//         Y id 1, Cb id 2, Cr id 3, each sampled 1 x 1 (no chroma
//         subsampling); Y uses quantization table 0, Cb and Cr table 1
//   DQT   FF DB, length 67, table 0: 8-bit entries in zigzag order
//   DQT   FF DB, length 67, table 1
//   DHT   FF C4, one table per segment: luminance DC (class 0, id 0),
//         luminance AC (1, 0), chrominance DC (0, 1), chrominance AC (1, 1)
//   SOS   FF DA, length 12, Y with Huffman tables 0/0, Cb and Cr with 1/1,
//         spectral selection 0..63, no successive approximation
//   the entropy-coded data of the one interleaved scan, padded with 1-bits to
//   a byte boundary, every FF data byte followed by 00
//   EOI   FF D9
// The quantization tables are the luminance and chrominance examples of the
// JPEG standard (Annex K.1, K.2) scaled for quality 75: each entry t becomes
// (t * 50 + 50) / 100, at least 1. The Huffman tables are the standard ones
// of Annex K.3. libjpeg supplies both tables, does the DCT and entropy coding
// of images it accepts, and its own header is replaced by the one above.

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "output/jpeg_parts.h"
#include "pipeline/os_error.h"

namespace {

// The JPEG format stores each dimension in 16 bits.
constexpr std::uint32_t JPEG_MAX_SIDE = 65535;

constexpr int BLOCK = 8;

// The natural (row-major) index of the k-th coefficient in zigzag order.
constexpr std::uint8_t ZIGZAG[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

struct HuffmanDefinition {
  std::uint8_t counts[16] = {};  // number of codes of each length 1..16
  std::uint8_t values[256] = {};
  int value_count = 0;
};

enum HuffmanTable { LUMA_DC, LUMA_AC, CHROMA_DC, CHROMA_AC };

struct JpegTables {
  std::uint8_t quant[2][64] = {};  // natural order: luminance, chrominance
  HuffmanDefinition huffman[4];          // in HuffmanTable order
};

HuffmanDefinition huffman_definition(const JHUFF_TBL& table) {
  HuffmanDefinition definition;
  for (int length = 1; length <= 16; ++length) {
    definition.counts[length - 1] = table.bits[length];
    definition.value_count += table.bits[length];
  }
  std::memcpy(definition.values, table.huffval, static_cast<std::size_t>(definition.value_count));
  return definition;
}

// The tables libjpeg holds after configure(): the quality-75 quantization
// tables (forced to baseline, so every entry fits a byte) and the standard
// Huffman tables.
JpegTables tables_of(const jpeg_compress_struct& cinfo) {
  JpegTables tables;
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 64; ++i) tables.quant[t][i] = static_cast<std::uint8_t>(cinfo.quant_tbl_ptrs[t]->quantval[i]);
  tables.huffman[LUMA_DC] = huffman_definition(*cinfo.dc_huff_tbl_ptrs[0]);
  tables.huffman[LUMA_AC] = huffman_definition(*cinfo.ac_huff_tbl_ptrs[0]);
  tables.huffman[CHROMA_DC] = huffman_definition(*cinfo.dc_huff_tbl_ptrs[1]);
  tables.huffman[CHROMA_AC] = huffman_definition(*cinfo.ac_huff_tbl_ptrs[1]);
  return tables;
}

void put16(ByteSink& sink, std::uint32_t value) {
  sink_byte(sink, static_cast<std::uint8_t>(value >> 8));
  sink_byte(sink, static_cast<std::uint8_t>(value));
}

void put_marker(ByteSink& sink, std::uint8_t marker, std::uint32_t length) {
  sink_byte(sink, 0xFF);
  sink_byte(sink, marker);
  put16(sink, length);
}

// SOI up to and including SOS, as laid out at the top of this file.
void write_header(ByteSink& sink, std::uint32_t width, std::uint32_t height, const JpegTables& tables) {
  static constexpr std::uint8_t SOI[2] = {0xFF, 0xD8};
  sink_write(sink, SOI, 2);

  static constexpr std::uint8_t JFIF[14] = {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
  put_marker(sink, 0xE0, 2 + sizeof JFIF);
  sink_write(sink, JFIF, sizeof JFIF);

  put_marker(sink, 0xC0, 17);
  sink_byte(sink, 8);
  put16(sink, height);
  put16(sink, width);
  sink_byte(sink, 3);
  for (std::uint8_t id = 1; id <= 3; ++id) {
    sink_byte(sink, id);
    sink_byte(sink, 0x11);
    sink_byte(sink, id == 1 ? 0 : 1);
  }

  for (std::uint8_t t = 0; t < 2; ++t) {
    put_marker(sink, 0xDB, 67);
    sink_byte(sink, t);
    for (std::uint8_t index : ZIGZAG) sink_byte(sink, tables.quant[t][index]);
  }

  static constexpr std::uint8_t DHT_CLASS_AND_ID[4] = {0x00, 0x10, 0x01, 0x11};
  for (int h = 0; h < 4; ++h) {
    const HuffmanDefinition& definition = tables.huffman[h];
    put_marker(sink, 0xC4, static_cast<std::uint32_t>(2 + 1 + 16 + definition.value_count));
    sink_byte(sink, DHT_CLASS_AND_ID[h]);
    sink_write(sink, definition.counts, 16);
    sink_write(sink, definition.values, static_cast<std::size_t>(definition.value_count));
  }

  static constexpr std::uint8_t SCAN[10] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
  put_marker(sink, 0xDA, 2 + sizeof SCAN);
  sink_write(sink, SCAN, sizeof SCAN);
}

void write_trailer(ByteSink& sink) {
  static constexpr std::uint8_t EOI[2] = {0xFF, 0xD9};
  sink_write(sink, EOI, 2);
}

// Eight pixel rows of the image as Y, Cb and Cr planes, each row padded to a
// whole number of blocks by repeating its last column; rows below the image
// repeat its last row. It is the one buffer of the JPEG writer that grows
// with the width: 3 × 8 × 65536 bytes (1.5 MiB) at the widest image the
// format can state; libjpeg, given raw planes, keeps no rows of its own.
struct Strip {
  std::uint32_t padded_width = 0;
  std::vector<std::uint8_t> samples;  // [component][row][column]

  std::uint8_t* row(int component, int r) {
    return samples.data() + (static_cast<std::size_t>(component) * BLOCK + r) * padded_width;
  }
};

Strip make_strip(std::uint32_t width) {
  Strip strip;
  strip.padded_width = (width + BLOCK - 1) / BLOCK * BLOCK;
  strip.samples.resize(std::size_t{3} * BLOCK * strip.padded_width);
  return strip;
}

void fill_strip(const RgbaRaster& canvas, std::uint32_t block_row, Strip& strip) {
  std::uint32_t first = block_row * BLOCK;
  int rows = static_cast<int>(std::min<std::uint32_t>(BLOCK, canvas.height - first));
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* rgba = canvas.pixels.data() + std::size_t{4} * canvas.width * (first + r);
    rgba_to_ycbcr(rgba, canvas.width, strip.row(0, r), strip.row(1, r), strip.row(2, r));
    for (int c = 0; c < 3; ++c) {
      std::uint8_t* samples = strip.row(c, r);
      std::memset(samples + canvas.width, samples[canvas.width - 1], strip.padded_width - canvas.width);
    }
  }
  for (int r = rows; r < BLOCK; ++r)
    for (int c = 0; c < 3; ++c) std::memcpy(strip.row(c, r), strip.row(c, rows - 1), strip.padded_width);
}

// ---- libjpeg ---------------------------------------------------------------

struct ErrorManager {
  jpeg_error_mgr pub;  // first, so libjpeg's pointer is this struct's
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_libjpeg_error(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Nothing is ever printed; warnings do not stop the encoder.
void no_output_message(j_common_ptr) {}

// Hands libjpeg's output to the sink, less libjpeg's own header (SOI up to
// the end of SOS), which write_header has already replaced.
struct Destination {
  jpeg_destination_mgr pub;  // first, so libjpeg's pointer is this struct's
  ByteSink* sink = nullptr;
  bool header_dropped = false;
  JOCTET buffer[OUTPUT_BUFFER_SIZE];
};

[[noreturn]] void fail_libjpeg(j_compress_ptr cinfo, const char* message) {
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::snprintf(errors->message, sizeof errors->message, "%s", message);
  std::longjmp(errors->jump, 1);
}

// Length of libjpeg's header at the start of data: markers with a length
// after SOI, up to and including SOS. 0 when it does not end inside data.
std::size_t libjpeg_header_length(const JOCTET* data, std::size_t size) {
  std::size_t at = 2;
  while (at + 4 <= size && data[at] == 0xFF) {
    std::uint8_t marker = data[at + 1];
    at += 2 + (std::size_t{data[at + 2]} << 8 | data[at + 3]);
    if (marker == 0xDA) return at <= size ? at : 0;
  }
  return 0;
}

void pass_on(j_compress_ptr cinfo, std::size_t size) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  std::size_t skip = 0;
  if (!dest->header_dropped) {
    // The header is some 600 bytes, so it always lies in the first buffer.
    skip = libjpeg_header_length(dest->buffer, size);
    if (skip == 0) fail_libjpeg(cinfo, "libjpeg's header does not fit the output buffer");
    dest->header_dropped = true;
  }
  sink_write(*dest->sink, dest->buffer + skip, size - skip);
}

void init_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = OUTPUT_BUFFER_SIZE;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  pass_on(cinfo, OUTPUT_BUFFER_SIZE);
  init_destination(cinfo);
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) { pass_on(cinfo, OUTPUT_BUFFER_SIZE - cinfo->dest->free_in_buffer); }

// Baseline, YCbCr in (our own conversion) and out, all components 1 x 1,
// quality 75, standard Huffman tables, the slow-but-accurate integer DCT, and
// planes handed over as they are (no conversion or downsampling in libjpeg).
void configure(jpeg_compress_struct& cinfo, std::uint32_t width, std::uint32_t height) {
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  jpeg_set_quality(&cinfo, JPEG_QUALITY, TRUE);
  for (int c = 0; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;
  cinfo.arith_code = FALSE;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.raw_data_in = TRUE;
}

// ---- portable scan coder ---------------------------------------------------

struct HuffmanCodes {
  std::uint16_t code[256] = {};
  std::uint8_t length[256] = {};
};

// Canonical codes: within each length, consecutive values get consecutive
// codes; the next length continues from the doubled code.
HuffmanCodes huffman_codes(const HuffmanDefinition& definition) {
  HuffmanCodes codes;
  std::uint32_t code = 0;
  int k = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int n = 0; n < definition.counts[length - 1]; ++n, ++k) {
      codes.code[definition.values[k]] = static_cast<std::uint16_t>(code++);
      codes.length[definition.values[k]] = static_cast<std::uint8_t>(length);
    }
    code <<= 1;
  }
  return codes;
}

struct BitWriter {
  ByteSink* sink;
  std::uint32_t pending = 0;  // the low `count` bits are not yet written
  int count = 0;
};

void put_bits(BitWriter& out, std::uint32_t bits, int n) {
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

void pad_to_byte(BitWriter& out) {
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

void put_code(BitWriter& out, const HuffmanCodes& codes, int symbol) {
  put_bits(out, codes.code[symbol], codes.length[symbol]);
}

// A coefficient as its magnitude category and the extra bits after the code:
// the value itself when positive, value - 1 in `size` bits when negative.
void put_value(BitWriter& out, std::int32_t value, int size) {
  std::uint32_t bits = static_cast<std::uint32_t>(value < 0 ? value - 1 : value);
  if (size > 0) put_bits(out, bits & ((1u << size) - 1), size);
}

int magnitude_size(std::int32_t value) {
  return std::bit_width(static_cast<std::uint32_t>(value < 0 ? -value : value));
}

void encode_block(BitWriter& out, ComponentCoder& coder, const std::uint8_t* const rows[BLOCK], std::uint32_t x) {
  std::int32_t block[64];
  for (int r = 0; r < BLOCK; ++r)
    for (int c = 0; c < BLOCK; ++c) block[r * BLOCK + c] = std::int32_t{rows[r][x + c]} - 128;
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
    std::int32_t value = block[ZIGZAG[k]];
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

Result<void> encode_scan_portable(const RgbaRaster& canvas, ByteSink& sink, const JpegTables& tables, Strip& strip) {
  const HuffmanCodes codes[4] = {huffman_codes(tables.huffman[LUMA_DC]), huffman_codes(tables.huffman[LUMA_AC]),
                                 huffman_codes(tables.huffman[CHROMA_DC]), huffman_codes(tables.huffman[CHROMA_AC])};
  ComponentCoder coders[3] = {{tables.quant[0], &codes[LUMA_DC], &codes[LUMA_AC]},
                              {tables.quant[1], &codes[CHROMA_DC], &codes[CHROMA_AC]},
                              {tables.quant[1], &codes[CHROMA_DC], &codes[CHROMA_AC]}};
  BitWriter out{&sink};
  const std::uint32_t block_rows = (canvas.height + BLOCK - 1) / BLOCK;
  for (std::uint32_t block_row = 0; block_row < block_rows; ++block_row) {
    fill_strip(canvas, block_row, strip);
    const std::uint8_t* rows[3][BLOCK];
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < BLOCK; ++r) rows[c][r] = strip.row(c, r);
    for (std::uint32_t x = 0; x < strip.padded_width; x += BLOCK)
      for (int c = 0; c < 3; ++c) encode_block(out, coders[c], rows[c], x);
    if (sink.error != 0) return Failure(os_error_text(sink.error));
  }
  pad_to_byte(out);
  write_trailer(sink);
  return {};
}

}  // namespace

void rgba_to_ycbcr_plain(const std::uint8_t* rgba, std::size_t count, std::uint8_t* y, std::uint8_t* cb,
                         std::uint8_t* cr) {
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2];
    y[i] = static_cast<std::uint8_t>((19595 * r + 38469 * g + 7471 * b + 32767) >> 16);
    cb[i] = static_cast<std::uint8_t>((-11059 * r - 21709 * g + 32768 * b + 8421375) >> 16);
    cr[i] = static_cast<std::uint8_t>((32768 * r - 27439 * g - 5329 * b + 8421375) >> 16);
  }
}

#if defined(__SSE2__)

namespace {

// Two 16-bit multipliers in every 32-bit lane, low word first, for pmaddwd.
__m128i multiplier_pair(std::int16_t low, std::int16_t high) {
  return _mm_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16 |
                                         static_cast<std::uint16_t>(low)));
}

}  // namespace

// Four pixels per 32-bit lanes. Masking a pixel gives the word pairs (R, B)
// and (G, A); one pmaddwd of each pair with its multipliers and one sum give
// the formulas exactly, rewritten so that every multiplier fits a signed
// 16-bit word (all sums stay far inside 32 bits):
//   Y  = 19595 R + 7471 B + (-27067) G + 65536 G + 32767       (38469 = 65536 - 27067)
//   Cb = 8421375 - (11059 R + (-32768) B + 21709 G)
//   Cr = 8421375 - ((-32768) R + 5329 B + 27439 G)
// The alpha word meets a multiplier of 0, and G * 65536 is the (G, A) lane
// shifted left by 16, which pushes A out.
void rgba_to_ycbcr(const std::uint8_t* rgba, std::size_t count, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
  const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
  const __m128i y_rb = multiplier_pair(19595, 7471), y_ga = multiplier_pair(-27067, 0);
  const __m128i cb_rb = multiplier_pair(11059, -32768), cb_ga = multiplier_pair(21709, 0);
  const __m128i cr_rb = multiplier_pair(-32768, 5329), cr_ga = multiplier_pair(27439, 0);
  const __m128i y_rounding = _mm_set1_epi32(32767), chroma_offset = _mm_set1_epi32(8421375);
  auto four = [&](const std::uint8_t* pixels, __m128i& y4, __m128i& cb4, __m128i& cr4) {
    __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
    __m128i rb = _mm_and_si128(px, low_bytes);
    __m128i ga = _mm_and_si128(_mm_srli_epi32(px, 8), low_bytes);
    y4 = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rb, y_rb), _mm_madd_epi16(ga, y_ga)),
                       _mm_add_epi32(_mm_slli_epi32(ga, 16), y_rounding));
    cb4 = _mm_sub_epi32(chroma_offset, _mm_add_epi32(_mm_madd_epi16(rb, cb_rb), _mm_madd_epi16(ga, cb_ga)));
    cr4 = _mm_sub_epi32(chroma_offset, _mm_add_epi32(_mm_madd_epi16(rb, cr_rb), _mm_madd_epi16(ga, cr_ga)));
    y4 = _mm_srli_epi32(y4, 16);
    cb4 = _mm_srli_epi32(cb4, 16);
    cr4 = _mm_srli_epi32(cr4, 16);
  };
  // Each result lies in 0..255, so the saturating packs do not change it.
  auto pack16 = [](__m128i a, __m128i b, __m128i c, __m128i d) {
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
  };
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const std::uint8_t* pixels = rgba + 4 * i;
    // Well ahead of the loads: the hardware prefetcher alone leaves this loop
    // waiting for memory.
    _mm_prefetch(reinterpret_cast<const char*>(pixels + 1024), _MM_HINT_T0);
    __m128i y0, y1, y2, y3, cb0, cb1, cb2, cb3, cr0, cr1, cr2, cr3;
    four(pixels, y0, cb0, cr0);
    four(pixels + 16, y1, cb1, cr1);
    four(pixels + 32, y2, cb2, cr2);
    four(pixels + 48, y3, cb3, cr3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), pack16(y0, y1, y2, y3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + i), pack16(cb0, cb1, cb2, cb3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + i), pack16(cr0, cr1, cr2, cr3));
  }
  rgba_to_ycbcr_plain(rgba + 4 * i, count - i, y + i, cb + i, cr + i);
}

#else

void rgba_to_ycbcr(const std::uint8_t* rgba, std::size_t count, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
  rgba_to_ycbcr_plain(rgba, count, y, cb, cr);
}

#endif

Result<void> check_jpeg_size(std::uint32_t width, std::uint32_t height) {
  if (width >= 1 && width <= JPEG_MAX_SIDE && height >= 1 && height <= JPEG_MAX_SIDE) return {};
  return Failure("Format error encoding Jpeg:\nInvalid image size (" + std::to_string(width) + " x " +
                 std::to_string(height) + ") to encode as JPEG: width and height must be >= 1 and <= 65535");
}

Result<void> encode_jpeg_using(const RgbaRaster& canvas, ByteSink& sink, JpegScanCoder coder) {
  if (Result<void> size = check_jpeg_size(canvas.width, canvas.height); !size.ok()) return size;

  // Everything below that libjpeg may leave by longjmp lives above setjmp.
  jpeg_compress_struct cinfo;
  ErrorManager errors;
  Destination dest;
  Strip strip = make_strip(canvas.width);
  JSAMPROW rows[3][BLOCK];
  JSAMPARRAY planes[3] = {rows[0], rows[1], rows[2]};

  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = on_libjpeg_error;
  errors.pub.output_message = no_output_message;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    return Failure(errors.message);
  }
  jpeg_create_compress(&cinfo);
  configure(cinfo, canvas.width, canvas.height);
  const JpegTables tables = tables_of(cinfo);
  write_header(sink, canvas.width, canvas.height, tables);

  if (coder == JpegScanCoder::Portable) {
    jpeg_destroy_compress(&cinfo);
    return encode_scan_portable(canvas, sink, tables, strip);
  }

  dest.sink = &sink;
  dest.pub.init_destination = init_destination;
  dest.pub.empty_output_buffer = empty_output_buffer;
  dest.pub.term_destination = term_destination;
  cinfo.dest = &dest.pub;
  jpeg_start_compress(&cinfo, TRUE);
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < BLOCK; ++r) rows[c][r] = strip.row(c, r);
  const std::uint32_t block_rows = (canvas.height + BLOCK - 1) / BLOCK;
  for (std::uint32_t block_row = 0; block_row < block_rows; ++block_row) {
    fill_strip(canvas, block_row, strip);
    jpeg_write_raw_data(&cinfo, planes, BLOCK);
    if (sink.error != 0) {
      jpeg_destroy_compress(&cinfo);
      return Failure(os_error_text(sink.error));
    }
  }
  // libjpeg writes the EOI.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (sink.error != 0) return Failure(os_error_text(sink.error));
  return {};
}

Result<void> encode_jpeg(const RgbaRaster& canvas, ByteSink& sink) {
  bool libjpeg_takes_it = canvas.width <= LIBJPEG_MAX_DIMENSION && canvas.height <= LIBJPEG_MAX_DIMENSION;
  return encode_jpeg_using(canvas, sink, libjpeg_takes_it ? JpegScanCoder::Libjpeg : JpegScanCoder::Portable);
}
