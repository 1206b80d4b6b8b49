// Speed and size of the lossless WebP encoder on a synthetic photograph-like
// canvas (smooth shading, texture, grain and hard edges), by default passed
// through a quality-92 JPEG first, as the canvases of real runs are.
//
// Build and run from the repository root after scripts/build.sh (the line is
// one command; tests/docs/bench_build_lines.py builds it):
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/webp_bench.cpp build/libvelvane_core.a -ljpeg -o /tmp/webp_bench
//   /tmp/webp_bench [width height [jpeg|raw [out-prefix]]]    (default 4000 3000 jpeg /tmp/webp_bench)
//   /tmp/webp_bench picture.ppm [out-prefix]                   (an opaque canvas from a file)
//
// It prints the median time of 7 runs after a warm-up, megapixels per second
// and the file size, and leaves <out-prefix>.ppm and <out-prefix>.webp for
// comparing with libwebp's own encoder at its fastest settings:
//   cwebp -lossless -z 0 -v /tmp/webp_bench.ppm -o /tmp/z0.webp
//   cwebp -lossless -z 1 -v /tmp/webp_bench.ppm -o /tmp/z1.webp

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>  // after <cstdio>: it uses FILE without including it

#include "output/encode_webp.h"

namespace {

// Smooth noise: bilinear interpolation of a random lattice with spacing `cell`.
struct ValueNoise {
  int cell;
  int cols;
  std::vector<float> lattice;
  // The body uses the member cell, which is already set by the initialiser. Two extra points per
  // direction give the last pixel a right and a lower neighbour: w = 4000 with cell 1600 gives 2 +
  // 2 = 4 columns, and x = 3999 blends columns 2 and 3.
  ValueNoise(int w, int h, int cell_size, std::mt19937& rng) : cell(cell_size) {
    cols = w / cell + 2;
    const int rows = h / cell + 2;
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    lattice.resize(static_cast<std::size_t>(cols) * rows);
    for (float& v : lattice) v = u(rng);
  }
  // Takes pixel coordinates inside the canvas the lattice was sized for; the result stays between
  // -1 and 1.
  float at(int x, int y) const {
    const int cx = x / cell, cy = y / cell;
    const float fx = static_cast<float>(x % cell) / static_cast<float>(cell);
    const float fy = static_cast<float>(y % cell) / static_cast<float>(cell);
    // Smoothstep weights have zero slope at the lattice points, so neighbouring cells join without
    // a visible edge.
    const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    auto l = [&](int i, int j) { return lattice[static_cast<std::size_t>(j) * cols + i]; };
    const float top = l(cx, cy) + (l(cx + 1, cy) - l(cx, cy)) * sx;
    const float bottom = l(cx, cy + 1) + (l(cx + 1, cy + 1) - l(cx, cy + 1)) * sx;
    return top + (bottom - top) * sy;
  }
};

RgbaRaster synthesise(std::uint32_t w, std::uint32_t h) {
  // The fixed seed repeats the picture on one standard library. The distributions' algorithms are
  // left to the implementation, so another library may draw a different picture and give other
  // file sizes.
  std::mt19937 rng(2024);
  const int iw = static_cast<int>(w), ih = static_cast<int>(h);
  // Large shapes grow with the canvas while texture (12 pixels) and fine (4 pixels) do not. Width
  // 4000 gives scale 4 and sky cells of 1600 pixels; widths below 2000 give scale 1.
  const int scale = std::max(1, iw / 1000);
  // All the fields draw from the one generator, so reordering them, or adding one, changes
  // everything drawn after that point.
  ValueNoise sky(iw, ih, 400 * scale, rng), hills(iw, ih, 120 * scale, rng), texture(iw, ih, 12, rng),
      fine(iw, ih, 4, rng), tint(iw, ih, 250 * scale, rng);
  struct Disc {
    float x, y, r, red, green, blue;
  };
  std::vector<Disc> discs;
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int i = 0; i < 40; ++i) {
    // Values in a braced list are evaluated from left to right, so the order of the draws is
    // fixed. The radius is 0.02 to 0.12 of the width, 80 to 480 pixels at width 4000.
    discs.push_back({u(rng) * static_cast<float>(w), u(rng) * static_cast<float>(h),
                     (0.02f + 0.1f * u(rng)) * static_cast<float>(w), 255 * u(rng), 255 * u(rng), 255 * u(rng)});
  }
  std::normal_distribution<float> grain(0.0f, 1.6f);
  RgbaRaster r = make_raster(w, h);
  for (int y = 0; y < ih; ++y) {
    for (int x = 0; x < iw; ++x) {
      const float fy = static_cast<float>(y) / static_cast<float>(ih);
      float red, green, blue;
      // Only row 0 of hills is read, so the line depends on x alone. It lies between 0.38 and 0.62
      // of the height, rows 1140 to 1860 at height 3000.
      const float ground_line = static_cast<float>(ih) * 0.5f + 0.12f * static_cast<float>(ih) * hills.at(x, 0);
      if (static_cast<float>(y) < ground_line) {  // sky: slow gradient with clouds
        const float c = 20 * sky.at(x, y);
        red = 90 + 80 * fy + c, green = 140 + 60 * fy + c, blue = 220 - 20 * fy + c;
      } else {  // ground: textured, shaded
        const float t = 25 * texture.at(x, y) + 8 * fine.at(x, y);
        red = 70 + 40 * tint.at(x, y) + t, green = 100 + 30 * hills.at(x, y) + t, blue = 40 + t * 0.7f;
      }

      // Discs are blended in list order, so a later one covers an earlier one where they overlap.
      for (const Disc& d : discs) {
        const float dx = static_cast<float>(x) - d.x, dy = static_cast<float>(y) - d.y;
        const float dist = std::sqrt(dx * dx + dy * dy);
        // The extra pixel is a soft rim: cover is 1 up to the radius and falls to 0 one pixel
        // further out. With a radius of 100, a distance of 100.25 gives 0.75.
        if (dist < d.r + 1) {
          const float cover = std::clamp(d.r + 1 - dist, 0.0f, 1.0f);
          // Brightness falls from 1 at the centre to 0.75 at the radius, with up to 0.08 of
          // texture either way, so the inside of a disc is not one flat colour.
          const float shade = 0.75f + 0.25f * (1 - dist / d.r) + 0.08f * texture.at(x, y);
          // Moves the colour already there towards the disc's by the share covered: from 100
          // towards 200 with cover 0.75 gives 175.
          red += (d.red * shade - red) * cover;
          green += (d.green * shade - green) * cover;
          blue += (d.blue * shade - blue) * cover;
        }
      }
      std::uint8_t* p = r.pixels.data() + 4 * (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x));
      // Grain is drawn for each channel separately and added before rounding. The clamp precedes
      // the cast, because a value outside 0 to 255 would wrap.
      p[0] = static_cast<std::uint8_t>(std::clamp(std::lround(red + grain(rng)), 0L, 255L));
      p[1] = static_cast<std::uint8_t>(std::clamp(std::lround(green + grain(rng)), 0L, 255L));
      p[2] = static_cast<std::uint8_t>(std::clamp(std::lround(blue + grain(rng)), 0L, 255L));
      p[3] = 255;
    }
  }
  return r;
}

