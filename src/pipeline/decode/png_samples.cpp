/*
 * Turns restored PNG scanlines into RGBA bytes, doing as much as it can through tables built once
 * per image. make_png_samples fills a PngSamples first; the two converters then only read it, so
 * they can be called for any part of any row of that image. Samples of up to 8 bits in grey and
 * palette images become a lookup of a finished pixel, and those narrower than a byte also have a
 * table for whole bytes. Other layouts are computed from the row directly. The two size helpers
 * and png_sample_format need no tables and can be called before these exist.
 */
#include "pipeline/decode/png_samples.h"

#include <bit>
#include <cstring>

#include "pipeline/decode/sample_format.h"

namespace {

// The word is built by copying bytes, not by shifting, so red comes first in memory whatever the
// byte order, and store() puts the bytes back in that order.
std::uint32_t pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  const std::uint8_t bytes[4] = {r, g, b, a};
  std::uint32_t word;
  std::memcpy(&word, bytes, 4);
  return word;
}

// The bits of a pixel's fourth byte in a 32-bit word read from memory.
constexpr std::uint32_t ALPHA_BITS = std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Sample `index` of a row of samples narrower than a byte.
unsigned packed_sample(const std::uint8_t* row, std::size_t index, unsigned depth) {
  // Samples count from the top bit down. At depth 2, index 5 starts at bit 10: byte 1, shift 8 - 2
  // - 2 = 4, so bits 5 and 4 of that byte.
  std::size_t bit = index * depth;
  unsigned shift = 8 - depth - static_cast<unsigned>(bit % 8);
  return (row[bit / 8] >> shift) & ((1u << depth) - 1);
}

// A copy rather than a word assignment, so `out` needs no alignment.
void store(std::uint8_t* out, std::uint32_t word) { std::memcpy(out, &word, 4); }

// 1, 2 and 4 bits: pixels one at a time up to a byte boundary, then a byte
// of samples at a time from the table, then the rest one at a time.
void packed_to_rgba(const PngSamples& s, const std::uint8_t* row, std::size_t first, std::size_t count,
                    std::uint8_t* out) {
  const unsigned depth = s.depth;
  const std::size_t per_byte = 8 / depth;
  // x and end are pixel positions in the whole row, not in the output. At depth 2 with first 3 and
  // count 6, pixel 3 goes alone, 4 to 7 come from the table entry of byte 1, and 8 goes alone.
  std::size_t x = first, end = first + count;
  for (; x < end && x % per_byte != 0; ++x, out += 4) store(out, s.pixel_of_sample[packed_sample(row, x, depth)]);
  const std::uint8_t* in = row + x / per_byte;
  // The bound keeps a whole group inside the requested range, so a partly wanted last byte never
  // writes past `out`.
  for (; x + per_byte <= end; x += per_byte, out += 4 * per_byte)
    std::memcpy(out, s.pixels_of_byte[*in++], 4 * per_byte);
  for (; x < end; ++x, out += 4) store(out, s.pixel_of_sample[packed_sample(row, x, depth)]);
}

void rgb8_to_rgba(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
  // The last pixel is written outside the loop without a test, so an empty range has to leave
  // here.
  if (count == 0) return;
  // Four bytes read per pixel, the fourth replaced by the alpha; the last
  // pixel's fourth byte may lie past the row, so it goes alone.
  for (std::size_t x = 0; x + 1 < count; ++x, in += 3, out += 4) {
    std::uint32_t word;
    std::memcpy(&word, in, 4);
    // The fourth byte read is the next pixel's red; setting all its bits gives 255 whatever it
    // held.
    word |= ALPHA_BITS;
    std::memcpy(out, &word, 4);
  }
  out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = 255;
}

template <class Pixel>
void each_spaced(std::size_t first, std::size_t step, std::size_t count, std::uint8_t* out, std::size_t out_step,
                 Pixel pixel) {
  for (std::size_t k = 0, x = first; k < count; ++k, x += step, out += 4 * out_step) pixel(x, out);
}

}  // namespace

std::size_t png_filter_unit(std::uint8_t colour_type, std::uint8_t depth) {
  std::size_t channels = colour_type == PNG_RGB          ? 3
                         : colour_type == PNG_RGBA       ? 4
                         : colour_type == PNG_GREY_ALPHA ? 2
                                                         : 1;
  // The division rounds down, so a single 4-bit sample gives 0 and is raised to 1, while 16-bit
  // RGB gives 6.
  std::size_t bytes = channels * depth / 8;
  return bytes == 0 ? 1 : bytes;
}

