#include "base/failure_details.h"

#include <cstdio>

#include "base/utf8.h"

namespace {

// Code points shown as \u{...} rather than as themselves: controls, spaces
// other than U+0020, line and paragraph separators, format characters,
// private use and noncharacters, and the combining marks and variation
// selectors that would otherwise attach to the quote before them.
bool is_unprintable(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range RANGES[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
  };
  if ((c & 0xFFFE) == 0xFFFE) return true;  // U+FFFE, U+FFFF in every plane
  for (const Range& r : RANGES)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

}  // namespace

std::string unrecognized_extension_text(std::string_view extension) {
  // The extension as a quoted string: quote and backslash escaped, \t \r \n
  // \0 for those controls, \u{hex} for other unprintable code points, and
  // \xHH for each byte that is not part of valid UTF-8.
  std::string quoted = "\"";
  char hex[16];
  for (std::size_t i = 0; i < extension.size();) {
    char32_t c = 0;
    std::size_t invalid = 0;
    std::size_t length = utf8_sequence(extension, i, c, invalid);
    if (length == 0) {
      for (std::size_t k = 0; k < invalid; ++k) {
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(extension[i + k]));
        quoted += hex;
      }
      i += invalid;
      continue;
    }
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (c == 0) {
      quoted += "\\0";
    } else if (is_unprintable(c)) {
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      quoted += hex;
    } else {
      quoted.append(extension.substr(i, length));
    }
    i += length;
  }
  quoted += '"';
  return "The file extension `." + quoted + "` was not recognized as an image format";
}

std::string no_decoder_text(ImageFileFormat format) {
  return "The image format " + std::string(format_display_name(format)) + " is not supported";
}

std::string format_error_text(ImageFileFormat format, std::string_view description) {
  std::string text = "Format error decoding " + std::string(format_display_name(format));
  if (!description.empty()) text += ": " + std::string(description);
  return text;
}

std::string unsupported_feature_text(ImageFileFormat format, std::string_view description) {
  return "The decoder for " + std::string(format_display_name(format)) + " does not support the format features " +
         std::string(description);
}

std::string jpeg_bad_start_description(std::uint8_t first, std::uint8_t second) {
  char description[64];
  std::snprintf(description, sizeof description, "Error parsing image. Illegal start bytes:%02X%02X", first, second);
  return description;
}

std::string jpeg_too_many_scans_description(int limit) { return "more than " + std::to_string(limit) + " scans"; }

std::string webp_bad_signature_description(const std::uint8_t signature[4]) {
  char description[64];
  std::snprintf(description, sizeof description, "Invalid RIFF signature: [%x, %x, %x, %x]", signature[0], signature[1],
                signature[2], signature[3]);
  return description;
}

std::string no_encoder_text(ImageFileFormat format) {
  return "The image format `" + std::string(format_display_name(format)) + "` is not supported";
}

std::string jpeg_size_text(std::uint32_t width, std::uint32_t height) {
  return "Format error encoding Jpeg:\nInvalid image size (" + std::to_string(width) + " x " + std::to_string(height) +
         ") to encode as JPEG: width and height must be >= 1 and <= 65535";
}
