/*
 * Turns a path into an image format in two separate steps: one cuts the extension from the final
 * path component, the other looks it up in a constant table. The caller joins them, so it can tell
 * a name without an extension from one whose extension is unknown. A third function maps a format
 * back to its name for messages. Nothing here opens a file or keeps state.
 */
#include "base/image_format.h"

#include <array>

#include "base/path_name.h"

namespace {

struct ExtensionRow {
  std::string_view extension;
  ImageFileFormat format;
};

// Keys must be lower case, since the lookup folds only the caller's text. The count must match the
// rows: a spare row would be zero-filled, and its empty key would make "photo." a Png.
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

// Bytes outside A to Z, UTF-8 ones included, pass unchanged whatever the locale.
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
  // Reached only by a value outside the enumerators.
  return "";
}

std::optional<std::string> file_extension(std::string_view path) {
  std::string_view name = final_component(path);
  // Without this test ".." would pass the dot check below and yield an empty extension.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // Only the last dot counts: "a.tar.gz" gives "gz", while ".png" gives none.
  return std::string(name.substr(dot + 1));
}

std::optional<ImageFileFormat> format_for_extension(std::string_view extension) {
  for (const ExtensionRow& row : EXTENSION_TABLE) {
    // Equal lengths keep the index below inside both texts, and rule out prefixes such as "tif"
    // for "tiff".
    if (row.extension.size() != extension.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < extension.size() && same; ++i) same = ascii_lower(extension[i]) == row.extension[i];
    if (same) return row.format;
  }
  return std::nullopt;
}
