/*
 * Builds a complete PNG in memory with libdeflate, as a yardstick for the project's own encoder.
 * Each row is filtered into one buffer behind its filter type byte, the buffer is compressed in
 * one call, and the result goes to the sink as chunks. A switch picks between this path and the
 * encoder's two row modes.
 */
#include "support/png_yardstick.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/png_format.h"
#include "output/png_filter.h"

namespace {

constexpr std::size_t IDAT_CHUNK_BYTES = 65536;

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The length field counts the data alone, while the CRC covers type and data. Null data must not
// reach libdeflate_crc32, which would return its initial value and lose the type's checksum.
void write_chunk(ByteSink& sink, const char type[4], const std::uint8_t* data, std::size_t size) {
  std::uint8_t head[8], tail[4];
  put_be32(head, static_cast<std::uint32_t>(size));
  std::memcpy(head + 4, type, 4);
  std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  if (size > 0) crc = libdeflate_crc32(crc, data, size);
  put_be32(tail, crc);
  sink_write(sink, head, 8);
  if (size > 0) sink_write(sink, data, size);
  sink_write(sink, tail, 4);
}

}  // namespace

std::uint8_t choose_png_filter(CpuLevel path, const std::uint8_t* row, const std::uint8_t* above,
                               std::size_t row_bytes, std::uint8_t* out) {
  std::uint64_t sums[4] = {0, 0, 0, 0};
  png_filter_costs(path, row, above, row_bytes, true, sums);
  std::uint8_t type = pick_png_filter(sums);
  png_filter_apply(path, type, row, above, row_bytes, true, out);
  return type;
}

Result<void> encode_png_with_libdeflate(const RgbaRaster& canvas, ByteSink& sink, CpuLevel path) {
  if (canvas.width == 0 || canvas.height == 0) return Failure("Format error encoding Png:\nInvalid image dimensions");
  // Each stream row has one extra byte for the filter type: width 3 gives 12 pixel bytes and 13
  // stream bytes.
  const std::size_t row_bytes = std::size_t{4} * canvas.width, stream_row = row_bytes + 1;
  // PNG filters treat the row above the first as zeros.
  const std::vector<std::uint8_t> zero_row(row_bytes, 0);
  std::vector<std::uint8_t> stream(stream_row * canvas.height);
  for (std::uint32_t y = 0; y < canvas.height; ++y) {
    const std::uint8_t* row = canvas.pixels.data() + y * row_bytes;
    std::uint8_t* out = stream.data() + y * stream_row;
    // The row above comes from the canvas, since filters predict from unfiltered bytes.
    out[0] = choose_png_filter(path, row, y == 0 ? zero_row.data() : row - row_bytes, row_bytes, out + 1);
  }
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
      libdeflate_alloc_compressor(1), libdeflate_free_compressor);
  if (!compressor) return Failure("Out of memory");
  // With the worst-case bound as capacity, compression cannot run out of room.
  std::vector<std::uint8_t> compressed(libdeflate_zlib_compress_bound(compressor.get(), stream.size()));
  const std::size_t size = libdeflate_zlib_compress(compressor.get(), stream.data(), stream.size(),
                                                    compressed.data(), compressed.size());

  sink_write(sink, PNG_SIGNATURE, 8);
  // Bytes left zero select deflate, the standard filter set and no interlacing.
  std::uint8_t ihdr[13] = {};
  put_be32(ihdr, canvas.width);
  put_be32(ihdr + 4, canvas.height);
  ihdr[8] = 8;
  ihdr[9] = PNG_RGBA;
  write_chunk(sink, "IHDR", ihdr, sizeof ihdr);
  // A 150000-byte stream becomes chunks of 65536, 65536 and 18928 bytes.
  for (std::size_t done = 0; done < size; done += IDAT_CHUNK_BYTES) {
    write_chunk(sink, "IDAT", compressed.data() + done, std::min(IDAT_CHUNK_BYTES, size - done));
  }
  write_chunk(sink, "IEND", nullptr, 0);
  return {};
}

Result<void> encode_png_by(const RgbaRaster& canvas, ByteSink& sink, PngDeflater deflater, CpuLevel path) {
  switch (deflater) {
    case PngDeflater::DeflateCoder: return encode_png_using(canvas, sink, path, PngRows::ByWidth);
    case PngDeflater::DeflateCoderInPieces: return encode_png_using(canvas, sink, path, PngRows::InPieces);
    case PngDeflater::Libdeflate: return encode_png_with_libdeflate(canvas, sink, path);
  }
  // Reached only by a value outside the enumerators.
  return Failure("no such deflater");
}
