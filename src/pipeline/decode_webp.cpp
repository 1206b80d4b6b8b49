#include "pipeline/decode_webp.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <webp/decode.h>

#include "pipeline/decoded_image.h"
#include "pipeline/load_failure.h"
#include "pipeline/os_error.h"

namespace {

constexpr std::size_t RIFF_HEADER_SIZE = 12;  // "RIFF", payload size, "WEBP"

// "Invalid RIFF signature: [89, 50, 4e, 47]"
std::string bad_signature_text(const std::uint8_t* data) {
  char description[64];
  std::snprintf(description, sizeof description, "Invalid RIFF signature: [%x, %x, %x, %x]", data[0], data[1], data[2],
                data[3]);
  return format_error_text(ImageFileFormat::WebP, description);
}

// libwebp gives only a status code; these are its meanings.
std::string failure_text(VP8StatusCode status, bool animated) {
  switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA: return SHORT_READ_TEXT;  // the data ends early
    case VP8_STATUS_OUT_OF_MEMORY: return std::string(MEMORY_LIMIT_TEXT);
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return format_error_text(ImageFileFormat::WebP, animated ? "animated images are not supported" : "unsupported feature");
    case VP8_STATUS_INVALID_PARAM: return format_error_text(ImageFileFormat::WebP, "invalid parameter");
    case VP8_STATUS_BITSTREAM_ERROR: return format_error_text(ImageFileFormat::WebP, "invalid bitstream");
    default: return format_error_text(ImageFileFormat::WebP, "decoding failed");
  }
}

// libwebp reports a lossy file's alpha plane that it could not allocate as a
// bitstream error. Its alpha decoding takes at most 5 bytes per pixel (the
// plane, and a lossless-coded plane's own pixels); when that much cannot be
// had now that libwebp has freed its memory again, the failure was memory.
bool alpha_memory_available(std::uint32_t width, std::uint32_t height) {
  std::unique_ptr<std::uint8_t[]> probe(new (std::nothrow) std::uint8_t[std::size_t{5} * width * height]);
  return probe != nullptr;
}

}  // namespace

std::variant<PixelBytes, std::string> read_webp_file(const InputFile& file) {
  PixelBytes bytes(RIFF_HEADER_SIZE);
  ReadOutcome head = read_fully(file.fd, bytes.data(), RIFF_HEADER_SIZE);
  if (head.error != 0) return os_error_text(head.error);
  if (head.count < 4) return std::string(SHORT_READ_TEXT);
  if (std::memcmp(bytes.data(), "RIFF", 4) != 0) return bad_signature_text(bytes.data());
  bytes.resize(head.count);
  if (head.count < RIFF_HEADER_SIZE) return bytes;  // libwebp reports the short header
  std::uint64_t payload = std::uint64_t{bytes[4]} | std::uint64_t{bytes[5]} << 8 | std::uint64_t{bytes[6]} << 16 |
                          std::uint64_t{bytes[7]} << 24;
  std::uint64_t rest = payload + 8 > RIFF_HEADER_SIZE ? payload + 8 - RIFF_HEADER_SIZE : 0;
  if (int error = append_rest(file, bytes, rest)) return os_error_text(error);
  return bytes;
}

std::variant<RgbaRaster, std::string> decode_webp(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return std::string(SHORT_READ_TEXT);
  if (std::memcmp(data, "RIFF", 4) != 0) return bad_signature_text(data);

  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(data, size, &features);
  if (status != VP8_STATUS_OK) return failure_text(status, false);
  if (features.has_animation) return failure_text(VP8_STATUS_UNSUPPORTED_FEATURE, true);

  auto width = static_cast<std::uint32_t>(features.width);
  auto height = static_cast<std::uint32_t>(features.height);
  SampleFormat format{features.has_alpha ? SampleLayout::Rgba : SampleLayout::Rgb, 8};
  if (!fits_memory_limit(width, height, format)) return std::string(MEMORY_LIMIT_TEXT);

  // libwebp writes RGBA straight into the raster, with A = 255 for files
  // without alpha; its RGB values are the same in either output mode.
  RgbaRaster raster = make_raster(width, height);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return failure_text(VP8_STATUS_INVALID_PARAM, false);
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = raster.pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(std::size_t{width} * 4);
  config.output.u.RGBA.size = raster.pixels.size();
  status = WebPDecode(data, size, &config);
  WebPFreeDecBuffer(&config.output);  // frees nothing but libwebp's bookkeeping
  if (status == VP8_STATUS_BITSTREAM_ERROR && features.has_alpha && !alpha_memory_available(width, height))
    return std::string(MEMORY_LIMIT_TEXT);
  if (status != VP8_STATUS_OK) return failure_text(status, false);
  return raster;
}
