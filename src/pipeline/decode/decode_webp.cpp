#include "pipeline/decode/decode_webp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <new>
#include <webp/decode.h>

#include "base/failure_details.h"
#include "base/os_error.h"
#include "base/page_memory.h"
#include "pipeline/decode/sample_format.h"

namespace {

constexpr std::size_t RIFF_HEADER_SIZE = 12;  // "RIFF", payload size, "WEBP"

Failure bad_signature_failure(const std::uint8_t* data) {
  return Failure(format_error_text(ImageFileFormat::WebP, webp_bad_signature_description(data)));
}

// libwebp gives only a status code; these are its meanings.
Failure failure_text(VP8StatusCode status, bool animated) {
  switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA: return Failure(SHORT_READ_TEXT);  // the data ends early
    case VP8_STATUS_OUT_OF_MEMORY: return Failure(MEMORY_LIMIT_TEXT);
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return Failure(
          format_error_text(ImageFileFormat::WebP, animated ? WEBP_ANIMATED_DESCRIPTION : WEBP_UNSUPPORTED_DESCRIPTION));
    case VP8_STATUS_INVALID_PARAM: return Failure(format_error_text(ImageFileFormat::WebP, WEBP_INVALID_PARAM_DESCRIPTION));
    case VP8_STATUS_BITSTREAM_ERROR: return Failure(format_error_text(ImageFileFormat::WebP, WEBP_BITSTREAM_DESCRIPTION));
    default: return Failure(format_error_text(ImageFileFormat::WebP, WEBP_FAILED_DESCRIPTION));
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

namespace {

// The container, as libwebp reads it: "RIFF", the payload size P (32-bit
// little-endian), "WEBP", then chunks up to offset 8 + P. A chunk is a
// four-character tag, a 32-bit little-endian payload size and the payload,
// padded to an even length. The image is either the first chunk alone
// ("VP8 " lossy, "VP8L" lossless), or a "VP8X" chunk (10 bytes: flags,
// canvas size) followed by optional chunks up to the first "VP8 " or "VP8L";
// among them libwebp uses only the last "ALPH" (a lossy image's alpha), and
// with the animation flag set it stops at VP8X.
constexpr std::size_t CHUNK_HEADER_SIZE = 8;
constexpr std::uint32_t VP8X_PAYLOAD_SIZE = 10;
constexpr std::uint8_t ANIMATION_FLAG = 0x02;
constexpr std::uint32_t MAX_CHUNK_PAYLOAD = ~0u - CHUNK_HEADER_SIZE - 1;  // libwebp's bound
// A RIFF whose first chunk is none of the above is taken by libwebp as a raw
// bitstream starting there; its header is judged within the first few dozen
// bytes, and no more of it is read.
constexpr std::size_t RAW_PREFIX_SIZE = 4096;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// How much of a bitstream is read at most: what any image of the size could
// take, 8 bytes a pixel (libwebp's encoders write at most about 4.1 for
// lossless, far less for lossy; an alpha plane takes at most 1 and a byte),
// and 1 MiB for the lossless code tables.
constexpr std::uint64_t BITSTREAM_BASE = std::uint64_t{1} << 20;
constexpr std::uint64_t BITSTREAM_PER_PIXEL = 8;
std::uint64_t bitstream_limit(std::uint64_t pixels) { return BITSTREAM_BASE + BITSTREAM_PER_PIXEL * pixels; }

// The file read from the start, with its offset.
struct ChunkReader {
  const InputFile& file;
  std::uint64_t position = 0;
  int error = 0;  // errno of a failed read or seek
};

// Appends up to `count` bytes of the file to `out`; returns how many came
// (fewer at the end of the file or on a failure). The buffer grows by what a
// regular file still holds, or in doubling steps for a stream, so that a
// claimed size never takes more memory than the file has.
std::uint64_t append_bytes(ChunkReader& r, PixelBytes& out, std::uint64_t count) {
  std::uint64_t done = 0;
  while (done < count) {
    std::uint64_t held = r.file.regular && r.file.size > r.position ? r.file.size - r.position : 0;
    std::uint64_t step = std::max<std::uint64_t>({held, 65536, out.size()});
    auto room = static_cast<std::size_t>(std::min(count - done, step));
    std::size_t old_size = out.size();
    out.resize(old_size + room);
    // What a regular file holds fills the room, so its pages are made present at once.
    if (held >= room) make_present(out.data(), old_size, old_size + room);
    ReadOutcome outcome = read_fully(r.file.fd, out.data() + old_size, room);
    out.resize(old_size + outcome.count);
    r.position += outcome.count;
    done += outcome.count;
    r.error = outcome.error;
    if (outcome.error != 0 || outcome.count < room) break;
  }
  return done;
}

// Passes over up to `count` bytes without keeping them; returns how many
// the file had. What a regular file held when it was opened is seeked over;
// the rest (a stream, or a file that grew) is read through a small buffer
// and discarded.
std::uint64_t skip_bytes(ChunkReader& r, std::uint64_t count) {
  std::uint64_t done = 0;
  if (r.file.regular && r.file.size > r.position) {
    std::uint64_t held = std::min(count, r.file.size - r.position);
    if (lseek(r.file.fd, static_cast<off_t>(held), SEEK_CUR) < 0) {
      r.error = errno;
      return 0;
    }
    r.position += held;
    done = held;
  }
  std::uint8_t discard[8192];
  while (done < count) {
    auto room = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, sizeof discard));
    ReadOutcome outcome = read_fully(r.file.fd, discard, room);
    r.position += outcome.count;
    done += outcome.count;
    r.error = outcome.error;
    if (outcome.error != 0 || outcome.count < room) break;
  }
  return done;
}

}  // namespace