std::uint64_t png_row_bytes(std::uint8_t colour_type, std::uint8_t depth, std::uint32_t width) {
  std::uint64_t channels = colour_type == PNG_RGB          ? 3
                           : colour_type == PNG_RGBA       ? 4
                           : colour_type == PNG_GREY_ALPHA ? 2
                                                           : 1;
  // Rounds up to whole bytes: 5 pixels of 2 bits are 10 bits, (10 + 7) / 8 = 2 bytes. The 64-bit
  // product cannot overflow for any 32-bit width.
  return (std::uint64_t{width} * channels * depth + 7) / 8;
}

void make_png_samples(PngSamples& s, std::uint8_t colour_type, std::uint8_t depth, const PngPaletteEntry* palette,
                      std::size_t palette_size, const std::uint8_t* alpha, std::size_t alpha_size,
                      const std::uint16_t* key) {
  s.colour_type = colour_type;
  s.depth = depth;
  s.keyed = key != nullptr && (colour_type == PNG_GREY || colour_type == PNG_RGB);
  if (s.keyed) {
    // Copies all three values, so `key` must point to three even for grey, where the last two are
    // then cleared.
    std::memcpy(s.key, key, sizeof s.key);
    if (colour_type == PNG_GREY) s.key[1] = s.key[2] = 0;
  }
  if (colour_type == PNG_PALETTE) {
    for (unsigned i = 0; i < 256; ++i) {
      PngPaletteEntry entry = i < palette_size ? palette[i] : PngPaletteEntry{};
      std::uint8_t a = i < alpha_size ? alpha[i] : 255;
      s.pixel_of_sample[i] = pixel(entry.red, entry.green, entry.blue, a);
    }
  } else if (colour_type == PNG_GREY && depth <= 8) {
    const unsigned top = (1u << depth) - 1;
    for (unsigned v = 0; v <= top; ++v) {
      auto l = static_cast<std::uint8_t>(v * 255 / top);  // the bits repeated: v * 255, 85, 17 or 1
      // Compares the full 16-bit key, so one above `top` makes no sample transparent.
      bool clear = s.keyed && s.key[0] == v;
      s.pixel_of_sample[v] = pixel(l, l, l, clear ? 0 : 255);
    }
  }
  // Comes after the sample table is filled, since each entry here is assembled from it. Depth 4
  // uses only the first 2 of the 8 slots, depth 1 all of them.
  if (depth < 8 && (colour_type == PNG_GREY || colour_type == PNG_PALETTE)) {
    const std::size_t per_byte = 8 / depth;
    for (unsigned byte = 0; byte < 256; ++byte) {
      const std::uint8_t one = static_cast<std::uint8_t>(byte);
      for (std::size_t k = 0; k < per_byte; ++k)
        s.pixels_of_byte[byte][k] = s.pixel_of_sample[packed_sample(&one, k, depth)];
    }
  }
}

SampleFormat png_sample_format(std::uint8_t colour_type, std::uint8_t depth, bool has_trns) {
  SampleFormat format;
  format.depth = depth == 16 ? 16 : 8;
  switch (colour_type) {
    // A tRNS chunk adds an alpha channel even when it holds just a key colour, as keyed pixels
    // become transparent.
    case PNG_GREY: format.layout = has_trns ? SampleLayout::GreyAlpha : SampleLayout::Grey; break;
    case PNG_GREY_ALPHA: format.layout = SampleLayout::GreyAlpha; break;
    case PNG_RGB:
    case PNG_PALETTE: format.layout = has_trns ? SampleLayout::Rgba : SampleLayout::Rgb; break;
    default: format.layout = SampleLayout::Rgba; break;
  }
  return format;
}

