/*
 * Writes the marker segments that surround the entropy-coded scan, and prepares the picture as
 * planar strips of eight rows for the coder. The header has to reach the sink before the scan
 * data, and the trailer after it. A strip is sized once for the image width and can be refilled
 * for block row after block row: fill_strip finds the rows in the canvas, fill_strip_from_rows
 * converts and pads them.
 */
#include "output/jpeg_file.h"

#include <algorithm>
#include <cstring>

#include "output/jpeg_ycbcr.h"

namespace {

void put16(ByteSink& sink, std::uint32_t value) {
  sink_byte(sink, static_cast<std::uint8_t>(value >> 8));
  sink_byte(sink, static_cast<std::uint8_t>(value));
}

// `length` counts its own two bytes and the payload, but not FF and the marker byte. For SOF0 that
// is 2 + 6 + 3 * 3 = 17.
void put_marker(ByteSink& sink, std::uint8_t marker, std::uint32_t length) {
  sink_byte(sink, 0xFF);
  sink_byte(sink, marker);
  put16(sink, length);
}

}  // namespace

void write_jpeg_header(ByteSink& sink, std::uint32_t width, std::uint32_t height, const JpegTables& tables) {
  static constexpr std::uint8_t SOI[2] = {0xFF, 0xD8};
  sink_write(sink, SOI, 2);

  static constexpr std::uint8_t JFIF[14] = {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
  put_marker(sink, 0xE0, 2 + sizeof JFIF);
  sink_write(sink, JFIF, sizeof JFIF);

  put_marker(sink, 0xC0, 17);
  sink_byte(sink, 8);
  // Height goes before width. put16 keeps only the low 16 bits, so neither may exceed 65535.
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
    for (std::uint8_t index : JPEG_ZIGZAG) sink_byte(sink, tables.quant[t][index]);
  }

  static constexpr std::uint8_t DHT_CLASS_AND_ID[4] = {0x00, 0x10, 0x01, 0x11};
  for (int h = 0; h < 4; ++h) {
    const HuffmanDefinition& definition = tables.huffman[h];
    // `value_count` must equal the sum of the 16 counts, since a reader derives the number of
    // symbols from them.
    put_marker(sink, 0xC4, static_cast<std::uint32_t>(2 + 1 + 16 + definition.value_count));
    sink_byte(sink, DHT_CLASS_AND_ID[h]);
    sink_write(sink, definition.counts, 16);
    sink_write(sink, definition.values, static_cast<std::size_t>(definition.value_count));
  }

  static constexpr std::uint8_t SCAN[10] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
  put_marker(sink, 0xDA, 2 + sizeof SCAN);
  sink_write(sink, SCAN, sizeof SCAN);
}

void write_jpeg_trailer(ByteSink& sink) {
  static constexpr std::uint8_t EOI[2] = {0xFF, 0xD9};
  sink_write(sink, EOI, 2);
}

Strip make_strip(std::uint32_t width) {
  Strip strip;
  // Rounds up to whole blocks: width 17 gives 24 / 8 * 8 = 24.
  strip.padded_width = (width + JPEG_BLOCK - 1) / JPEG_BLOCK * JPEG_BLOCK;
  strip.samples.resize(std::size_t{3} * JPEG_BLOCK * strip.padded_width);
  return strip;
}

void fill_strip_from_rows(const std::uint8_t* rgba_rows, std::uint32_t width, int rows, Strip& strip) {
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* rgba = rgba_rows + std::size_t{4} * width * r;
    rgba_to_ycbcr(rgba, width, strip.row(0, r), strip.row(1, r), strip.row(2, r));
    for (int c = 0; c < 3; ++c) {
      std::uint8_t* samples = strip.row(c, r);
      std::memset(samples + width, samples[width - 1], strip.padded_width - width);
    }
  }
  // Runs after the column padding because it copies whole padded rows; `rows` must be at least 1.
  for (int r = rows; r < JPEG_BLOCK; ++r)
    for (int c = 0; c < 3; ++c) std::memcpy(strip.row(c, r), strip.row(c, rows - 1), strip.padded_width);
}

void fill_strip(const RgbaRaster& canvas, std::uint32_t block_row, Strip& strip) {
  std::uint32_t first = block_row * JPEG_BLOCK;
  int rows = static_cast<int>(std::min<std::uint32_t>(JPEG_BLOCK, canvas.height - first));
  fill_strip_from_rows(canvas.pixels.data() + std::size_t{4} * canvas.width * first, canvas.width, rows, strip);
}
