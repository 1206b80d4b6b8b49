#pragma once
// How much memory one decoded image may take.

#include <cstddef>

// The decoded buffer of one image, width * height * bytes per pixel of its
// decoded layout, may not exceed 512 MiB: a hard cap on what a hostile
// header can make the process allocate.
inline constexpr std::size_t DECODE_MEMORY_LIMIT = 536870912;
