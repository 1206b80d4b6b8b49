#pragma once
// Helpers shared by the fuzz targets: reading sizes and pixels out of the
// fuzzer's bytes, and handing bytes to code that reads a named file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/rgba_raster.h"

namespace fuzz {

// Takes bytes from the front of the input; past its end every byte reads as 0.
struct ByteReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;

  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
  bool empty() const { return pos >= size; }
  // A number from 1 to `max`, from one byte when max <= 256, else from two.
  std::uint32_t side(std::uint32_t max) {
    std::uint32_t v = byte();
    if (max > 256) v |= std::uint32_t{byte()} << 8;
    return 1 + v % max;
  }
};

// A raster of the given size whose pixels come from the rest of the input as
// a small program, so that the fuzzer can build both noise and the runs and
// repeated rows that real images (and the encoders' fast paths) have. Each
// step is one op byte:
//   0x00..0x7F  one new pixel from the next four bytes;
//   0x80..0xBF  the previous pixel again, (op & 63) + 1 times;
//   0xC0..0xFF  the pixels of the row above, (op & 63) + 1 of them (the
//               previous pixel on the first row).
// When the input ends, the rest repeats what was written so far.
inline RgbaRaster program_raster(ByteReader& in, std::uint32_t width, std::uint32_t height) {
  RgbaRaster r = make_raster(width, height);
  const std::size_t total = std::size_t{width} * height * 4, stride = std::size_t{width} * 4;
  std::uint8_t* p = r.pixels.data();
  std::size_t at = 0;
  auto put_previous = [&] {
    for (int c = 0; c < 4; ++c) p[at + c] = at >= 4 ? p[at - 4 + c] : 0;
    at += 4;
  };
  while (at < total && !in.empty()) {
    std::uint8_t op = in.byte();
    if (op < 0x80) {
      for (int c = 0; c < 4; ++c) p[at + c] = in.byte();
      at += 4;
      continue;
    }
    std::size_t count = (op & 63u) + 1;
    for (std::size_t k = 0; k < count && at < total; ++k) {
      if (op < 0xC0 || at < stride) {
        put_previous();
      } else {
        for (int c = 0; c < 4; ++c) p[at + c] = p[at - stride + c];
        at += 4;
      }
    }
  }
  for (std::size_t i = at; i < total; ++i) p[i] = at == 0 ? 0 : p[i % at];
  return r;
}

// A file under /dev/shm (or the temporary directory) that the loaders open by
// name, with the extension that picks the decoder; one per process, removed
// at exit.
inline const std::string& scratch_path(const char* extension) {
  static const std::string path = [&] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string p = std::string(dir) + "/velvane-fuzz-" + std::to_string(getpid()) + "." + extension;
    static std::string for_exit;
    for_exit = p;
    std::atexit([] { unlink(for_exit.c_str()); });
    return p;
  }();
  return path;
}

inline void write_scratch(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  close(fd);
}

// Stops the run with a message when a property fails; libFuzzer saves the input.
#define FUZZ_CHECK(condition)                                                          \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

}  // namespace fuzz
