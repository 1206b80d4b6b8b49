/*
 * Turns a path into an RGBA raster or a failure text. The file is opened first, then its extension
 * alone picks the decoder. The PNG and JPEG decoders take the open file, while WebP is read into
 * memory before it is decoded. Failures travel as the string side of the variant, and running out
 * of memory while decoding becomes one too.
 */
#include "pipeline/load.h"

#include <new>
#include <optional>

#include "pipeline/decode_jpeg.h"
#include "pipeline/decode_png.h"
#include "pipeline/decode_webp.h"
#include "pipeline/image_format.h"
#include "pipeline/input_file.h"
#include "pipeline/load_failure.h"
#include "pipeline/os_error.h"

namespace {

std::variant<RgbaRaster, std::string> load_webp(const InputFile& file) {
  auto bytes = read_webp_file(file);
  if (auto* failure = std::get_if<std::string>(&bytes)) return std::move(*failure);
  const PixelBytes& data = std::get<PixelBytes>(bytes);
  return decode_webp(data.data(), data.size());
}

}  // namespace

std::variant<RgbaRaster, std::string> load_rgba(const std::string& path) {
  std::optional<std::string> extension = file_extension(path);
  // Opening comes before the extension is judged: a missing file is an I/O
  // failure whatever its name.
  auto opened = open_input_file(path);
  if (auto* failure = std::get_if<std::string>(&opened)) return std::move(*failure);
  // A reference into `opened`, which has to outlive the decoder calls below.
  const InputFile& file = std::get<InputFile>(opened);

  // No extension and an empty one share this text; an unknown extension gets its own below.
  if (!extension || extension->empty()) return std::string("The image format could not be determined");
  std::optional<ImageFileFormat> format = format_for_extension(*extension);
  if (!format) return unrecognized_extension_text(*extension);
  try {
    switch (*format) {
      case ImageFileFormat::Png: return decode_png(file);
      case ImageFileFormat::Jpeg: return decode_jpeg_file(file);
      case ImageFileFormat::WebP: return load_webp(file);
      default: return "The image format " + std::string(format_display_name(*format)) + " is not supported";
    }
  } catch (const std::bad_alloc&) {
    // A raster within the budget that the system still cannot provide.
    return std::string(MEMORY_LIMIT_TEXT);
  }
}
