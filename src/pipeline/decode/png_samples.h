#pragma once
// The samples of restored PNG scanlines as RGBA pixels, for every colour
// type and bit depth: grey repeats into red, green and blue, a missing alpha
// is 255.
//
// Scanline data (after unfiltering): pixels packed left to right with no gaps;
// samples of 1, 2 and 4 bits fill each byte from its most significant bit,
// 16-bit samples are two bytes, most significant first. Grey (colour type 0)
// is one sample, RGB (2) three, palette indices (3) one, grey+alpha (4) two,
// RGBA (6) four.
//
// What each sample becomes:
// - grey of 1, 2 or 4 bits: scaled to 8 bits by repeating its bits
//   (1 -> 255, 2-bit 1 -> 85, 4-bit 1 -> 17);
// - palette index: the palette's colour with the tRNS alpha of that index
//   (255 past the tRNS entries); an index past the palette gives 0, 0, 0;
// - 16-bit sample v: (v + 128) / 257, the nearest 8-bit value;
// - a key colour from tRNS (grey or RGB) makes pixels whose samples equal it
//   transparent; for 8-bit RGB only the low byte of each key sample counts.

#include <cstddef>
#include <cstdint>

#include "base/png_format.h"
#include "pipeline/decode/sample_format.h"

// Everything the conversion needs, built once per image by make_png_samples.
struct PngSamples {
  std::uint8_t colour_type = PNG_RGBA;
  std::uint8_t depth = 8;
  bool keyed = false;         // grey and RGB: a tRNS key colour applies
  std::uint16_t key[3] = {};  // grey in key[0], or red, green, blue
  // Palette and grey of 8 bits or fewer: the RGBA pixel (bytes in memory
  // order) of each sample value.
  std::uint32_t pixel_of_sample[256] = {};
  // 1, 2 and 4 bits: the pixels of each byte of samples, 8 / depth of them.
  std::uint32_t pixels_of_byte[256][8] = {};
};

// A palette entry as the PLTE chunk stores it.
struct PngPaletteEntry {
  std::uint8_t red = 0, green = 0, blue = 0;
};

// The conversion for a file of this colour type and depth (valid PNG
// combinations only). `palette`/`palette_size` and `alpha`/`alpha_size` (the
// tRNS entries, at most palette_size) matter for palette images only; `key`
// (grey, or red, green, blue) is the tRNS key colour of grey and RGB images,
// or null.
void make_png_samples(PngSamples& samples, std::uint8_t colour_type, std::uint8_t depth, const PngPaletteEntry* palette,
                      std::size_t palette_size, const std::uint8_t* alpha, std::size_t alpha_size,
                      const std::uint16_t* key);

// The layout a file of this colour type and depth decodes to once palettes
// and tRNS are expanded, for sizing against the memory limit.
SampleFormat png_sample_format(std::uint8_t colour_type, std::uint8_t depth, bool has_trns);

// Bytes per complete pixel as the row filters count them (at least 1).
std::size_t png_filter_unit(std::uint8_t colour_type, std::uint8_t depth);

// Bytes of samples in a scanline of `width` pixels, without the filter byte.
std::uint64_t png_row_bytes(std::uint8_t colour_type, std::uint8_t depth, std::uint32_t width);

// Converts pixels [first, first + count) of the scanline `row` to RGBA at
// `rgba` (4 * count bytes, the pixel `first` first). `rgba` may not overlap `row`.
void png_samples_to_rgba(const PngSamples& samples, const std::uint8_t* row, std::size_t first, std::size_t count,
                         std::uint8_t* rgba);

// Converts the pixels first, first + step, ... (count of them) of the
// scanline `row` to RGBA at rgba, rgba + 4 * out_step, ...: an interlaced
// pass's pixels at their places in the image's row.
void png_samples_to_rgba_spaced(const PngSamples& samples, const std::uint8_t* row, std::size_t first,
                                std::size_t step, std::size_t count, std::uint8_t* rgba, std::size_t out_step);
