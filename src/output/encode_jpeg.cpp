#include "output/encode_jpeg.h"

// The libjpeg side of the JPEG writer and its entry: libjpeg is set up for
// the file jpeg_file.h lays out, supplies its tables, and codes the scan of
// every image it accepts; the portable scan coder takes the rest.

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "base/failure_details.h"
#include "output/jpeg_file.h"
#include "output/jpeg_scan_coder.h"
#include "output/jpeg_ycbcr.h"

namespace {

// The JPEG format stores each dimension in 16 bits.
constexpr std::uint32_t JPEG_MAX_SIDE = 65535;

HuffmanDefinition huffman_definition(const JHUFF_TBL& table) {
  HuffmanDefinition definition;
  for (int length = 1; length <= 16; ++length) {
    definition.counts[length - 1] = table.bits[length];
    definition.value_count += table.bits[length];
  }
  std::memcpy(definition.values, table.huffval, static_cast<std::size_t>(definition.value_count));
  return definition;
}

// The tables libjpeg holds after configure(): the quality-75 quantization
// tables (forced to baseline, so every entry fits a byte) and the standard
// Huffman tables.
JpegTables tables_of(const jpeg_compress_struct& cinfo) {
  JpegTables tables;
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 64; ++i) tables.quant[t][i] = static_cast<std::uint8_t>(cinfo.quant_tbl_ptrs[t]->quantval[i]);
  tables.huffman[LUMA_DC] = huffman_definition(*cinfo.dc_huff_tbl_ptrs[0]);
  tables.huffman[LUMA_AC] = huffman_definition(*cinfo.ac_huff_tbl_ptrs[0]);
  tables.huffman[CHROMA_DC] = huffman_definition(*cinfo.dc_huff_tbl_ptrs[1]);
  tables.huffman[CHROMA_AC] = huffman_definition(*cinfo.ac_huff_tbl_ptrs[1]);
  return tables;
}

struct ErrorManager {
  jpeg_error_mgr pub;  // first, so libjpeg's pointer is this struct's
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_libjpeg_error(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Nothing is ever printed; warnings do not stop the encoder.
void no_output_message(j_common_ptr) {}

// Hands libjpeg's output to the sink, less libjpeg's own header (SOI up to
// the end of SOS), which write_jpeg_header has already replaced.
struct Destination {
  jpeg_destination_mgr pub;  // first, so libjpeg's pointer is this struct's
  ByteSink* sink = nullptr;
  bool header_dropped = false;
  JOCTET buffer[OUTPUT_BUFFER_SIZE];
};

[[noreturn]] void fail_libjpeg(j_compress_ptr cinfo, const char* message) {
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::snprintf(errors->message, sizeof errors->message, "%s", message);
  std::longjmp(errors->jump, 1);
}

// Length of libjpeg's header at the start of data: markers with a length
// after SOI, up to and including SOS. 0 when it does not end inside data.
std::size_t libjpeg_header_length(const JOCTET* data, std::size_t size) {
  std::size_t at = 2;
  while (at + 4 <= size && data[at] == 0xFF) {
    std::uint8_t marker = data[at + 1];
    at += 2 + (std::size_t{data[at + 2]} << 8 | data[at + 3]);
    if (marker == 0xDA) return at <= size ? at : 0;
  }
  return 0;
}

void pass_on(j_compress_ptr cinfo, std::size_t size) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  std::size_t skip = 0;
  if (!dest->header_dropped) {
    // The header is some 600 bytes, so it always lies in the first buffer.
    skip = libjpeg_header_length(dest->buffer, size);
    if (skip == 0) fail_libjpeg(cinfo, "libjpeg's header does not fit the output buffer");
    dest->header_dropped = true;
  }
  sink_write(*dest->sink, dest->buffer + skip, size - skip);
}

void init_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = OUTPUT_BUFFER_SIZE;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  pass_on(cinfo, OUTPUT_BUFFER_SIZE);
  init_destination(cinfo);
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) { pass_on(cinfo, OUTPUT_BUFFER_SIZE - cinfo->dest->free_in_buffer); }

// Baseline, YCbCr in (our own conversion) and out, all components 1 x 1,
// quality 75, standard Huffman tables, the slow-but-accurate integer DCT, and
// planes handed over as they are (no conversion or downsampling in libjpeg).
void configure(jpeg_compress_struct& cinfo, std::uint32_t width, std::uint32_t height) {
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  jpeg_set_quality(&cinfo, JPEG_QUALITY, TRUE);
  for (int c = 0; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;
  cinfo.arith_code = FALSE;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.raw_data_in = TRUE;
}

// Images libjpeg refuses: libjpeg still supplies the header's tables, the
// portable coder writes the scan.
Result<void> encode_portable(const RgbaRaster& canvas, ByteSink& sink) {
  // Everything below that libjpeg may leave by longjmp lives above setjmp.
  jpeg_compress_struct cinfo;
  ErrorManager errors;
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = on_libjpeg_error;
  errors.pub.output_message = no_output_message;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    return Failure(errors.message);
  }
  jpeg_create_compress(&cinfo);
  configure(cinfo, canvas.width, canvas.height);
  const JpegTables tables = tables_of(cinfo);
  jpeg_destroy_compress(&cinfo);
  write_jpeg_header(sink, canvas.width, canvas.height, tables);
  Strip strip = make_strip(canvas.width);
  return encode_jpeg_scan_portable(canvas, sink, tables, strip);
}

}  // namespace

