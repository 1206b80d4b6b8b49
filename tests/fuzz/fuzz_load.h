#pragma once
// load_rgba on a file of any bytes, named with the extension of one format.
//
// Properties: the call returns (no crash, no leak, no hang); a raster has a
// non-zero size and exactly 4 bytes per pixel, and an image within the
// decode budget; a failure detail belongs to one of the families the loader
// can report.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_input.h"
#include "pipeline/decode/input_file.h"
#include "pipeline/decode/load.h"

// libFuzzer's own mutation, for custom mutators.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace fuzz {

inline bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

inline bool known_failure(std::string_view detail, std::string_view display_name) {
  if (detail == "Memory limit exceeded" || detail == "failed to fill whole buffer") return true;
  if (starts_with(detail, "Format error decoding " + std::string(display_name))) return true;
  if (starts_with(detail, "The decoder for " + std::string(display_name) + " does not support the format features "))
    return true;
  return false;
}

// The raster, or nothing when loading failed (with a known detail).
inline Result<RgbaRaster> check_load(const char* extension, std::string_view display_name, const std::uint8_t* data,
                                     std::size_t size) {
  const std::string& path = scratch_path(extension);
  write_scratch(path, data, size);
  auto loaded = load_rgba(path);
  if (!loaded.ok()) {
    const std::string& detail = loaded.failure().detail;
    if (!known_failure(detail, display_name)) {
      std::fprintf(stderr, "unexpected failure detail: %s\n", detail.c_str());
      std::abort();
    }
    return loaded;
  }
  const RgbaRaster& r = loaded.value();
  FUZZ_CHECK(r.width > 0 && r.height > 0);
  FUZZ_CHECK(r.pixels.size() == std::size_t{4} * r.width * r.height);
  FUZZ_CHECK(std::size_t{r.width} * r.height <= DECODE_MEMORY_LIMIT);
  return loaded;
}

// The scratch file of check_load opened again, for the row readers of the
// streamed run.
inline InputFile open_scratch(const char* extension) {
  OsResult<InputFile> opened = open_input_file(scratch_path(extension));
  FUZZ_CHECK(opened.ok());
  return std::move(opened.value);
}

// Rows are asked for in bands of this many, which no decoder's own row
// group divides, so that bands end inside libjpeg's row groups and PNG's
// blocks.
constexpr std::uint32_t FUZZ_BAND_ROWS = 5;

}  // namespace fuzz
