/*
 * Decodes UTF-8 one sequence at a time, the lead byte fixing the length and the range of the
 * second byte; validation walks the text with the same decoder, skipping ASCII in blocks of eight.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

// i must be below text.size(), since the lead byte is read unchecked; on failure out may hold a
// partial value.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& out, std::size_t& invalid) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, out = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, out = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, out = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    invalid = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size() || byte(i + k) < low || byte(i + k) > high) {
      // The k bytes before this one fitted: E2 82 41 gives 2, leaving 41 to be read afresh.
      invalid = k;
      return 0;
    }
    out = (out << 6) | (byte(i + k) & 0x3F);
    // The narrowed range holds for the second byte only.
    low = 0x80, high = 0xBF;
  }
  return length;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time while the text is plain ASCII.
    if (n - i >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s + i, 8);
      // Every ASCII byte has its top bit clear, so the test works in either byte order.
      if ((chunk & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    char32_t code_point;
    std::size_t invalid;
    std::size_t length = utf8_sequence(bytes, i, code_point, invalid);
    if (length == 0) return false;
    i += length;
  }
  return true;
}
