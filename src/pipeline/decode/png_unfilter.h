#pragma once
// Undoing the PNG row filters (None, Sub, Up, Average, Paeth) on one
// scanline of filtered bytes, in place. The filters are exact integer
// arithmetic on bytes, so the plain loop (the reference) and the SSE2 form
// (every x86-64 has SSE2) give identical bytes.

#include <cstddef>
#include <cstdint>

#include "base/png_format.h"

// Restores `row` (length bytes, filter type `filter` <= 4) from its filtered
// bytes, given the previous scanline already restored (`prior`, all zero for
// the first row) and the bytes per complete pixel `bpp` (1 to 8).
void unfilter_row_plain(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t length,
                         std::size_t bpp);

// The same result; SSE2 for 3 and 4 bytes per pixel, the plain loop otherwise.
void unfilter_row(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t length,
                  std::size_t bpp);

// Restores only bytes [begin, length) of `row`, for a scanline restored in
// pieces: when begin >= bpp, row[begin - bpp, begin) holds the pixel to the
// left (already restored) and prior[begin - bpp, begin) the one above it.
// `begin` is a multiple of bpp; begin 0 is unfilter_row.
void unfilter_row_plain_from(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t begin,
                              std::size_t length, std::size_t bpp);
void unfilter_row_from(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t begin,
                       std::size_t length, std::size_t bpp);
