#include "base/image_format.h"

#include <array>
#include <cstdio>

#include "base/path_name.h"
#include "base/utf8.h"

namespace {

struct ExtensionRow {
  std::string_view extension;
  ImageFileFormat format;
};

constexpr std::array<ExtensionRow, 23> EXTENSION_TABLE{{
    {"avif", ImageFileFormat::Avif},     {"jpg", ImageFileFormat::Jpeg},   {"jpeg", ImageFileFormat::Jpeg},
    {"jfif", ImageFileFormat::Jpeg},     {"png", ImageFileFormat::Png},    {"apng", ImageFileFormat::Png},
    {"gif", ImageFileFormat::Gif},       {"webp", ImageFileFormat::WebP},  {"tif", ImageFileFormat::Tiff},
    {"tiff", ImageFileFormat::Tiff},     {"tga", ImageFileFormat::Tga},    {"dds", ImageFileFormat::Dds},
    {"bmp", ImageFileFormat::Bmp},       {"ico", ImageFileFormat::Ico},    {"hdr", ImageFileFormat::Hdr},
    {"exr", ImageFileFormat::OpenExr},   {"pbm", ImageFileFormat::Pnm},    {"pam", ImageFileFormat::Pnm},
    {"ppm", ImageFileFormat::Pnm},       {"pgm", ImageFileFormat::Pnm},    {"pnm", ImageFileFormat::Pnm},
    {"ff", ImageFileFormat::Farbfeld},   {"qoi", ImageFileFormat::Qoi},
}};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view format_display_name(ImageFileFormat format) {
  switch (format) {
    case ImageFileFormat::Png: return "Png";
    case ImageFileFormat::Jpeg: return "Jpeg";
    case ImageFileFormat::Gif: return "Gif";
    case ImageFileFormat::WebP: return "WebP";
    case ImageFileFormat::Pnm: return "Pnm";
    case ImageFileFormat::Tiff: return "Tiff";
    case ImageFileFormat::Tga: return "Tga";
    case ImageFileFormat::Dds: return "Dds";
    case ImageFileFormat::Bmp: return "Bmp";
    case ImageFileFormat::Ico: return "Ico";
    case ImageFileFormat::Hdr: return "Hdr";
    case ImageFileFormat::OpenExr: return "OpenExr";
    case ImageFileFormat::Farbfeld: return "Farbfeld";
    case ImageFileFormat::Avif: return "Avif";
    case ImageFileFormat::Qoi: return "Qoi";
  }
  return "";
}

std::optional<std::string> file_extension(std::string_view path) {
  std::string_view name = final_component(path);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::optional<ImageFileFormat> format_for_extension(std::string_view extension) {
  for (const ExtensionRow& row : EXTENSION_TABLE) {
    if (row.extension.size() != extension.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < extension.size() && same; ++i) same = ascii_lower(extension[i]) == row.extension[i];
    if (same) return row.format;
  }
  return std::nullopt;
}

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
