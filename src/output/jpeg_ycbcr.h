#pragma once
// The colour conversion of the JPEG writer.

#include <cstddef>
#include <cstdint>

// Y, Cb and Cr of `count` RGBA pixels into three planes, alpha ignored:
//   Y  = (19595 R + 38469 G +  7471 B +   32767) >> 16
//   Cb = (-11059 R - 21709 G + 32768 B + 8421375) >> 16
//   Cr = (32768 R - 27439 G -  5329 B + 8421375) >> 16
// (8421375 = 128 * 65536 + 32767; every result lies in 0..255.)
// rgba_to_ycbcr uses SSE2 where the target has it (every x86-64), with
// rgba_to_ycbcr_plain, the reference, for the rest; both give the same bytes.
void rgba_to_ycbcr(const std::uint8_t* rgba, std::size_t count, std::uint8_t* y, std::uint8_t* cb,
                   std::uint8_t* cr);
void rgba_to_ycbcr_plain(const std::uint8_t* rgba, std::size_t count, std::uint8_t* y, std::uint8_t* cb,
                         std::uint8_t* cr);