// Only the chunks that make the image are kept; the others (profile, Exif,
// XMP, unknown tags) are passed over. The kept chunks go to libwebp in a RIFF
// whose size is lowered by what was left out, so that every size check
// libwebp makes (a chunk running past the RIFF end) judges them as it would
// the whole file. The result ends with the image chunk's header; its bytes
// stay in the file, from `reader.position` to the RIFF end.
struct WebpContainer {
  PixelBytes head;
  bool image_chunk = false;       // head ends with a "VP8 " or "VP8L" chunk header
  std::uint64_t riff_end = 0;     // file offset where the RIFF ends
};

Result<WebpContainer> read_webp_container(ChunkReader& r) {
  WebpContainer c;
  PixelBytes& bytes = c.head;
  bytes.resize(RIFF_HEADER_SIZE);
  ReadOutcome head = read_fully(r.file.fd, bytes.data(), RIFF_HEADER_SIZE);
  if (head.error != 0) return Failure(os_error_text(head.error));
  if (head.count < 4) return Failure(SHORT_READ_TEXT);
  if (std::memcmp(bytes.data(), "RIFF", 4) != 0) return bad_signature_failure(bytes.data());
  bytes.resize(head.count);
  r.position = head.count;
  if (head.count < RIFF_HEADER_SIZE) return c;  // libwebp reports the short header
  const std::uint32_t payload = le32(bytes.data() + 4);
  // libwebp refuses these on the header alone.
  if (std::memcmp(bytes.data() + 8, "WEBP", 4) != 0 || payload < 4 + CHUNK_HEADER_SIZE || payload > MAX_CHUNK_PAYLOAD)
    return c;

  const std::uint64_t riff_end = std::uint64_t{8} + payload;
  c.riff_end = riff_end;
  std::uint64_t left_out = 0;  // bytes of chunks not handed on

  // Appends a chunk header (or as much of one as there is); true when whole.
  auto chunk_header = [&](std::uint32_t& size) {
    std::uint64_t want = std::min<std::uint64_t>(CHUNK_HEADER_SIZE, riff_end - r.position);
    if (append_bytes(r, bytes, want) < CHUNK_HEADER_SIZE) return false;
    size = le32(bytes.data() + bytes.size() - 4);
    return true;
  };
  auto tag_is = [&](std::size_t at, const char* tag) { return std::memcmp(bytes.data() + at, tag, 4) == 0; };
  // Appends the payload of a chunk with the given size and its padding, up
  // to the RIFF end; true when all of it came.
  auto chunk_payload = [&](std::uint32_t size) {
    std::uint64_t disk = (std::uint64_t{size} + 1) & ~std::uint64_t{1};
    std::uint64_t want = std::min(disk, riff_end - r.position);
    return append_bytes(r, bytes, want) == disk;
  };

  std::uint32_t size = 0;
  std::size_t first = bytes.size();
  if (chunk_header(size)) {
    if (tag_is(first, "VP8 ") || tag_is(first, "VP8L")) {
      c.image_chunk = true;
    } else if (!tag_is(first, "VP8X")) {
      append_bytes(r, bytes, std::min<std::uint64_t>(RAW_PREFIX_SIZE, riff_end - r.position));
    } else if (size == VP8X_PAYLOAD_SIZE && chunk_payload(size) && (bytes[first + 8] & ANIMATION_FLAG) == 0) {
      auto le24 = [&](std::size_t at) {
        return std::uint64_t{bytes[at]} | std::uint64_t{bytes[at + 1]} << 8 | std::uint64_t{bytes[at + 2]} << 16;
      };
      const std::uint64_t canvas_pixels = (le24(first + 12) + 1) * (le24(first + 15) + 1);
      std::size_t alpha = 0, alpha_length = 0;  // the kept ALPH chunk, if any
      while (r.error == 0 && r.position < riff_end) {
        std::size_t at = bytes.size();
        if (!chunk_header(size) || size > MAX_CHUNK_PAYLOAD) break;
        if (tag_is(at, "VP8 ") || tag_is(at, "VP8L")) {
          c.image_chunk = true;
          break;
        }
        std::uint64_t disk = CHUNK_HEADER_SIZE + ((std::uint64_t{size} + 1) & ~std::uint64_t{1});
        if (tag_is(at, "ALPH")) {
          std::uint64_t body = disk - CHUNK_HEADER_SIZE;
          if (body > riff_end - r.position) break;  // libwebp refuses it on its size
          // Of a large alpha chunk only what a plane of the canvas can take
          // is kept (libwebp reads no further), under a size lowered to match.
          std::uint64_t keep = std::min<std::uint64_t>(size, bitstream_limit(canvas_pixels));
          std::uint64_t kept_body = (keep + 1) & ~std::uint64_t{1};
          if (append_bytes(r, bytes, kept_body) < kept_body || skip_bytes(r, body - kept_body) < body - kept_body) break;
          put_le32(bytes.data() + at + 4, static_cast<std::uint32_t>(keep));
          left_out += body - kept_body;
          if (alpha_length > 0) {  // libwebp uses the last one
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(alpha),
                        bytes.begin() + static_cast<std::ptrdiff_t>(alpha + alpha_length));
            left_out += alpha_length;
            at -= alpha_length;
          }
          alpha = at, alpha_length = bytes.size() - at;
          continue;
        }
        // A chunk not needed: its header stays only when the chunk does not
        // fit, for libwebp to judge.
        std::uint64_t body = disk - CHUNK_HEADER_SIZE;
        if (body > riff_end - r.position || skip_bytes(r, body) < body) break;
        bytes.resize(at);
        left_out += disk;
      }
    }
  }
  if (r.error != 0) return Failure(os_error_text(r.error));
  put_le32(bytes.data() + 4, static_cast<std::uint32_t>(payload - left_out));
  return c;
}

