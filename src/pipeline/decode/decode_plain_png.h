#pragma once
// The PNG loader's own path for plain files: regular files with no chunks but
// IHDR, PLTE (palette images), tRNS, IDAT and IEND, which are most files.
// A file whose compressed image data is small (at most 4 MiB) and whose
// scanlines fit in its raster is inflated by libdeflate in one call, when a
// check of the stream's structure shows zlib would take it too; otherwise
// zlib inflates the scanlines a batch of rows at a time (a row at a time for
// interlaced files, in pieces for rows longer than a batch), the rows are
// unfiltered (SSE2 for 3 and 4 bytes per pixel) and their samples converted
// straight into the raster, a byte of 1, 2 or 4-bit samples at a time from a
// table. libspng unfilters a byte at a time and expands low bit depths a
// sample at a time, which is most of its time on such files.
//
// Anything else, and any fault at all (a checksum, the stream, a filter byte,
// the file ending), is left to libspng, which decodes the file from its start
// and whose checks and texts apply. So a file decodes here only when every
// check libspng makes on it passes, and to the same pixels.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "base/rgba_raster.h"
#include "pipeline/decode/decode_limit.h"

// The limits both PNG paths apply. Ancillary chunks that libspng keeps (text,
// profiles, Exif, palettes) are never used; they may hold the decoder's
// memory up to the same budget as the pixels, and a file that needs more
// fails as over the limit. No image with a side longer than MAX_PNG_SIDE fits
// the budget even at one byte per pixel.
inline constexpr std::size_t PNG_CHUNK_MEMORY_LIMIT = DECODE_MEMORY_LIMIT;
inline constexpr std::uint32_t MAX_PNG_SIDE = static_cast<std::uint32_t>(DECODE_MEMORY_LIMIT);

// The plain path did not decode the file: it is not plain, or it has a fault.
// libspng then decodes it from its start.
struct LeftToLibspng {};

using PlainPngOutcome = std::variant<RgbaRaster, LeftToLibspng>;

// Decodes the regular file open at fd, read from its current offset (its start).
PlainPngOutcome decode_plain_png(int fd);

// ---- A band of rows at a time -----------------------------------------------
//
// For the streamed run: the same decoding of the same files, its rows handed
// to the caller a band at a time instead of written into a raster. Only
// files whose rows decode whole (not interlaced, scanlines of up to 64 KiB).
// Every fault is one the plain path leaves to libspng, so the caller, having
// used rows already, must then leave the whole file to decode_png.

struct PlainPngRows;
struct PlainPngRowsFree {
  void operator()(PlainPngRows* rows) const;
};
using PlainPngRowsPtr = std::unique_ptr<PlainPngRows, PlainPngRowsFree>;

// After the chunks before the image data, for the regular file open at fd
// (at its start) of `file_size` bytes; nullptr for any other file, a fault,
// or a file too short to hold its rows.
PlainPngRowsPtr open_plain_png_rows(int fd, std::uint64_t file_size);
std::uint32_t plain_png_rows_width(const PlainPngRows& rows);
std::uint32_t plain_png_rows_height(const PlainPngRows& rows);

// The next `count` rows as RGBA into `dest`; false on a fault.
[[nodiscard]] bool read_plain_png_rows(PlainPngRows& rows, std::uint8_t* dest, std::uint32_t count);

// After the last row: the rest of the file up to IEND; false on a fault.
[[nodiscard]] bool finish_plain_png_rows(PlainPngRows& rows);
