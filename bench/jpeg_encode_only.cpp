// The JPEG floor: decodes the base JPEG to RGBA with libjpeg-turbo, then
// encodes that canvas with libjpeg-turbo as the JPEG output is written:
// baseline, quality 75, no chroma subsampling, standard Huffman tables, alpha
// ignored (read as RGBX), through stdio into the output file.
//
// Usage: jpeg_encode_only BASE.jpg OUT.jpg

#include <cstdio>

#include "jpeg_rgba.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: jpeg_encode_only BASE.jpg OUT.jpg\n");
    return 2;
  }
  JpegRgba image = decode_jpeg_rgba(argv[1]);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  jpeg_compress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = jpeg_error_exit;
  if (setjmp(error.jump)) return 1;
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, out);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 75, TRUE);
  for (int c = 0; c < info.num_components; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  std::size_t stride = std::size_t{4} * image.width;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = image.pixels.get() + stride * info.next_scanline;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(out) == 0 ? 0 : 1;
}
