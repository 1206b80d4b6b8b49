#pragma once
// The backdrop colour the request asks to key out: three components as the
// request gives them, not clamped to 0..255.

#include <cstdint>

struct KeyColour {
  std::int64_t r = 0;
  std::int64_t g = 0;
  std::int64_t b = 0;
};
