#pragma once
// Decoding a JPEG file to one RGBA buffer with libjpeg-turbo, as plainly as
// the library allows: the whole file read into memory, the default (islow)
// DCT, rows written straight into the buffer. Shared by the two floor
// programs of the benchmark.

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <jpeglib.h>

struct JpegRgba {
  unsigned width = 0;
  unsigned height = 0;
  std::unique_ptr<std::uint8_t[]> pixels;  // 4 * width * height, left unset until the decoder writes it
};

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

inline void jpeg_error_exit(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  std::fprintf(stderr, "%s\n", text);
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

inline std::vector<std::uint8_t> read_whole_file(const char* path) {
  std::vector<std::uint8_t> bytes;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::perror(path);
    std::exit(1);
  }
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  bytes.resize(static_cast<std::size_t>(size));
  if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::perror(path);
    std::exit(1);
  }
  std::fclose(f);
  return bytes;
}

inline JpegRgba decode_jpeg_rgba(const char* path) {
  std::vector<std::uint8_t> file = read_whole_file(path);
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = jpeg_error_exit;
  if (setjmp(error.jump)) std::exit(1);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  JpegRgba image;
  image.width = info.output_width;
  image.height = info.output_height;
  std::size_t stride = std::size_t{4} * image.width;
  image.pixels.reset(new std::uint8_t[stride * image.height]);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[16];  // rec_outbuf_height is at most 4
    JDIMENSION n = static_cast<JDIMENSION>(info.rec_outbuf_height);
    if (n > 16) n = 16;
    if (n > info.output_height - info.output_scanline) n = info.output_height - info.output_scanline;
    for (JDIMENSION i = 0; i < n; ++i) rows[i] = image.pixels.get() + stride * (info.output_scanline + i);
    jpeg_read_scanlines(&info, rows, n);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return image;
}
