#include "pipeline/decode/decode_jpeg.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
#include <jpegint.h>  // the marker reader's count of stray bytes
// clang-format on

#include "base/failure_details.h"
#include "base/os_error.h"
#include "base/page_memory.h"
#include "pipeline/decode/decode_limit.h"
#include "pipeline/decode/input_file.h"
#include "pipeline/decode/jpeg_scan_count.h"
#include "pipeline/decode/sample_format.h"

namespace {

// A progressive file may repeat scans without end, and every scan can visit
// every block: past this many (real files have about ten) the file is
// refused rather than decoded for minutes.
constexpr int MAX_SCANS = 500;

// Rows handed to libjpeg per call; it returns at most its own row group.
constexpr int ROWS_PER_READ = 16;

// Bytes read from the file per refill of libjpeg's input: large enough that
// libjpeg-turbo's fast Huffman path (which wants some kilobytes ahead of it)
// covers nearly all of the data, small beside any image.
constexpr std::size_t SOURCE_BUFFER_SIZE = 65536;

enum class Fault { None, Format, Unsupported, Memory, Truncated, Io };

// Where libjpeg's bytes come from. libjpeg asks for more through
// fill_input_buffer whenever it has used up what it was given: first the
// two signature bytes already read from the file, then the file's next bytes,
// read into `buffer` as they are wanted. So the file is read only as far as
// the image needs, whatever follows it.
//
// When the data runs out after the header, the source hands on a made-up
// EOI marker and records it in `ended`: a file that lacks only its final EOI
// then loads, while decoding that still wants scan data past the end is
// caught where libjpeg notices it (see on_emit_message). The data also
// counts as ended where libjpeg's marker reader has skipped more than
// STRAY_DATA_LIMIT stray bytes in one run looking for a marker: no JPEG
// writer puts such a run between its markers, and a hole or an endless
// stream after a cut file is not read on.
struct Source {
  jpeg_source_mgr base{};
  int fd = -1;                   // the file the rest comes from
  bool seekable = false;         // a regular file: later bytes can be read ahead with pread
  std::uint8_t* buffer = nullptr;  // SOURCE_BUFFER_SIZE bytes
  std::uint64_t end_offset = 0;  // stream offset just past the bytes handed to libjpeg
  bool may_end_early = false;    // the header is read: a missing EOI may be made up
  bool ended = false;            // the data ran out and a made-up EOI was handed on
};

// libjpeg reports faults by calling error_exit, which must not return; here
// it jumps back to the setjmp of the step that made the call. Only the three
// step functions below call libjpeg, and none of them holds an object with a
// destructor, so the jump skips nothing but libjpeg's own C frames.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  Fault fault = Fault::None;
  int os_error = 0;  // errno of a failed read, for Fault::Io
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void fail(j_common_ptr info, Fault fault) {
  auto* error = reinterpret_cast<ErrorManager*>(info->err);
  error->fault = fault;
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// The data ended before the image did: libjpeg's own text for that.
[[noreturn]] void fail_truncated(j_common_ptr info) {
  info->err->msg_code = JWRN_JPEG_EOF;
  fail(info, Fault::Truncated);
}

[[noreturn]] void fail_io(j_common_ptr info, int os_error) {
  auto* error = reinterpret_cast<ErrorManager*>(info->err);
  error->fault = Fault::Io;
  error->os_error = os_error;
  std::longjmp(error->jump, 1);
}

[[noreturn]] void fail_scan_count(j_common_ptr info) {
  auto* error = reinterpret_cast<ErrorManager*>(info->err);
  error->fault = Fault::Format;
  std::snprintf(error->message, sizeof error->message, "%s", jpeg_too_many_scans_description(MAX_SCANS).c_str());
  std::longjmp(error->jump, 1);
}

bool data_ended(j_common_ptr info) {
  if (info->is_decompressor == 0) return false;
  auto* src = reinterpret_cast<j_decompress_ptr>(info)->src;
  return src != nullptr && reinterpret_cast<Source*>(src)->ended;
}

void on_error_exit(j_common_ptr info) {
  // Whatever libjpeg made of the made-up marker, the file was cut short.
  if (data_ended(info)) fail_truncated(info);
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
// decoders do, except where the data runs out: libjpeg would invent the
// missing rest of the image as grey; here such a file fails, and a header
// claiming a huge image over a few bytes of data fails at once instead of
// being decoded to grey. The Huffman decoder warns JWRN_HIT_MARKER only when
// it needs bits beyond the marker that ends a scan's data, so a scan that is
// complete before a made-up EOI passes, and one cut short does not.
void on_emit_message(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace messages
  if (info->err->msg_code == JWRN_JPEG_EOF) fail(info, Fault::Truncated);
  if (info->err->msg_code == JWRN_HIT_MARKER) {
    if (data_ended(info)) fail_truncated(info);
    fail(info, Fault::Format);
  }
}

void on_output_message(j_common_ptr) {}  // nothing reaches standard error

void on_init_source(j_decompress_ptr) {}
void on_term_source(j_decompress_ptr) {}

boolean on_fill_input_buffer(j_decompress_ptr info) {
  auto* src = reinterpret_cast<Source*>(info->src);
  // Outside a scan's data (in the header, or between scans) the marker
  // reader's count is the current run of stray bytes. (Inside a scan it
  // also gathers the unused bits that restart markers discard.)
  bool in_scan = info->global_state != DSTATE_INHEADER && info->input_iMCU_row < info->total_iMCU_rows;
  bool stray_run = !in_scan && info->marker->discarded_bytes > STRAY_DATA_LIMIT;
  if (src->fd >= 0 && !src->ended && !stray_run) {
    ssize_t got;
    do {
      got = read(src->fd, src->buffer, SOURCE_BUFFER_SIZE);
    } while (got < 0 && errno == EINTR);
    if (got < 0) fail_io(reinterpret_cast<j_common_ptr>(info), errno);
    if (got > 0) {
      src->base.next_input_byte = src->buffer;
      src->base.bytes_in_buffer = static_cast<std::size_t>(got);
      src->end_offset += static_cast<std::uint64_t>(got);
      return TRUE;
    }
  }
  // The data has ended. Inside the header that is a cut file. The
  // arithmetic decoder reads past the end of a scan's data without a sign
  // of whether it needed those bits, so for it a cut scan and a missing EOI
  // look alike: both fail.
  if (!src->may_end_early || info->arith_code) fail_truncated(reinterpret_cast<j_common_ptr>(info));
  static const JOCTET MADE_UP_EOI[2] = {0xFF, static_cast<JOCTET>(JPEG_EOI)};
  src->ended = true;
  src->base.next_input_byte = MADE_UP_EOI;
  src->base.bytes_in_buffer = sizeof MADE_UP_EOI;
  return TRUE;
}

void on_skip_input_data(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = info->src;
  auto left = static_cast<std::size_t>(count);
  while (left > src->bytes_in_buffer) {
    left -= src->bytes_in_buffer;
    src->bytes_in_buffer = 0;
    (*src->fill_input_buffer)(info);
  }
  src->next_input_byte += left;
  src->bytes_in_buffer -= left;
}

// The number of scans of the file as libjpeg would read them, counted
// without decoding any (see jpeg_scan_count.h): by pread from just after the
// SOI marker of a seekable file, which leaves the file position to libjpeg. Counting stops once it passes
// MAX_SCANS. A read failure ends the count early; decoding meets it again.
std::uint64_t count_scans_ahead(const Source& src, std::uint8_t* buffer) {
  ScanCounter counter;
  std::uint64_t offset = 2;
  for (;;) {
    ssize_t got;
    do {
      got = pread(src.fd, buffer, SOURCE_BUFFER_SIZE, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) break;
    offset += static_cast<std::uint64_t>(got);
    if (!count_scans(counter, buffer, static_cast<std::size_t>(got), MAX_SCANS)) break;
  }
  return counter.scans;
}

struct Session {
  jpeg_decompress_struct info{};
  ErrorManager error;
  Source source;
  bool created = false;
  bool multi_scan = false;
  bool count_ahead = false;              // count the scans before the first one is decoded
  std::uint8_t* count_buffer = nullptr;  // SOURCE_BUFFER_SIZE bytes, for a seekable file
  unsigned components_seen = 0;          // bit per component index that some scan carried
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// `first` holds the stream's first bytes; when `source.fd` is set, the rest
// comes from that file.
bool read_header(Session& s, const std::uint8_t* first, std::size_t first_size) {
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
  Source& src = s.source;
  src.base.next_input_byte = first;
  src.base.bytes_in_buffer = first_size;
  src.base.init_source = on_init_source;
  src.base.fill_input_buffer = on_fill_input_buffer;
  src.base.skip_input_data = on_skip_input_data;
  src.base.resync_to_restart = jpeg_resync_to_restart;
  src.base.term_source = on_term_source;
  s.info.src = &src.base;
  jpeg_read_header(&s.info, TRUE);
  src.may_end_early = true;
  s.multi_scan = jpeg_has_multiple_scans(&s.info) != 0;
  s.count_ahead = s.multi_scan && src.seekable;
  return true;
}

// Whether the scans read so far carry the whole image: every coefficient of
// every component refined to full precision (progressive), or every
// component in some scan (sequential).
bool covers_image(const Session& s) {
  if (s.info.progressive_mode) {
    for (int c = 0; c < s.info.num_components; ++c)
      for (int k = 0; k < DCTSIZE2; ++k)
        if (s.info.coef_bits[c][k] != 0) return false;
    return true;
  }
  unsigned all = (1u << s.info.num_components) - 1;
  return (s.components_seen & all) == all;
}

void note_scan(Session& s) {
  for (int i = 0; i < s.info.comps_in_scan; ++i) s.components_seen |= 1u << s.info.cur_comp_info[i]->component_index;
}

// A multi-scan file's scans, read into libjpeg's coefficients. A file whose
// scans can all be seen (a regular file) has them counted
// first, and too many are refused before any work on them; a stream is
// refused when its scan number passes the limit, so its work is at most
// that many scans, each bounded by the image size. Reading ends at EOI, or
// as soon as a scan's data has made the image complete: nothing after that
// belongs to the image (a missing EOI, and whatever follows the file, are
// never read).
void read_scans(Session& s) {
  auto* info = reinterpret_cast<j_common_ptr>(&s.info);
  if (s.count_ahead && count_scans_ahead(s.source, s.count_buffer) > MAX_SCANS) fail_scan_count(info);
  note_scan(s);
  for (;;) {
    int got = jpeg_consume_input(&s.info);
    if (got == JPEG_REACHED_EOI || got == JPEG_SUSPENDED) return;
    if (got == JPEG_REACHED_SOS) {
      if (s.info.input_scan_number > MAX_SCANS) fail_scan_count(info);
      note_scan(s);
    } else if (got == JPEG_SCAN_COMPLETED && covers_image(s)) {
      return;
    }
  }
}

// Multi-scan files are decoded in libjpeg's buffered-image mode, which lets
// the loader decide where the input ends; the one output pass then shows
// every scan read.
bool start(Session& s, J_COLOR_SPACE out_space) {
  if (setjmp(s.error.jump)) return false;
  s.info.out_color_space = out_space;
  s.info.buffered_image = s.multi_scan ? TRUE : FALSE;
  jpeg_start_decompress(&s.info);
  if (s.multi_scan) {
    read_scans(s);
    jpeg_start_output(&s.info, s.info.input_scan_number);
  }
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

// Whether a multi-scan file whose data ran out before its EOI marker still
// carried the whole image. A file cut between two scans fails like one cut
// inside a scan, instead of loading as a blurred or colourless picture.
bool scans_complete(const Session& s) { return !s.source.ended || !s.multi_scan || covers_image(s); }

Failure failure_text(const ErrorManager& error) {
  switch (error.fault) {
    case Fault::Unsupported: return Failure(unsupported_feature_text(ImageFileFormat::Jpeg, error.message));
    case Fault::Memory: return Failure(MEMORY_LIMIT_TEXT);
    case Fault::Io: return Failure(os_error_text(error.os_error));
    default: return Failure(format_error_text(ImageFileFormat::Jpeg, error.message));
  }
}

Failure truncated_failure() { return Failure(format_error_text(ImageFileFormat::Jpeg, JPEG_CUT_DESCRIPTION)); }

Failure bad_start_failure(const std::uint8_t* data) {
  return Failure(format_error_text(ImageFileFormat::Jpeg, jpeg_bad_start_description(data[0], data[1])));
}

Result<RgbaRaster> decode(Session& s, const std::uint8_t* first, std::size_t first_size) {
  if (!read_header(s, first, first_size)) return failure_text(s.error);

  SampleFormat format{s.info.jpeg_color_space == JCS_GRAYSCALE ? SampleLayout::Grey : SampleLayout::Rgb, 8};
  if (!fits_memory_limit(s.info.image_width, s.info.image_height, format)) return Failure(MEMORY_LIMIT_TEXT);

  bool cmyk = s.info.jpeg_color_space == JCS_CMYK || s.info.jpeg_color_space == JCS_YCCK;
  if (!start(s, cmyk ? JCS_CMYK : JCS_EXT_RGBA)) return failure_text(s.error);
  if (!scans_complete(s)) return truncated_failure();

  RgbaRaster raster = make_raster(s.info.output_width, s.info.output_height);
  if (!read_rows(s, raster.pixels, cmyk)) return failure_text(s.error);
  // The rest of the file (EOI and whatever follows it) is not read.
  return raster;
}

}  // namespace

Result<RgbaRaster> decode_jpeg_file(const InputFile& file) {
  std::uint8_t signature[2];
  ReadOutcome head = read_fully(file.fd, signature, 2);
  if (head.error != 0) return Failure(os_error_text(head.error));
  if (head.count < 2) return Failure(SHORT_READ_TEXT);
  if (signature[0] != 0xFF || signature[1] != 0xD8) return bad_start_failure(signature);
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[SOURCE_BUFFER_SIZE]);
  std::unique_ptr<std::uint8_t[]> count_buffer;
  if (file.regular) count_buffer.reset(new std::uint8_t[SOURCE_BUFFER_SIZE]);
  Session s;
  s.source.fd = file.fd;
  s.source.seekable = file.regular;
  s.source.buffer = buffer.get();
  s.source.end_offset = 2;
  s.count_buffer = count_buffer.get();
  return decode(s, signature, 2);
}

// ---- rows for the streamed run ----------------------------------------------

struct JpegRowReader {
  Session s;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint8_t signature[2] = {};
  bool spent = false;
};

void JpegRowReaderFree::operator()(JpegRowReader* reader) const { delete reader; }

namespace {

// One group of rows straight into the caller's rows, as read_rows does into
// the raster.
bool read_row_group(Session& s, std::uint8_t* rows, std::uint32_t count) {
  if (setjmp(s.error.jump)) return false;
  const std::size_t stride = std::size_t{s.info.output_width} * 4;
  for (std::uint32_t done = 0; done < count;) {
    JSAMPROW pointers[ROWS_PER_READ];
    JDIMENSION wanted = std::min<JDIMENSION>(ROWS_PER_READ, count - done);
    for (JDIMENSION i = 0; i < wanted; ++i) pointers[i] = rows + (done + i) * stride;
    JDIMENSION got = jpeg_read_scanlines(&s.info, pointers, wanted);
    if (got == 0) {  // asked for rows past the last one
      s.error.fault = Fault::Format;
      std::snprintf(s.error.message, sizeof s.error.message, "no rows left");
      return false;
    }
    done += got;
  }
  return true;
}

}  // namespace

JpegRows open_jpeg_rows(const InputFile& file) {
  JpegRows reader(new JpegRowReader);
  ReadOutcome head = read_fully(file.fd, reader->signature, 2);
  if (head.error != 0 || head.count < 2 || reader->signature[0] != 0xFF || reader->signature[1] != 0xD8) return {};
  reader->buffer.reset(new std::uint8_t[SOURCE_BUFFER_SIZE]);
  Session& s = reader->s;
  s.source.fd = file.fd;
  s.source.seekable = file.regular;
  s.source.buffer = reader->buffer.get();
  s.source.end_offset = 2;
  if (!read_header(s, reader->signature, 2) || s.multi_scan) return {};
  SampleFormat format{s.info.jpeg_color_space == JCS_GRAYSCALE ? SampleLayout::Grey : SampleLayout::Rgb, 8};
  if (!fits_memory_limit(s.info.image_width, s.info.image_height, format)) return {};
  if (s.info.jpeg_color_space == JCS_CMYK || s.info.jpeg_color_space == JCS_YCCK) return {};
  if (!start(s, JCS_EXT_RGBA)) return {};
  // Every block of the scan takes at least two bits (a DC and an AC code of
  // one bit each, at the shortest). A file too short to hold that many is
  // damaged: decode_jpeg_file finds where, before the rest of the run costs
  // anything.
  std::uint64_t blocks = 0;
  for (int c = 0; c < s.info.num_components; ++c)
    blocks += std::uint64_t{s.info.comp_info[c].width_in_blocks} * s.info.comp_info[c].height_in_blocks;
  const std::uint64_t scan_start = s.source.end_offset - s.source.base.bytes_in_buffer;
  if (scan_start > file.size || (file.size - scan_start) * 4 < blocks) return {};
  return reader;
}

std::uint32_t jpeg_rows_width(const JpegRowReader& reader) { return reader.s.info.output_width; }
std::uint32_t jpeg_rows_height(const JpegRowReader& reader) { return reader.s.info.output_height; }

Result<void> read_jpeg_rows(JpegRowReader& reader, std::uint8_t* rows, std::uint32_t count) {
  if (reader.spent) return Failure(format_error_text(ImageFileFormat::Jpeg, "rows read past a failure"));
  if (!read_row_group(reader.s, rows, count)) {
    reader.spent = true;
    return failure_text(reader.s.error);
  }
  return {};
}