// Quality-92 4:2:0 JPEG and back, as libjpeg-turbo decodes it.
void jpeg_round_trip(RgbaRaster& image) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The standard error manager prints and exits the process on a fatal error, so the calls below
  // need no checks. The decompressor later uses the same struct.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer, the library allocates the output itself and enlarges it as
  // needed. Buffer and size are final only after jpeg_finish_compress, and the caller has to free
  // the memory.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = image.width;
  c.image_height = image.height;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;
  // The defaults depend on the input colour space, so that is set first, and the quality follows
  // because the defaults would reset it. They also choose the 4:2:0 subsampling.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 92, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = image.pixels.data() + std::size_t{4} * image.width * c.next_scanline;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);

  jpeg_decompress_struct d{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, buffer, size);
  jpeg_read_header(&d, TRUE);
  // Set after the header, which would replace it with a default, and before decompression starts.
  // The JPEG holds no alpha; the decoder fills it with 255.
  d.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&d);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = image.pixels.data() + std::size_t{4} * image.width * d.output_scanline;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  // Freed last, since the decompressor reads straight from this buffer and destroying the
  // compressor does not release it.
  std::free(buffer);
}

void write_ppm(const RgbaRaster& image, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fprintf(f, "P6\n%u %u\n255\n", image.width, image.height);
  std::vector<std::uint8_t> row(3 * std::size_t{image.width});
  for (std::size_t y = 0; y < image.height; ++y) {
    // Copies the first three bytes of each pixel; alpha is dropped, as PPM has no place for it.
    for (std::size_t x = 0; x < image.width; ++x) std::memcpy(&row[3 * x], &image.pixels[4 * (y * image.width + x)], 3);
    std::fwrite(row.data(), 1, row.size(), f);
  }
  std::fclose(f);
}