Result<RgbaRaster> decode_webp(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return Failure(SHORT_READ_TEXT);
  if (std::memcmp(data, "RIFF", 4) != 0) return bad_signature_failure(data);

  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(data, size, &features);
  if (status != VP8_STATUS_OK) return failure_text(status, false);
  if (features.has_animation) return failure_text(VP8_STATUS_UNSUPPORTED_FEATURE, true);

  auto width = static_cast<std::uint32_t>(features.width);
  auto height = static_cast<std::uint32_t>(features.height);
  SampleFormat format{features.has_alpha ? SampleLayout::Rgba : SampleLayout::Rgb, 8};
  if (!fits_memory_limit(width, height, format)) return Failure(MEMORY_LIMIT_TEXT);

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
    return Failure(MEMORY_LIMIT_TEXT);
  if (status != VP8_STATUS_OK) return failure_text(status, false);
  return raster;
}

namespace {

constexpr std::uint64_t FIRST_READ = 65536;

// libwebp decoding into the raster from data fed in pieces. libwebp maps the
// caller's buffer, so the buffer may grow (and move) between calls.
struct IncrementalDecode {
  WebPDecoderConfig config;
  WebPIDecoder* decoder = nullptr;
  ~IncrementalDecode() {
    WebPIDelete(decoder);
    WebPFreeDecBuffer(&config.output);  // frees nothing but libwebp's bookkeeping
  }
};

}  // namespace

