#include "output/write_output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <new>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/failure_details.h"
#include "base/image_format.h"
#include "base/os_error.h"
#include "base/path_name.h"
#include "output/byte_sink.h"
#include "output/encode_jpeg.h"
#include "output/encode_png.h"
#include "output/encode_webp.h"
#include "output/output_file.h"

namespace {

bool is_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creating one directory, where another process creating it meanwhile is as
// good as success: 0 or the errno.
int make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int error = errno;
  return error == EEXIST && is_directory(path) ? 0 : error;
}

Failure directory_failure(std::string detail) { return Failure(Reason::DirectoryFailed, std::move(detail)); }
Failure save_failure(std::string detail) { return Failure(Reason::SaveFailed, std::move(detail)); }

bool has_encoder(ImageFileFormat format) {
  return format == ImageFileFormat::Png || format == ImageFileFormat::Jpeg || format == ImageFileFormat::WebP;
}

// The encoders' own size limits, checked before any file is touched.
Result<void> check_size(ImageFileFormat format, const RgbaRaster& canvas) {
  if (format == ImageFileFormat::Jpeg) return check_jpeg_size(canvas.width, canvas.height);
  if (format == ImageFileFormat::WebP) return check_webp_size(canvas.width, canvas.height);
  return {};
}

// Written in place, the output may be a FIFO or pipe whose reader goes away.
// The write then fails with EPIPE and is reported like any other failed
// write, instead of SIGPIPE ending the process (which stays the fate of a
// result line nobody reads). The signal is held back while the file is
// written; the one a failed write raised is taken away before the mask is
// restored, any other arrives then.
sigset_t hold_sigpipe() {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::sigprocmask(SIG_BLOCK, &pipe_only, &previous);
  return previous;
}

void release_sigpipe(const sigset_t& previous, bool raised_by_write) {
  if (raised_by_write) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {}
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

Result<void> encode(ImageFileFormat format, const RgbaRaster& canvas, ByteSink& sink) {
  switch (format) {
    case ImageFileFormat::Png: return encode_png(canvas, sink);
    case ImageFileFormat::Jpeg: return encode_jpeg(canvas, sink);
    case ImageFileFormat::WebP: return encode_webp_lossless(canvas, sink);
    default: return Failure(no_encoder_text(format));  // has_encoder() ruled this out
  }
}

Result<void> write_image(ImageFileFormat format, const RgbaRaster& canvas, OutputFile& file, ByteSink& sink) {
  Result<void> encoded;
  try {
    encoded = encode(format, canvas, sink);
  } catch (const std::bad_alloc&) {
    // The encoders' working copies did not fit in memory; the file begun is
    // abandoned below like after any other failure.
    encoded = Failure(MEMORY_LIMIT_TEXT);
  }
  // A failed write is the cause of whatever the encoder made of it.
  if (sink.error != 0) {
    encoded = Failure(os_error_text(sink.error));
  } else if (encoded.ok() && !sink_flush(sink)) {
    encoded = Failure(os_error_text(sink.error));
  }
  if (!encoded.ok()) {
    abandon_output_file(file);
    return save_failure(std::move(encoded).failure().detail);
  }
  // No fsync: the rename alone decides what other processes see, and a
  // power failure is not this program's to survive.
  if (OsResult<void> finished = finish_output_file(file); !finished.ok()) return save_failure(os_error_text(finished.error));
  return {};
}

}  // namespace

OsResult<void> ensure_parent_dirs(const std::string& dir) {
  if (dir.empty()) return {};
  if (holds_nul(dir)) return OsError{EINVAL};  // write_output reports these with its own text first
  // Upward until a directory is created or found; `missing` collects the
  // paths that could not be created because their parent is missing.
  std::vector<std::string> missing;
  std::string current = dir;
  for (;;) {
    std::optional<std::string_view> parent = parent_of(current);
    if (current.empty() || !parent) break;
    if (::mkdir(current.c_str(), 0777) == 0) break;
    int error = errno;
    if (error == ENOENT) {
      missing.push_back(current);
      current = std::string(*parent);
      continue;
    }
    if (error == EEXIST && is_directory(current)) break;
    return OsError{error};
  }
  // Then downward, the topmost missing one first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (int error = make_directory(*it)) return OsError{error};
  return {};
}

Result<void> write_output(const RgbaRaster& canvas, const std::string& path) {
  return write_output_using(canvas, path, TemporaryKind::Unnamed);
}

Result<void> write_output_using(const RgbaRaster& canvas, const std::string& path, TemporaryKind temporary) {
  // Over a file-size limit a write fails with EFBIG, reported like any other
  // write failure, instead of the signal ending the process.
  std::signal(SIGXFSZ, SIG_IGN);

  // A NUL byte is refused by the first step that would hand the part holding
  // it to the system: the directories for one in the parent, the file's
  // creation (after the format is judged by name) for one in the last component.
  if (std::optional<std::string_view> parent = parent_of(path); parent && !parent->empty()) {
    if (holds_nul(*parent)) return directory_failure(NUL_IN_PATH_TEXT);
    if (OsResult<void> made = ensure_parent_dirs(std::string(*parent)); !made.ok())
      return directory_failure(os_error_text(made.error));
  }

  // Unlike loading, an empty extension ("result.") is looked up, and not found.
  std::optional<std::string> extension = file_extension(path);
  if (!extension) return save_failure(FORMAT_UNDETERMINED_TEXT);
  std::optional<ImageFileFormat> format = format_for_extension(*extension);
  if (!format) return save_failure(unrecognized_extension_text(*extension));
  if (holds_nul(path)) return save_failure(NUL_IN_PATH_TEXT);
  if (!has_encoder(*format))
    return save_failure(no_encoder_text(*format));
  if (Result<void> size = check_size(*format, canvas); !size.ok()) return save_failure(std::move(size).failure().detail);

  OsResult<OutputFile> opened = open_output_file(path, temporary);
  if (!opened.ok()) return save_failure(os_error_text(opened.error));
  OutputFile& file = opened.value;

  ByteSink sink;
  sink.fd = file.fd;
  sink.allocate_ahead = file.allocate_ahead;
  sink.allocate_from = file.old_size;
  sink.allocate_limit = std::min<std::uint64_t>(file.old_allocated, encoded_size_bound(*format, canvas.width, canvas.height));
  const bool in_place = file.mode == OutputFile::Mode::InPlace;
  sigset_t signal_mask{};
  if (in_place) signal_mask = hold_sigpipe();
  Result<void> encoded = write_image(*format, canvas, file, sink);
  if (in_place) release_sigpipe(signal_mask, sink.error == EPIPE);
  return encoded;
}

std::uint64_t encoded_size_bound(ImageFileFormat format, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t w = width, h = height;
  switch (format) {
    case ImageFileFormat::Png:
      // Rows of a filter byte and 4 bytes a pixel; a literal's code has at
      // most 15 bits, and each row may start a block with codes of its own.
      return 2 * h * (4 * w + 1) + 1024 * h + 65536;
    case ImageFileFormat::Jpeg:
      // Per 8x8 block and component at most 64 codes of 16 bits with 11 bits
      // of value each, every byte doubled by stuffing: 432 bytes.
      return ((w + 7) / 8) * ((h + 7) / 8) * 3 * 432 + 4096;
    case ImageFileFormat::WebP:
      // At most 4 codes of 15 bits a pixel, and as much again per pixel of the
      // predictor image (one per 512x512 block), and the codes' description.
      return 8 * (w * h + ((w + 511) / 512) * ((h + 511) / 512)) + 65536;
    default:
      return 0;
  }
}
