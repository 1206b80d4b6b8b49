#include "pipeline/decode_jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "pipeline/decoded_image.h"
#include "pipeline/input_file.h"
#include "pipeline/load.h"
#include "pipeline/load_failure.h"

namespace {

// A progressive file may repeat scans without end, and every scan can visit
// every block: past this many (real files have about ten) the file is
// refused rather than decoded for minutes.
constexpr int MAX_SCANS = 500;

// Rows handed to libjpeg per call; it returns at most its own row group.
constexpr int ROWS_PER_READ = 16;

enum class Fault { None, Format, Unsupported, Memory, Truncated };

// libjpeg reports faults by calling error_exit, which must not return; here
// it jumps back to the setjmp of the step that made the call. Only the three
// step functions below call libjpeg, and none of them holds an object with a
// destructor, so the jump skips nothing but libjpeg's own C frames.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  Fault fault = Fault::None;
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void fail(j_common_ptr info, Fault fault) {
  auto* error = reinterpret_cast<ErrorManager*>(info->err);
  error->fault = fault;
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

void on_error_exit(j_common_ptr info) {
  switch (info->err->msg_code) {
    case JERR_SOF_UNSUPPORTED:
    case JERR_BAD_PRECISION:
    case JERR_ARITH_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_CONVERSION_NOTIMPL: fail(info, Fault::Unsupported);
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE: fail(info, Fault::Memory);  // over max_memory_to_use
    default: fail(info, Fault::Format);
  }
}

// Warnings are corrupt-data notes after which libjpeg carries on, as other
// decoders do, except where the data runs out: at the end of the file, or
// at a marker before the scan's data is complete. libjpeg would invent the
// missing rest of the image as grey; here such a file fails, and a header
// claiming a huge image over a few bytes of data fails at once instead of
// being decoded to grey.
void on_emit_message(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace messages
  if (info->err->msg_code == JWRN_JPEG_EOF) fail(info, Fault::Truncated);
  if (info->err->msg_code == JWRN_HIT_MARKER) fail(info, Fault::Format);
}

void on_output_message(j_common_ptr) {}  // nothing reaches standard error

void on_progress(j_common_ptr info) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > MAX_SCANS) {
    auto* error = reinterpret_cast<ErrorManager*>(info->err);
    error->fault = Fault::Format;
    std::snprintf(error->message, sizeof error->message, "more than %d scans", MAX_SCANS);
    std::longjmp(error->jump, 1);
  }
}

struct Session {
  jpeg_decompress_struct info{};
  ErrorManager error;
  jpeg_progress_mgr progress{};
  bool created = false;
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

bool read_header(Session& s, const std::uint8_t* data, std::size_t size) {
  s.info.err = jpeg_std_error(&s.error.base);
  s.error.base.error_exit = on_error_exit;
  s.error.base.emit_message = on_emit_message;
  s.error.base.output_message = on_output_message;
  if (setjmp(s.error.jump)) return false;
  jpeg_create_decompress(&s.info);
  s.created = true;
  // libjpeg's own buffers (a progressive file's coefficients take two bytes
  // per sample) stay within the same budget as the pixels. Setting it also
  // overrides the JPEGMEM environment variable that libjpeg would read.
  s.info.mem->max_memory_to_use = static_cast<long>(DECODE_MEMORY_LIMIT);
  s.progress.progress_monitor = on_progress;
  s.info.progress = &s.progress;
  jpeg_mem_src(&s.info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&s.info, TRUE);
  return true;
}

bool start(Session& s, J_COLOR_SPACE out_space) {
  if (setjmp(s.error.jump)) return false;
  s.info.out_color_space = out_space;
  jpeg_start_decompress(&s.info);
  return true;
}

// Adobe CMYK files store inverted ink (255 = no ink), and libjpeg passes the
// samples on as stored (YCCK converted to that same CMYK). Each colour is the
// ink's complement darkened by black: R = round(C * K / 255), likewise G from
// M and B from Y. Files without the Adobe marker are read the same way, as
// practically every CMYK JPEG comes from software that writes inverted ink.
void cmyk_to_rgba(std::uint8_t* pixels, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* p = pixels + 4 * i;
    unsigned k = p[3];
    p[0] = static_cast<std::uint8_t>((p[0] * k + 127) / 255);
    p[1] = static_cast<std::uint8_t>((p[1] * k + 127) / 255);
    p[2] = static_cast<std::uint8_t>((p[2] * k + 127) / 255);
    p[3] = 255;
  }
}

// Rows go straight into the raster: libjpeg writes RGBA itself for grey,
// YCbCr and RGB files, and four CMYK bytes per pixel, converted in place.
bool read_rows(Session& s, PixelBytes& raster, bool cmyk) {
  if (setjmp(s.error.jump)) return false;
  const std::size_t stride = std::size_t{s.info.output_width} * 4;
  std::uint8_t* pixels = raster.data();
  PresentAhead ahead{raster};
  while (s.info.output_scanline < s.info.output_height) {
    JSAMPROW rows[ROWS_PER_READ];
    JDIMENSION first = s.info.output_scanline;
    JDIMENSION wanted = std::min<JDIMENSION>(ROWS_PER_READ, s.info.output_height - first);
    ahead.before_writing((first + wanted) * stride);
    for (JDIMENSION i = 0; i < wanted; ++i) rows[i] = pixels + (first + i) * stride;
    JDIMENSION got = jpeg_read_scanlines(&s.info, rows, wanted);
    if (cmyk) cmyk_to_rgba(pixels + first * stride, std::size_t{got} * s.info.output_width);
  }
  return true;
}

std::string failure_text(const ErrorManager& error) {
  switch (error.fault) {
    case Fault::Unsupported: return unsupported_feature_text(ImageFileFormat::Jpeg, error.message);
    case Fault::Memory: return std::string(MEMORY_LIMIT_TEXT);
    default: return format_error_text(ImageFileFormat::Jpeg, error.message);
  }
}

}  // namespace

std::variant<RgbaRaster, std::string> decode_jpeg(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::string(SHORT_READ_TEXT);
  if (data[0] != 0xFF || data[1] != 0xD8) {
    char description[64];
    std::snprintf(description, sizeof description, "Error parsing image. Illegal start bytes:%02X%02X", data[0], data[1]);
    return format_error_text(ImageFileFormat::Jpeg, description);
  }

  Session s;
  if (!read_header(s, data, size)) return failure_text(s.error);

  SampleFormat format{s.info.jpeg_color_space == JCS_GRAYSCALE ? SampleLayout::Grey : SampleLayout::Rgb, 8};
  if (!fits_memory_limit(s.info.image_width, s.info.image_height, format)) return std::string(MEMORY_LIMIT_TEXT);

  bool cmyk = s.info.jpeg_color_space == JCS_CMYK || s.info.jpeg_color_space == JCS_YCCK;
  if (!start(s, cmyk ? JCS_CMYK : JCS_EXT_RGBA)) return failure_text(s.error);

  RgbaRaster raster = make_raster(s.info.output_width, s.info.output_height);
  if (!read_rows(s, raster.pixels, cmyk)) return failure_text(s.error);
  // The rest of the file (EOI and whatever follows it) is not read.
  return raster;
}