// The image chunk's bytes are read as libwebp asks for them, not at the size
// the chunk header claims: libwebp's decode of a whole file reads the
// bitstream on past the chunk's end where the image needs it (a chunk size
// written too small), and stops where the image ends (a chunk size far
// larger than the image). Here the bitstream may run to the RIFF end, and at
// most bitstream_limit of the image's pixels of it is read.
//
// The verdicts follow libwebp's whole-file decode, in its order: the headers
// (with the kept chunks, as above), the animation refusal, then a file
// shorter than its RIFF header claims ("failed to fill whole buffer", even
// when the image inside is whole), then the bitstream. A bitstream that the
// pieces cannot finish is decoded once more in one call on all the bytes
// read, so that its failure is the one libwebp gives for the whole file.
Result<RgbaRaster> decode_webp_file(const InputFile& file) {
  ChunkReader r{file, 0};
  Result<WebpContainer> container = read_webp_container(r);
  if (!container.ok()) return std::move(container).failure();
  WebpContainer& c = container.value();
  PixelBytes& data = c.head;
  if (!c.image_chunk) return decode_webp(data.data(), data.size());

  const std::size_t head_size = data.size();
  const std::uint32_t claimed = le32(data.data() + head_size - 4);
  const std::uint32_t riff_size = le32(data.data() + 4);
  const std::uint64_t span = c.riff_end - r.position;  // the bitstream's room in the file

  // The rest of the file's RIFF, passed over: a file shorter than it claims
  // fails, whatever the image gave.
  auto check_rest = [&](Result<RgbaRaster> decoded) -> Result<RgbaRaster> {
    if (r.error == 0) {
      std::uint64_t rest = c.riff_end - r.position;
      if (skip_bytes(r, rest) < rest && r.error == 0) return Failure(SHORT_READ_TEXT);
    }
    if (r.error != 0) return Failure(os_error_text(r.error));
    return decoded;
  };
  // Appends up to `want` bytes of the bitstream; false when the file ended
  // or failed first.
  auto read_to = [&](std::uint64_t want) {
    std::uint64_t held = data.size() - head_size;
    if (want <= held) return true;
    return append_bytes(r, data, want - held) == want - held;
  };

  // The headers are judged on what the first read brings, which holds all
  // that libwebp looks at unless the file ends first.
  bool whole = read_to(std::min(span, FIRST_READ));
  if (r.error != 0) return Failure(os_error_text(r.error));
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
  if (status != VP8_STATUS_OK) return failure_text(status, false);
  if (features.has_animation) return failure_text(VP8_STATUS_UNSUPPORTED_FEATURE, true);
  if (!whole) return Failure(SHORT_READ_TEXT);
  auto width = static_cast<std::uint32_t>(features.width);
  auto height = static_cast<std::uint32_t>(features.height);
  SampleFormat format{features.has_alpha ? SampleLayout::Rgba : SampleLayout::Rgb, 8};
  if (!fits_memory_limit(width, height, format)) return Failure(MEMORY_LIMIT_TEXT);

  const std::uint64_t limit = std::min(span, bitstream_limit(std::uint64_t{width} * height));
  {
    // libwebp is told that the chunk holds `limit` bytes, so that it waits
    // for more until then (a lossless header is not read before an eighth
    // of the chunk is there, which the claimed size would make as large as
    // the chunk).
    put_le32(data.data() + head_size - 4, static_cast<std::uint32_t>(limit));
    put_le32(data.data() + 4, static_cast<std::uint32_t>(head_size - 8 + ((limit + 1) & ~std::uint64_t{1})));
    RgbaRaster raster = make_raster(width, height);
    IncrementalDecode run;
    if (!WebPInitDecoderConfig(&run.config)) return failure_text(VP8_STATUS_INVALID_PARAM, false);
    run.config.output.colorspace = MODE_RGBA;
    run.config.output.is_external_memory = 1;
    run.config.output.u.RGBA.rgba = raster.pixels.data();
    run.config.output.u.RGBA.stride = static_cast<int>(std::size_t{width} * 4);
    run.config.output.u.RGBA.size = raster.pixels.size();
    run.decoder = WebPIDecode(nullptr, 0, &run.config);
    if (run.decoder == nullptr) return Failure(MEMORY_LIMIT_TEXT);
    // A file that holds what its chunk claims goes in one piece, as long as
    // that is within the limit; more comes in doubling pieces.
    std::uint64_t want = std::min(limit, std::max(std::uint64_t{claimed} + (claimed & 1), FIRST_READ));
    for (;;) {
      whole = read_to(want);
      status = WebPIUpdate(run.decoder, data.data(), data.size());
      if (status == VP8_STATUS_OK) return check_rest(std::move(raster));
      if (!whole) return check_rest(Failure(SHORT_READ_TEXT));
      if (status != VP8_STATUS_SUSPENDED || want == limit) break;
      want = std::min(limit, 2 * want);
    }
  }
  // Decoded once more, in one call, on everything read, with the sizes the
  // file gives (the RIFF ending where the bytes read end).
  std::uint64_t held = data.size() - head_size;
  std::uint64_t chunk = std::min<std::uint64_t>(claimed, held);
  if (held < span) {
    if (chunk & 1 && chunk == held) --chunk;
    put_le32(data.data() + 4, static_cast<std::uint32_t>(data.size() - 8));
  } else {
    put_le32(data.data() + 4, riff_size);
  }
  put_le32(data.data() + head_size - 4, static_cast<std::uint32_t>(chunk));
  return check_rest(decode_webp(data.data(), data.size()));
}
