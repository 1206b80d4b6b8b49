#pragma once
// A check of a raw deflate stream's structure, without producing its bytes:
// for the PNG loader, which inflates a file's image data with libdeflate in
// one call (much faster than zlib on long matches) but must answer exactly
// as zlib would. libdeflate accepts a few things zlib refuses: the length
// symbols 286 and 287, the distance symbols 30 and 31, more than 286 length
// or 30 distance codes, and some incomplete codes. A stream this check passes
// uses none of them, so zlib inflates it to the bytes libdeflate gives.
//
// The check is stricter than zlib where that is simpler (every incomplete
// code but zlib's single-distance and empty distance codes is refused): a
// stream it refuses goes to zlib, which then judges it.

#include <cstddef>
#include <cstdint>

// Whether `data` (n bytes) is one complete deflate stream, ending in its last
// byte, that zlib would inflate to exactly `expected` bytes without a fault.
bool deflate_stream_checks(const std::uint8_t* data, std::size_t n, std::size_t expected);
