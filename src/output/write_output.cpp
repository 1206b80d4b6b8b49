#include "output/write_output.h"

#include <cerrno>
#include <csignal>
#include <new>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/byte_sink.h"
#include "output/encode_jpeg.h"
#include "output/encode_png.h"
#include "output/encode_webp.h"
#include "pipeline/image_format.h"
#include "pipeline/os_error.h"

namespace {

// Paths follow the platform's rules: "/" separates components, repeated
// separators count as one, "." components other than a leading one are
// ignored, and trailing separators add no empty component.

// Drops trailing separators and "." components, never a leading root or a
// leading ".".
std::string_view trim_end(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      return path;
    }
  }
}

// The path without its final component: none for a path without components
// ("") and for the root, "" for a single component ("result.png").
std::optional<std::string_view> parent_of(std::string_view path) {
  path = trim_end(path);
  if (path.empty() || path == "/") return std::nullopt;
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string_view{};
  return trim_end(path.substr(0, slash + 1));
}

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

OutputFailure directory_failure(int error) { return {OutputFailure::Kind::Directory, os_error_text(error)}; }
OutputFailure save_failure(std::string detail) { return {OutputFailure::Kind::Save, std::move(detail)}; }

bool has_encoder(ImageFileFormat format) {
  return format == ImageFileFormat::Png || format == ImageFileFormat::Jpeg || format == ImageFileFormat::WebP;
}

// The encoders' own size limits, checked before any file is touched.
std::optional<std::string> size_error(ImageFileFormat format, const RgbaRaster& canvas) {
  if (format == ImageFileFormat::Jpeg) return jpeg_size_error(canvas.width, canvas.height);
  if (format == ImageFileFormat::WebP) return webp_size_error(canvas.width, canvas.height);
  return std::nullopt;
}

std::optional<std::string> encode(ImageFileFormat format, const RgbaRaster& canvas, ByteSink& sink) {
  switch (format) {
    case ImageFileFormat::Png: return encode_png(canvas, sink);
    case ImageFileFormat::Jpeg: return encode_jpeg(canvas, sink);
    case ImageFileFormat::WebP: return encode_webp_lossless(canvas, sink);
    default: return std::string("no encoder");  // has_encoder() ruled this out
  }
}

// Where the image goes. An ordinary file (new, or replacing one) is written
// to a temporary file beside it and renamed over it when complete, so a
// failed run never leaves a partial file and never damages an existing one.
// Anything else a path can name (a device, a FIFO, a dangling link, a name
// ending in "/", "." or "..") is opened at the path and written in place,
// and the operating system answers for it as for any file it is asked to create.
struct Target {
  bool replace = true;
  std::string path;  // the file that receives the image: the path, or where its link points
};

std::variant<Target, int> choose_target(const std::string& path) {
  std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") return Target{false, path};

  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    // A missing file is created; any other answer (a missing directory
    // above it, no search permission, a name too long) is what creating it
    // would have said.
    return errno == ENOENT ? std::variant<Target, int>(Target{true, path}) : std::variant<Target, int>(errno);
  }
  Target target{true, path};
  if (S_ISLNK(info.st_mode)) {
    // Written through the link, as opening the path would: the link stays.
    if (::stat(path.c_str(), &info) != 0) return Target{false, path};
    if (S_ISREG(info.st_mode)) {
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (resolved == nullptr) return errno;
      target.path = resolved;
      std::free(resolved);
    }
  }
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return Target{false, path};
  // An existing file that could not be opened for writing is not replaced either.
  if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  return target;
}

// Six letters or digits, different on every call.
std::string random_suffix(unsigned attempt) {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) * 6364136223846793005ull ^
                             static_cast<unsigned long long>(::getpid()) << 20 ^ attempt;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(mix >>= 8);
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += ALPHABET[b % (sizeof ALPHABET - 1)];
  return suffix;
}

struct TempFile {
  int fd = -1;
  std::string path;
};

// A new file ".<name>.velvane-XXXXXX" in the target's directory, with the
// permissions of any new file (0666 less the umask): the file descriptor, or
// the errno (a directory without write permission gives EACCES, as creating
// the target itself would).
std::variant<TempFile, int> create_temp_beside(const std::string& target) {
  // Names longer than a directory entry allows after the prefix and suffix
  // get a temporary name without them.
  constexpr std::size_t NAME_LIMIT = 255;
  std::size_t slash = target.rfind('/');
  std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = target.substr(slash + 1);
  std::string stem = name.size() + 16 <= NAME_LIMIT ? "." + name + ".velvane-" : ".velvane-";
  int error = EEXIST;
  for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    std::string path = directory + stem + random_suffix(attempt);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile{fd, path};
    error = errno;
  }
  return error;
}

}  // namespace

int ensure_parent_dirs(const std::string& dir) {
  if (dir.empty()) return 0;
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
    return error;
  }
  // Then downward, the topmost missing one first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (int error = make_directory(*it)) return error;
  return 0;
}

std::optional<OutputFailure> write_output(const RgbaRaster& canvas, const std::string& path) {
  // Over a file-size limit a write fails with EFBIG, reported like any other
  // write failure, instead of the signal ending the process.
  std::signal(SIGXFSZ, SIG_IGN);

  if (std::optional<std::string_view> parent = parent_of(path); parent && !parent->empty())
    if (int error = ensure_parent_dirs(std::string(*parent))) return directory_failure(error);

  // Unlike loading, an empty extension ("result.") is looked up, and not found.
  std::optional<std::string> extension = file_extension(path);
  if (!extension) return save_failure("The image format could not be determined");
  std::optional<ImageFileFormat> format = format_for_extension(*extension);
  if (!format) return save_failure(unrecognized_extension_text(*extension));
  if (!has_encoder(*format))
    return save_failure("The image format `" + std::string(format_display_name(*format)) + "` is not supported");
  if (std::optional<std::string> error = size_error(*format, canvas)) return save_failure(*error);

  std::variant<Target, int> chosen = choose_target(path);
  if (const int* error = std::get_if<int>(&chosen)) return save_failure(os_error_text(*error));
  const Target& target = std::get<Target>(chosen);

  TempFile file;
  if (target.replace) {
    std::variant<TempFile, int> temp = create_temp_beside(target.path);
    if (const int* error = std::get_if<int>(&temp)) return save_failure(os_error_text(*error));
    file = std::get<TempFile>(std::move(temp));
  } else {
    file.fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) return save_failure(os_error_text(errno));
  }

  ByteSink sink;
  sink.fd = file.fd;
  std::optional<std::string> detail;
  try {
    detail = encode(*format, canvas, sink);
  } catch (const std::bad_alloc&) {
    // The encoders' working copies did not fit in memory; the file begun is
    // removed below like after any other failure.
    detail = "Memory limit exceeded";
  }
  // A failed write is the cause of whatever the encoder made of it.
  if (sink.error != 0) {
    detail = os_error_text(sink.error);
  } else if (!detail && !sink_flush(sink)) {
    detail = os_error_text(sink.error);
  }
  if (::close(file.fd) != 0 && !detail) detail = os_error_text(errno);
  // No fsync: the rename alone decides what other processes see, and a
  // power failure is not this program's to survive.
  if (!detail && target.replace && ::rename(file.path.c_str(), target.path.c_str()) != 0)
    detail = os_error_text(errno);
  if (!detail) return std::nullopt;
  if (target.replace) ::unlink(file.path.c_str());
  return save_failure(*detail);
}