void png_samples_to_rgba(const PngSamples& s, const std::uint8_t* row, std::size_t first, std::size_t count,
                         std::uint8_t* out) {
  if (s.depth < 8) return packed_to_rgba(s, row, first, count, out);
  if (s.depth == 8) {
    switch (s.colour_type) {
      case PNG_GREY:
      case PNG_PALETTE: {
        const std::uint8_t* in = row + first;
        for (std::size_t x = 0; x < count; ++x, out += 4) store(out, s.pixel_of_sample[in[x]]);
        return;
      }
      case PNG_GREY_ALPHA: {
        const std::uint8_t* in = row + 2 * first;
        for (std::size_t x = 0; x < count; ++x, in += 2, out += 4) out[0] = out[1] = out[2] = in[0], out[3] = in[1];
        return;
      }
      case PNG_RGB: {
        const std::uint8_t* in = row + 3 * first;
        if (!s.keyed) return rgb8_to_rgba(in, out, count);
        // Narrowing keeps the low byte: a key sample of 0x0112 matches 0x12.
        const auto r = static_cast<std::uint8_t>(s.key[0]), g = static_cast<std::uint8_t>(s.key[1]),
                   b = static_cast<std::uint8_t>(s.key[2]);
        for (std::size_t x = 0; x < count; ++x, in += 3, out += 4) {
          out[0] = in[0], out[1] = in[1], out[2] = in[2];
          out[3] = in[0] == r && in[1] == g && in[2] == b ? 0 : 255;
        }
        return;
      }
      default:
        std::memcpy(out, row + 4 * first, 4 * count);
        return;
    }
  }
  // 16 bits per sample.
  switch (s.colour_type) {
    case PNG_GREY: {
      const std::uint8_t* in = row + 2 * first;
      for (std::size_t x = 0; x < count; ++x, in += 2, out += 4) {
        std::uint16_t v = be16(in);
        out[0] = out[1] = out[2] = sample_16_to_8(v);
        // The key is tested on the 16-bit value, before reduction: 0x1234 and 0x1235 both become
        // 18, but only the one equal to the key turns transparent.
        out[3] = s.keyed && v == s.key[0] ? 0 : 255;
      }
      return;
    }
    case PNG_GREY_ALPHA: {
      const std::uint8_t* in = row + 4 * first;
      for (std::size_t x = 0; x < count; ++x, in += 4, out += 4) {
        out[0] = out[1] = out[2] = sample_16_to_8(be16(in));
        out[3] = sample_16_to_8(be16(in + 2));
      }
      return;
    }
    case PNG_RGB: {
      const std::uint8_t* in = row + 6 * first;
      for (std::size_t x = 0; x < count; ++x, in += 6, out += 4) {
        std::uint16_t r = be16(in), g = be16(in + 2), b = be16(in + 4);
        out[0] = sample_16_to_8(r), out[1] = sample_16_to_8(g), out[2] = sample_16_to_8(b);
        out[3] = s.keyed && r == s.key[0] && g == s.key[1] && b == s.key[2] ? 0 : 255;
      }
      return;
    }
    default: {
      const std::uint8_t* in = row + 8 * first;
      // Alpha is reduced like the colours, so the loop runs over samples, four per pixel.
      for (std::size_t x = 0; x < 4 * count; ++x, in += 2) out[x] = sample_16_to_8(be16(in));
      return;
    }
  }
}

// Output between the spaced pixels is left untouched, so successive passes can fill the same row.
// With step 1, count 3 and out_step 8, neighbouring source pixels land at byte offsets 0, 32 and
// 64.
void png_samples_to_rgba_spaced(const PngSamples& s, const std::uint8_t* row, std::size_t first, std::size_t step,
                                std::size_t count, std::uint8_t* out, std::size_t out_step) {
  // The layouts of most interlaced files go a pixel at a time here; the rest
  // through the one-pixel form of the whole-row conversion.
  if (s.depth < 8) {
    const unsigned depth = s.depth;
    return each_spaced(first, step, count, out, out_step, [&](std::size_t x, std::uint8_t* o) {
      store(o, s.pixel_of_sample[packed_sample(row, x, depth)]);
    });
  }
  if (s.depth == 8 && (s.colour_type == PNG_GREY || s.colour_type == PNG_PALETTE))
    return each_spaced(first, step, count, out, out_step,
                       [&](std::size_t x, std::uint8_t* o) { store(o, s.pixel_of_sample[row[x]]); });
  if (s.depth == 8 && s.colour_type == PNG_RGBA)
    return each_spaced(first, step, count, out, out_step,
                       [&](std::size_t x, std::uint8_t* o) { std::memcpy(o, row + 4 * x, 4); });
  if (s.depth == 8 && s.colour_type == PNG_RGB && !s.keyed) {
    return each_spaced(first, step, count, out, out_step, [&](std::size_t x, std::uint8_t* o) {
      o[0] = row[3 * x], o[1] = row[3 * x + 1], o[2] = row[3 * x + 2], o[3] = 255;
    });
  }
  // Left for this path are 8-bit grey with alpha, 8-bit RGB with a key, and every 16-bit layout.
  each_spaced(first, step, count, out, out_step,
              [&](std::size_t x, std::uint8_t* o) { png_samples_to_rgba(s, row, x, 1, o); });
}
