#include "main/compose_streamed.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/failure_details.h"
#include "base/image_format.h"
#include "base/os_error.h"
#include "base/path_name.h"
#include "output/byte_sink.h"
#include "output/encode_jpeg.h"
#include "output/encode_png.h"
#include "output/jpeg_file.h"
#include "output/output_file.h"
#include "output/write_output.h"
#include "pipeline/decode/decode_jpeg.h"
#include "pipeline/decode/decode_plain_png.h"
#include "pipeline/decode/input_file.h"
#include "pipeline/decode/load.h"
#include "pipeline/stages/chroma_key.h"
#include "pipeline/stages/composite.h"
#include "pipeline/stages/feather.h"
#include "pipeline/stages/fit.h"

namespace {

std::optional<ImageFileFormat> format_by_name(const std::string& path) {
  std::optional<std::string> extension = file_extension(path);
  if (!extension || extension->empty()) return std::nullopt;
  return format_for_extension(*extension);
}

bool is_regular_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// ---- the base, a band of rows at a time -----------------------------------------

struct BaseRows {
  InputFile file;
  JpegRows jpeg;           // a JPEG base, or
  PlainPngRowsPtr png;     // a PNG base the plain path decodes
  // A PNG base met a fault the plain path leaves to libspng: only the
  // whole-raster run can say what the file gives.
  bool left_to_libspng = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t next_row = 0;
};

// The base opened and its header read, when it streams; otherwise none, and
// the whole-raster run decodes (and judges) it.
std::unique_ptr<BaseRows> open_base_rows(const std::string& path) {
  if (holds_nul(path)) return nullptr;
  std::optional<ImageFileFormat> format = format_by_name(path);
  if (format != ImageFileFormat::Jpeg && format != ImageFileFormat::Png) return nullptr;
  OsResult<InputFile> opened = open_input_file(path);
  if (!opened.ok() || !opened.value.regular) return nullptr;
  auto base = std::make_unique<BaseRows>();
  base->file = std::move(opened.value);
  if (format == ImageFileFormat::Jpeg) {
    base->jpeg = open_jpeg_rows(base->file);
    if (!base->jpeg) return nullptr;
    base->width = jpeg_rows_width(*base->jpeg);
    base->height = jpeg_rows_height(*base->jpeg);
  } else {
    base->png = open_plain_png_rows(base->file.fd, base->file.size);
    if (!base->png) return nullptr;
    base->width = plain_png_rows_width(*base->png);
    base->height = plain_png_rows_height(*base->png);
  }
  return base;
}

// The next `count` rows as RGBA, or the base's failure reason. A PNG base's
// fault gives no reason but sets left_to_libspng (and a failure the caller
// then sets aside).
std::optional<Failure> read_base_rows(BaseRows& base, std::uint8_t* rows, std::uint32_t count) {
  base.next_row += count;
  if (base.png) {
    // The last rows come with the rest of the file, up to IEND.
    if (read_plain_png_rows(*base.png, rows, count) &&
        (base.next_row < base.height || finish_plain_png_rows(*base.png)))
      return std::nullopt;
    base.left_to_libspng = true;
    return Failure(Reason::BaseUnreadable);
  }
  Result<void> read = [&]() -> Result<void> {
    try {
      return read_jpeg_rows(*base.jpeg, rows, count);
    } catch (const std::bad_alloc&) {
      return Failure(MEMORY_LIMIT_TEXT);
    }
  }();
  if (read.ok()) return std::nullopt;
  return Failure(Reason::BaseUnreadable, std::move(read).failure().detail);
}

// Decodes the rest of the base without using its rows: whatever fails later
// in the run, a base that fails first is what the run reports.
std::optional<Failure> finish_base(BaseRows& base) {
  constexpr std::uint32_t ROWS = 16;
  std::vector<std::uint8_t> rows;
  try {
    rows.resize(std::size_t{4} * base.width * ROWS);
  } catch (const std::bad_alloc&) {
    return Failure(Reason::BaseUnreadable, MEMORY_LIMIT_TEXT);
  }
  while (base.next_row < base.height) {
    std::uint32_t count = std::min(ROWS, base.height - base.next_row);
    if (std::optional<Failure> failed = read_base_rows(base, rows.data(), count)) return failed;
  }
  return std::nullopt;
}

// ---- the person, a row at a time ---------------------------------------------------

// The person as the blend takes it: loaded whole, then fitted, keyed and
// feathered a row at a time as the bands of the base reach its rows, so that
// no fitted raster exists. Each fitted row is needed once, for the canvas
// row it lands on, and they are taken top to bottom; those below the canvas
// are never made.
struct PersonRows {
  FittedRows fitted;
  PersonPlacement placed;
  std::vector<std::uint8_t> row;  // the current row, keyed and feathered
};

// The person loaded, the box checked and its rows ready to be made, or the
// failure the whole-raster run would give: the person's load first, then the
// box.
Result<PersonRows> prepare_person(const ComposeRequest& request, std::uint32_t base_width, std::uint32_t base_height) {
  try {
    Result<RgbaRaster> person = load_rgba(request.person);
    if (!person.ok()) return Failure(Reason::PersonUnreadable, std::move(person).failure().detail);
    Result<FitSize> size = fit_size(request.box, base_width, base_height);
    if (!size.ok()) return std::move(size).failure();
    PersonRows rows;
    rows.placed = place_person(base_width, base_height, size.value().width, size.value().height, request.box);
    rows.fitted = begin_fitted_rows(std::move(person).value(), size.value());
    rows.row.resize(std::size_t{4} * size.value().width);
    return rows;
  } catch (const std::bad_alloc&) {
    return Failure(Reason::PersonUnreadable, MEMORY_LIMIT_TEXT);
  }
}

// Blends into a band of canvas rows the person rows that land in it, each
// made, keyed and feathered as it is reached (the bands come top to bottom).
// Only the columns that reach the canvas are keyed, the only ones blended;
// once the last row that lands on the canvas is blended, the person goes.
void blend_person_rows(PersonRows& person, const ComposeRequest& request, std::uint8_t* band,
                       std::uint32_t canvas_width, std::uint32_t first_row, std::uint32_t row_count) {
  const PersonRowSpan rows = person_rows_in_band(first_row, row_count, person.placed);
  FittedRows& fitted = person.fitted;
  for (std::size_t r = rows.first; r < rows.end; ++r) {
    std::uint8_t* row = person.row.data();
    next_fitted_row(fitted, row);
    apply_chroma_key_to_pixels(row, person.placed.columns, request.key, request.tolerance);
    feather_row(row, fitted.width, fitted.height, static_cast<std::uint32_t>(r), request.feather);
    blend_person_row_into_band(row, r, band, canvas_width, first_row, person.placed);
  }
  if (rows.end != rows.first && rows.end == person.placed.rows) fitted = FittedRows{};
}

// ---- the output file ------------------------------------------------------------

// Where the image is written while it is made. With its directories in place,
// the file open_output_file opens, which must be unnamed; otherwise an
// unnamed file in the deepest directory that exists, named once the missing
// directories have been made.
struct StreamedFile {
  OutputFile file;          // directories in place: the file that takes the name
  bool directories_missing = false;
  std::string parent;       // when directories_missing: the directory path to make
  int unnamed_fd = -1;      // when directories_missing: the unnamed file
  int fd() const { return directories_missing ? unnamed_fd : file.fd; }
};

void drop_streamed_file(StreamedFile& out) {
  if (out.directories_missing) {
    if (out.unnamed_fd >= 0) ::close(out.unnamed_fd);
    out.unnamed_fd = -1;
  } else {
    abandon_output_file(out.file);
  }
}

// The deepest existing directory above `parent`, when every path between
// them is simply missing; none when anything else stands in the way (that is
// for ensure_parent_dirs to report, at its time).
std::optional<std::string> deepest_existing_directory(const std::string& parent) {
  std::string current = parent;
  for (;;) {
    std::optional<std::string_view> above = parent_of(current);
    if (current.empty()) return std::string(".");
    struct stat info;
    if (::stat(current.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) return current;
      return std::nullopt;
    }
    if (errno != ENOENT || !above) return std::nullopt;
    current = std::string(*above);
  }
}

std::optional<StreamedFile> open_streamed_file(const std::string& path) {
  StreamedFile out;
  std::optional<std::string_view> parent = parent_of(path);
  struct stat info;
  if (parent && !parent->empty() && ::stat(std::string(*parent).c_str(), &info) != 0) {
    // Directories to make; anything but their absence is for
    // ensure_parent_dirs to report.
    if (errno != ENOENT) return std::nullopt;
    std::optional<std::string> existing = deepest_existing_directory(std::string(*parent));
    if (!existing) return std::nullopt;
    out.directories_missing = true;
    out.parent = std::string(*parent);
    out.unnamed_fd = ::open(existing->c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (out.unnamed_fd < 0) return std::nullopt;
    return out;
  }
  if (parent && !parent->empty() && !S_ISDIR(info.st_mode)) return std::nullopt;
  OsResult<OutputFile> opened = open_output_file(path, TemporaryKind::UnnamedOnly);
  if (!opened.ok()) return std::nullopt;
  out.file = opened.value;
  return out;
}

// Copies the complete image from the unnamed file into `file`: 0 or the errno.
int copy_image(int from, int to) {
  std::vector<std::uint8_t> buffer(1 << 16);
  off_t at = 0;
  for (;;) {
    ssize_t got = ::pread(from, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      done += put;
    }
    at += got;
  }
}

bool same_kind_of_file(int a, int b) {
  struct stat first, second;
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_mode == second.st_mode && first.st_uid == second.st_uid && first.st_gid == second.st_gid;
}

// The complete image gets its name as write_output would give it one.
std::optional<Failure> name_streamed_file(StreamedFile& out, const std::string& path) {
  if (!out.directories_missing) {
    if (OsResult<void> finished = finish_output_file(out.file); !finished.ok())
      return Failure(Reason::SaveFailed, os_error_text(finished.error));
    return std::nullopt;
  }
  // The directories are made first; then the file is what open_output_file
  // opens in them, and where that is a new unnamed file like this one, this
  // one takes its place; otherwise the bytes are copied into it.
  OsResult<OutputFile> opened = open_output_file(path, TemporaryKind::Unnamed);
  if (!opened.ok()) {
    drop_streamed_file(out);
    return Failure(Reason::SaveFailed, os_error_text(opened.error));
  }
  OutputFile& file = opened.value;
  if (file.mode == OutputFile::Mode::Unnamed && !file.replacing && same_kind_of_file(file.fd, out.unnamed_fd)) {
    ::close(file.fd);
    file.fd = out.unnamed_fd;
    out.unnamed_fd = -1;
  } else {
    int error = copy_image(out.unnamed_fd, file.fd);
    drop_streamed_file(out);
    if (error != 0) {
      abandon_output_file(file);
      return Failure(Reason::SaveFailed, os_error_text(error));
    }
  }
  if (OsResult<void> finished = finish_output_file(file); !finished.ok())
    return Failure(Reason::SaveFailed, os_error_text(finished.error));
  return std::nullopt;
}

// ---- the run ------------------------------------------------------------------

// The base's failure when it has one (it is decoded to its end first), else
// `later`.
Failure base_first(BaseRows& base, Failure later) {
  if (std::optional<Failure> failed = finish_base(base)) return std::move(*failed);
  return later;
}

// Streams every band of the base through the blend into the encoder.
// Returns the base's failure, or none; the encoder's outcome is in `encoded`.
std::optional<Failure> stream_png(BaseRows& base, PersonRows& person, const ComposeRequest& request, ByteSink& sink,
                                  Result<void>& encoded) {
  PngBands writer;
  try {
    writer = begin_png_rows(base.width, base.height, sink);
  } catch (const std::bad_alloc&) {
    encoded = Failure(MEMORY_LIMIT_TEXT);
    return finish_base(base);
  }
  while (std::uint32_t count = png_band_rows(*writer)) {
    std::uint32_t first = png_band_first_row(*writer);
    std::uint8_t* band = png_band_space(*writer);
    if (std::optional<Failure> failed = read_base_rows(base, band, count)) return failed;
    blend_person_rows(person, request, band, base.width, first, count);
    png_write_band(*writer, sink);
  }
  encoded = finish_png_rows(*writer, sink);
  return std::nullopt;
}

std::optional<Failure> stream_jpeg(BaseRows& base, PersonRows& person, const ComposeRequest& request, ByteSink& sink,
                                   Result<void>& encoded) {
  JpegStrips writer;
  std::vector<std::uint8_t> band;
  try {
    band.resize(std::size_t{4} * base.width * JPEG_BLOCK);
    writer = begin_jpeg_strips(base.width, base.height, sink);
  } catch (const std::bad_alloc&) {
    encoded = Failure(MEMORY_LIMIT_TEXT);
    return finish_base(base);
  }
  while (base.next_row < base.height) {
    std::uint32_t first = base.next_row;
    std::uint32_t count = std::min<std::uint32_t>(JPEG_BLOCK, base.height - first);
    if (std::optional<Failure> failed = read_base_rows(base, band.data(), count)) return failed;
    blend_person_rows(person, request, band.data(), base.width, first, count);
    jpeg_write_strip(*writer, band.data(), static_cast<int>(count), sink);
  }
  encoded = finish_jpeg_strips(*writer, sink);
  return std::nullopt;
}

StreamedOutcome ended(Failure failure) {
  StreamedOutcome outcome;
  outcome.taken = true;
  outcome.failure = std::move(failure);
  return outcome;
}

StreamedOutcome run_streamed(const ComposeRequest& request) {
  StreamedOutcome not_taken;
  // What the output's name decides, judged by name alone as write_output does.
  std::optional<ImageFileFormat> format = format_by_name(request.out);
  if (!format || (*format != ImageFileFormat::Png && *format != ImageFileFormat::Jpeg)) return not_taken;
  if (holds_nul(request.out) || holds_nul(request.person)) return not_taken;
  if (!is_regular_file(request.person)) return not_taken;

  std::unique_ptr<BaseRows> base = open_base_rows(request.base);
  if (!base) return not_taken;
  if (*format == ImageFileFormat::Png ? !png_rows_stream(base->width, base->height)
                                      : !jpeg_strips_stream(base->width, base->height))
    return not_taken;

  // Over a file-size limit a write fails with EFBIG, as in write_output.
  std::signal(SIGXFSZ, SIG_IGN);
  std::optional<StreamedFile> out = open_streamed_file(request.out);
  if (!out) return not_taken;

  // From here on the request is this run's.
  Result<PersonRows> prepared = prepare_person(request, base->width, base->height);
  if (!prepared.ok()) {
    drop_streamed_file(*out);
    Failure failure = base_first(*base, std::move(prepared).failure());
    if (base->left_to_libspng) return not_taken;
    return ended(std::move(failure));
  }
  PersonRows& person = prepared.value();

  auto sink = std::make_unique<ByteSink>();
  sink->fd = out->fd();
  if (!out->directories_missing) {
    sink->allocate_ahead = out->file.allocate_ahead;
    sink->allocate_from = out->file.old_size;
    sink->allocate_limit =
        std::min<std::uint64_t>(out->file.old_allocated, encoded_size_bound(*format, base->width, base->height));
  }
  Result<void> encoded;
  std::optional<Failure> base_failed = *format == ImageFileFormat::Png
                                           ? stream_png(*base, person, request, *sink, encoded)
                                           : stream_jpeg(*base, person, request, *sink, encoded);
  if (base_failed) {
    drop_streamed_file(*out);
    if (base->left_to_libspng) return not_taken;
    return ended(std::move(*base_failed));
  }
  // A failed write is the cause of whatever the encoder made of it.
  if (sink->error != 0) {
    encoded = Failure(os_error_text(sink->error));
  } else if (encoded.ok() && !sink_flush(*sink)) {
    encoded = Failure(os_error_text(sink->error));
  }
  if (out->directories_missing) {
    if (OsResult<void> made = ensure_parent_dirs(out->parent); !made.ok()) {
      drop_streamed_file(*out);
      return ended(Failure(Reason::DirectoryFailed, os_error_text(made.error)));
    }
  }
  if (!encoded.ok()) {
    drop_streamed_file(*out);
    return ended(Failure(Reason::SaveFailed, std::move(encoded).failure().detail));
  }
  if (std::optional<Failure> failed = name_streamed_file(*out, request.out)) return ended(std::move(*failed));

  StreamedOutcome outcome;
  outcome.taken = true;
  outcome.width = base->width;
  outcome.height = base->height;
  return outcome;
}

}  // namespace

StreamedOutcome compose_streamed(const ComposeRequest& request) {
  try {
    return run_streamed(request);
  } catch (const std::bad_alloc&) {
    // Only the steps before the request is taken can get here (every later
    // one catches its own): nothing has been touched yet.
    return {};
  }
}