Result<void> check_jpeg_size(std::uint32_t width, std::uint32_t height) {
  if (width >= 1 && width <= JPEG_MAX_SIDE && height >= 1 && height <= JPEG_MAX_SIDE) return {};
  return Failure(jpeg_size_text(width, height));
}

Result<void> encode_jpeg(const RgbaRaster& canvas, ByteSink& sink) {
  bool libjpeg_takes_it = canvas.width <= LIBJPEG_MAX_DIMENSION && canvas.height <= LIBJPEG_MAX_DIMENSION;
  return encode_jpeg_using(canvas, sink, libjpeg_takes_it ? JpegScanCoder::Libjpeg : JpegScanCoder::Portable);
}

// ---- strips pushed by the streamed run -----------------------------------------

struct JpegStripWriter {
  jpeg_compress_struct cinfo{};
  ErrorManager errors{};
  Destination dest{};
  Strip strip;
  JSAMPROW rows[3][JPEG_BLOCK] = {};
  JSAMPARRAY planes[3] = {rows[0], rows[1], rows[2]};
  bool created = false;
  bool failed = false;
  ~JpegStripWriter() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

void JpegStripWriterFree::operator()(JpegStripWriter* writer) const { delete writer; }

bool jpeg_strips_stream(std::uint32_t width, std::uint32_t height) {
  return check_jpeg_size(width, height).ok() && width <= LIBJPEG_MAX_DIMENSION && height <= LIBJPEG_MAX_DIMENSION;
}

namespace {

bool start_strips(JpegStripWriter& w, std::uint32_t width, std::uint32_t height, ByteSink& sink) {
  if (setjmp(w.errors.jump)) return false;
  jpeg_create_compress(&w.cinfo);
  w.created = true;
  configure(w.cinfo, width, height);
  const JpegTables tables = tables_of(w.cinfo);
  write_jpeg_header(sink, width, height, tables);
  w.dest.sink = &sink;
  w.dest.pub.init_destination = init_destination;
  w.dest.pub.empty_output_buffer = empty_output_buffer;
  w.dest.pub.term_destination = term_destination;
  w.cinfo.dest = &w.dest.pub;
  jpeg_start_compress(&w.cinfo, TRUE);
  return true;
}

bool write_strip(JpegStripWriter& w) {
  if (setjmp(w.errors.jump)) return false;
  jpeg_write_raw_data(&w.cinfo, w.planes, JPEG_BLOCK);
  return true;
}

bool finish_strips(JpegStripWriter& w) {
  if (setjmp(w.errors.jump)) return false;
  jpeg_finish_compress(&w.cinfo);  // libjpeg writes the EOI
  return true;
}

}  // namespace

JpegStrips begin_jpeg_strips(std::uint32_t width, std::uint32_t height, ByteSink& sink) {
  JpegStrips w(new JpegStripWriter);
  w->strip = make_strip(width);
  w->cinfo.err = jpeg_std_error(&w->errors.pub);
  w->errors.pub.error_exit = on_libjpeg_error;
  w->errors.pub.output_message = no_output_message;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < JPEG_BLOCK; ++r) w->rows[c][r] = w->strip.row(c, r);
  if (!start_strips(*w, width, height, sink)) w->failed = true;
  return w;
}

void jpeg_write_strip(JpegStripWriter& w, const std::uint8_t* rgba_rows, int rows, ByteSink& sink) {
  if (w.failed || sink.error != 0) return;
  fill_strip_from_rows(rgba_rows, w.cinfo.image_width, rows, w.strip);
  if (!write_strip(w)) w.failed = true;
}

Result<void> finish_jpeg_strips(JpegStripWriter& w, ByteSink& sink) {
  if (sink.error == 0 && !w.failed && !finish_strips(w)) w.failed = true;
  // A failed write stays in the sink, as for encode_jpeg: the caller reports it.
  if (sink.error == 0 && w.failed) return Failure(w.errors.message);
  return {};
}

Result<void> encode_jpeg_using(const RgbaRaster& canvas, ByteSink& sink, JpegScanCoder coder) {
  if (Result<void> size = check_jpeg_size(canvas.width, canvas.height); !size.ok()) return size;
  if (coder == JpegScanCoder::Portable) return encode_portable(canvas, sink);
  // libjpeg codes the canvas a strip of 8 rows at a time, as for the
  // streamed run.
  JpegStrips writer = begin_jpeg_strips(canvas.width, canvas.height, sink);
  const std::size_t row_bytes = std::size_t{4} * canvas.width;
  for (std::uint32_t first = 0; first < canvas.height && sink.error == 0; first += JPEG_BLOCK) {
    const int rows = static_cast<int>(std::min<std::uint32_t>(JPEG_BLOCK, canvas.height - first));
    jpeg_write_strip(*writer, canvas.pixels.data() + first * row_bytes, rows, sink);
  }
  // A failed write stops the coding and stays in the sink: the caller
  // reports it (write_output).
  return finish_jpeg_strips(*writer, sink);
}

