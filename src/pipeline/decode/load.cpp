#include "pipeline/decode/load.h"

#include <new>
#include <optional>

#include "base/failure_details.h"
#include "base/image_format.h"
#include "base/os_error.h"
#include "base/path_name.h"
#include "pipeline/decode/decode_jpeg.h"
#include "pipeline/decode/decode_png.h"
#include "pipeline/decode/decode_webp.h"
#include "pipeline/decode/input_file.h"

Result<RgbaRaster> load_rgba(const std::string& path) {
  std::optional<std::string> extension = file_extension(path);
  // Opening comes before the extension is judged: a missing file is an I/O
  // failure whatever its name.
  if (holds_nul(path)) return Failure(NUL_IN_PATH_TEXT);
  OsResult<InputFile> opened = open_input_file(path);
  if (!opened.ok()) return Failure(os_error_text(opened.error));
  const InputFile& file = opened.value;

  if (!extension || extension->empty()) return Failure(FORMAT_UNDETERMINED_TEXT);
  std::optional<ImageFileFormat> format = format_for_extension(*extension);
  if (!format) return Failure(unrecognized_extension_text(*extension));
  try {
    switch (*format) {
      case ImageFileFormat::Png: return decode_png(file);
      case ImageFileFormat::Jpeg: return decode_jpeg_file(file);
      case ImageFileFormat::WebP: return decode_webp_file(file);
      default: return Failure(no_decoder_text(*format));
    }
  } catch (const std::bad_alloc&) {
    // A raster within the budget that the system still cannot provide.
    return Failure(MEMORY_LIMIT_TEXT);
  }
}