// A binary PPM (P6, maxval 255) as an opaque canvas.
RgbaRaster read_ppm(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  unsigned w = 0, h = 0, maxval = 0;
  // The null test comes first, so fscanf is not called without a file. A header with a comment
  // line does not match the pattern and is refused like any other format.
  if (f == nullptr || std::fscanf(f, "P6 %u %u %u", &w, &h, &maxval) != 3 || maxval != 255) {
    std::fprintf(stderr, "cannot read %s as P6 PPM\n", path.c_str());
    std::exit(1);
  }
  // Exactly one whitespace byte separates the header from the pixels. A trailing space in the
  // fscanf pattern would also swallow leading pixel bytes such as 10 or 32, which are whitespace
  // characters.
  std::fgetc(f);
  RgbaRaster image = make_raster(w, h);
  std::vector<std::uint8_t> row(3 * std::size_t{w});
  for (std::size_t y = 0; y < h; ++y) {
    // A file with fewer pixels than its header promises ends the program.
    if (std::fread(row.data(), 1, row.size(), f) != row.size()) std::exit(1);
    for (std::size_t x = 0; x < w; ++x) {
      std::memcpy(&image.pixels[4 * (y * w + x)], &row[3 * x], 3);
      image.pixels[4 * (y * w + x) + 3] = 255;
    }
  }
  std::fclose(f);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  const bool from_file = argc > 1 && std::string(argv[1]).ends_with(".ppm");
  const std::uint32_t w = argc > 2 && !from_file ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 4000;
  const std::uint32_t h = argc > 2 && !from_file ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 3000;
  // A synthetic canvas goes through JPEG unless a third argument other than "jpeg" is given; a
  // picture from a file is used as it is.
  const bool jpeg = argc > 3 && !from_file ? std::string(argv[3]) == "jpeg" : !from_file;
  const std::string prefix =
      from_file ? (argc > 2 ? argv[2] : "/tmp/webp_bench_file") : (argc > 4 ? argv[4] : "/tmp/webp_bench");

  RgbaRaster image = from_file ? read_ppm(argv[1]) : synthesise(w, h);
  // The round trip comes before the PPM is written, so cwebp is given the same pixels that are
  // encoded here. In file mode the input picture already serves for that.
  if (jpeg) jpeg_round_trip(image);
  if (!from_file) write_ppm(image, prefix + ".ppm");

  // Timed runs write to the null device, which keeps the speed of the disk out of the result.
  const int null_fd = open("/dev/null", O_WRONLY);
  std::vector<double> seconds;
  // Run 0 is the warm-up and is not recorded, which leaves 7 times; after sorting, index 7 / 2 = 3
  // is the exact middle.
  for (int run = 0; run < 8; ++run) {
    ByteSink sink;
    sink.fd = null_fd;
    const auto start = std::chrono::steady_clock::now();
    if (Result<void> encoded = encode_webp_lossless(image, sink); !encoded.ok()) {
      std::fprintf(stderr, "%s\n", encoded.failure().detail.c_str());
      return 1;
    }
    // The flush is inside the timed span, so handing over the last bytes counts as part of the
    // encoding.
    sink_flush(sink);
    const auto stop = std::chrono::steady_clock::now();
    if (run > 0) seconds.push_back(std::chrono::duration<double>(stop - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];

  // One more encoding, untimed, makes the file to keep and gives its size.
  ByteSink file_sink;
  file_sink.fd = open((prefix + ".webp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!encode_webp_lossless(image, file_sink).ok()) return 1;
  sink_flush(file_sink);
  // The file was truncated on opening and has been flushed, so the offset of its end is the size
  // of this output.
  const off_t size = lseek(file_sink.fd, 0, SEEK_END);
  close(file_sink.fd);

  const double mp = static_cast<double>(image.width) * image.height / 1e6;
  // Bits per pixel is the size times 8 over the pixel count: 18,000,000 bytes for 12 megapixels is
  // 12.0, against 24 for raw RGB.
  std::printf("%ux%u (%s): %.1f ms, %.1f MP/s, %lld bytes (%.3f bits per pixel)\n", image.width, image.height,
              from_file ? argv[1]
              : jpeg    ? "jpeg q92"
                        : "raw",
              median * 1e3, mp / median, static_cast<long long>(size), 8.0 * static_cast<double>(size) / (mp * 1e6));
  return 0;
}
