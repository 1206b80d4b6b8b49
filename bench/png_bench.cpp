// PNG writer benchmark on a synthetic photograph-like canvas: the deflate coder
// against libdeflate level 1 over the same filtered rows, single thread.
//
// Build and run from the repository root after scripts/build.sh (the line is
// one command; tests/docs/bench_build_lines.py builds it):
//   g++ -std=c++20 -O2 -ffp-contract=off -DPNG_BENCH_JPEG -Isrc -Itests bench/png_bench.cpp tests/support/png_yardstick.cpp build/libvelvane_core.a -ldeflate -ljpeg -o build/png_bench
//   build/png_bench [width height [runs]]        synthetic canvas (default 4000 3000 7)
//   build/png_bench photo.jpg... [runs]          photographs decoded by libjpeg (needs -DPNG_BENCH_JPEG)
// Writes build/png_bench.png (the deflate coder's file) for inspection.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <libdeflate.h>
#ifdef PNG_BENCH_JPEG
#include <jpeglib.h>
#endif

#include "output/png_filter.h"
#include "support/png_yardstick.h"

namespace {

// xorshift64*: a fixed, fast pseudo-random sequence.
struct Random {
  // Must not be zero: the shifts and xors in next() map zero to zero, so the sequence would stay
  // there.
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  // Keeps the top 53 bits, as many as a double's mantissa holds, and scales by 2^-53: the result
  // is exact, at least 0 and below 1.
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
};

// Smooth value noise: random values on a lattice of `cell` pixels, blended
// with a smoothstep between lattice points.
struct ValueNoise {
  int cols, cell;
  std::vector<float> lattice;
  // Two columns and rows beyond the whole cells leave room for the right and lower neighbours that
  // at() reads. With width 4000 and cell 256 there are 15 + 2 = 17 columns; pixel 3999 lies in
  // cell 15 and blends columns 15 and 16.
  ValueNoise(int width, int height, int cell_size, Random& rng) : cols(width / cell_size + 2), cell(cell_size) {
    lattice.resize(static_cast<std::size_t>(cols) * (height / cell_size + 2));
    for (float& v : lattice) v = static_cast<float>(rng.unit() * 2 - 1);
  }
  // Blends the four lattice values around the pixel, first along x, then along y, so the result
  // stays between -1 and 1. The smoothstep flattens the slope at lattice points, which hides the
  // grid. With cell 48, x = 60 gives gx = 1 and fx = 0.25, which the smoothstep turns into
  // 0.15625.
  float at(int x, int y) const {
    int gx = x / cell, gy = y / cell;
    float size = static_cast<float>(cell);
    float fx = static_cast<float>(x % cell) / size, fy = static_cast<float>(y % cell) / size;
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    const float* r0 = &lattice[static_cast<std::size_t>(gy) * cols + gx];
    const float* r1 = r0 + cols;
    float top = r0[0] + (r0[1] - r0[0]) * fx, bottom = r1[0] + (r1[1] - r1[0]) * fx;
    return top + (bottom - top) * fy;
  }
};

// Rounds before clamping, so texture and noise that push a channel out of range saturate instead
// of wrapping: -3.2 becomes 0, 260 becomes 255.
std::uint8_t clamp_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l)); }

// Sky gradient over hills of textured ground, a few hard-edged objects (a
// building with windows, a disc, poles), fine texture of several scales and a
// little sensor noise on everything; opaque.
RgbaRaster photo_like(std::uint32_t width, std::uint32_t height) {
  RgbaRaster r = make_raster(width, height);
  Random rng{0x9E3779B97F4A7C15ull};
  int w = static_cast<int>(width), h = static_cast<int>(height);
  // All four layers draw from the one generator, so their order here is part of the picture:
  // swapping two changes the pixels.
  ValueNoise coarse(w, h, 256, rng), medium(w, h, 48, rng), fine(w, h, 9, rng), grain(w, h, 3, rng);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = r.pixels.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < w; ++x) {
      float fx = static_cast<float>(x) / static_cast<float>(w), fy = static_cast<float>(y) / static_cast<float>(h);
      // Sampled at row 0 whatever y is, so a column has a single horizon height, between 0.44 and
      // 0.66 of the canvas.
      float horizon = 0.55f + 0.08f * coarse.at(x, 0) + 0.03f * std::sin(fx * 9.0f);
      float c[3];
      if (fy < horizon) {  // sky: vertical gradient, soft clouds
        // Cut off at zero, which leaves stretches of plain gradient between the clouds. Coarse 0.4
        // and medium 0.2 give 0.3, adding 36 to red.
        float cloud = std::max(0.0f, coarse.at(x, y) + 0.5f * medium.at(x, y) - 0.2f);
        c[0] = 90 + 80 * fy + 120 * cloud;
        c[1] = 140 + 60 * fy + 100 * cloud;
        c[2] = 230 - 30 * fy + 20 * cloud;
      } else {  // ground: textured grass and soil
        float t = 30 * medium.at(x, y) + 18 * fine.at(x, y) + 10 * grain.at(x, y);
        float soil = coarse.at(x + 1000, y) > 0.3f ? 1.0f : 0.0f;
        c[0] = 70 + 60 * soil + t;
        c[1] = 110 - 20 * soil + 1.2f * t;
        c[2] = 40 + 10 * soil + 0.6f * t;
      }
      // A building with a window grid.
      if (fx > 0.12f && fx < 0.32f && fy > 0.3f && fy < 0.7f) {
        // Counted in pixels from the canvas origin: 37 columns of wall, then 74 of window, in
        // bands 53 rows high that alternate with wall. A larger canvas gets more windows, not
        // larger ones.
        bool window = (x / 37) % 3 != 0 && (y / 53) % 2 == 0;
        float t = 6 * fine.at(x, y);
        c[0] = window ? 40 + t : 170 + t;
        c[1] = window ? 60 + t : 150 + t;
        c[2] = window ? 90 + 2 * t : 130 + t;
      }
      // A disc (a sun or a ball) with a shaded edge.
      float dx = fx - 0.7f, dy = (fy - 0.65f) * static_cast<float>(h) / static_cast<float>(w);
      float d = std::sqrt(dx * dx + dy * dy);
      if (d < 0.08f) {
        float shade = 1.0f - d / 0.08f;
        c[0] = 200 + 50 * shade;
        c[1] = 60 + 80 * shade;
        c[2] = 40 + 20 * shade;
      }
      // Thin dark poles.
      if (x % 611 < 7 && fy > 0.4f) c[0] = c[1] = c[2] = 30 + 4 * grain.at(x, y);
      for (int k = 0; k < 3; ++k) {
        // Drawn anew for each channel, from -2 to 2, so even flat areas give the filters and the
        // compressor something to work on.
        float noise = static_cast<float>(static_cast<int>(rng.next() % 5) - 2);  // sensor noise
        row[4 * x + k] = clamp_byte(c[k] + noise);
      }
      row[4 * x + 3] = 255;
    }
  }
  return r;
}

#ifdef PNG_BENCH_JPEG
// An opaque RGBA raster from a JPEG file.
RgbaRaster load_jpeg(const char* path) {
  RgbaRaster r;
  FILE* f = std::fopen(path, "rb");
  if (!f) return r;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  // Has to stand between the header, which sets a default output colour space, and the start of
  // decompression, which fixes it. The output size used below is valid only after that start.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  r = make_raster(cinfo.output_width, cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = r.pixels.data() + std::size_t{4} * cinfo.output_width * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return r;
}
#endif

// Runs the job once untimed, then returns the median of the timed runs, which a single disturbed
// run hardly moves. Seven runs give sorted entry 3; an even count takes the upper of the middle
// two.
double seconds_of(const std::function<void()>& job, int runs) {
  std::vector<double> times;
  job();  // warm-up
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    job();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Encodes into memory, so no disk time enters the figures. A failure ends the program rather than
// leave a timing of a broken encode. The size is read after the flush, so bytes the sink still
// holds are counted.
std::size_t encode_size(const RgbaRaster& canvas, PngDeflater deflater, std::vector<std::uint8_t>* keep = nullptr) {
  ByteSink sink;
  sink.memory.reserve(canvas.pixels.size() / 2);
  if (Result<void> encoded = encode_png_by(canvas, sink, deflater, fastest_cpu_level(CpuExtra::Bmi2)); !encoded.ok()) {
    std::fprintf(stderr, "encode failed: %s\n", encoded.failure().detail.c_str());
    std::exit(1);
  }
  sink_flush(sink);
  if (keep) *keep = sink.memory;
  return sink.memory.size();
}

}  // namespace

void bench_canvas(const char* name, const RgbaRaster& canvas, int runs);

int main(int argc, char** argv) {
  if (argc > 1 && std::strstr(argv[1], ".jpg")) {
#ifdef PNG_BENCH_JPEG
    // A last argument without ".jpg" is the run count, and it also ends the loop below: "a.jpg
    // b.jpg 9" measures two photographs with 9 runs each.
    int runs = std::strstr(argv[argc - 1], ".jpg") ? 5 : std::atoi(argv[argc - 1]);
    for (int k = 1; k < argc && std::strstr(argv[k], ".jpg"); ++k) {
      RgbaRaster canvas = load_jpeg(argv[k]);
      if (canvas.width == 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[k]);
        return 1;
      }
      bench_canvas(argv[k], canvas, runs);
    }
    return 0;
#else
    std::fprintf(stderr, "built without -DPNG_BENCH_JPEG\n");
    return 1;
#endif
  }
  // Width and height count only as a pair; a single number leaves both defaults in place.
  std::uint32_t width = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 4000;
  std::uint32_t height = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 3000;
  int runs = argc > 3 ? std::atoi(argv[3]) : 7;
  bench_canvas("synthetic photograph-like canvas", photo_like(width, height), runs);
}

// Times three things on one canvas: filter choice alone, libdeflate alone on rows filtered
// beforehand, and both complete PNG writers. The first two show how the end-to-end time divides.
void bench_canvas(const char* name, const RgbaRaster& canvas, int runs) {
  std::uint32_t width = canvas.width, height = canvas.height;
  double megapixels = static_cast<double>(width) * height / 1e6;
  CpuLevel path = fastest_cpu_level(CpuExtra::Bmi2);
  const char* path_name = path == CpuLevel::Avx2 ? "avx2" : path == CpuLevel::Sse2 ? "sse2" : "scalar";
  std::printf("%s: %ux%u (%.1f MP), median of %d runs, %s path\n", name, width, height, megapixels, runs, path_name);
  // The filter choice alone, and the filtered stream for libdeflate alone.
  std::size_t row_bytes = std::size_t{4} * width;
  // PNG filters treat the row above the first as all zeros; `zero` plays that part.
  std::vector<std::uint8_t> filtered(row_bytes), zero(row_bytes, 0);
  // Each row is preceded by its filter type byte, so at width 4000 row y starts at y * 16001.
  std::vector<std::uint8_t> stream((row_bytes + 1) * height);
  int type_count[5] = {0, 0, 0, 0, 0};
  double t_filter = seconds_of([&] {
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* row = canvas.pixels.data() + y * row_bytes;
      std::uint8_t t = choose_png_filter(fastest_cpu_level(CpuExtra::Bmi2), row, y ? row - row_bytes : zero.data(),
                                         row_bytes, filtered.data());
      stream[y * (row_bytes + 1)] = t;
    }
  }, runs);
  // Repeats the pass untimed to count the types once per row and to copy the filtered bytes into
  // the stream, keeping that copy out of the filter's time.
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = canvas.pixels.data() + y * row_bytes;
    std::uint8_t t =
        choose_png_filter(fastest_cpu_level(CpuExtra::Bmi2), row, y ? row - row_bytes : zero.data(), row_bytes, filtered.data());
    type_count[t]++;
    stream[y * (row_bytes + 1)] = t;
    std::memcpy(&stream[y * (row_bytes + 1) + 1], filtered.data(), row_bytes);
  }
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  // Sized to the library's worst case, so compression cannot fail for lack of room.
  std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(c, stream.size()));
  std::size_t libdeflate_bytes = 0;
  double t_libdeflate_only = seconds_of([&] {
    libdeflate_bytes = libdeflate_zlib_compress(c, stream.data(), stream.size(), out.data(), out.size());
  }, runs);
  libdeflate_free_compressor(c);

  std::printf("rows by filter: sub %d, up %d, average %d, paeth %d\n", type_count[1], type_count[2], type_count[3],
              type_count[4]);
  std::printf("%-34s %9s %8s %12s\n", "stage", "ms", "MP/s", "bytes");
  std::printf("%-34s %9.1f %8.1f\n", "filter choice only", t_filter * 1e3, megapixels / t_filter);
  std::printf("%-34s %9.1f %8.1f %12zu\n", "libdeflate level 1 only (zlib)", t_libdeflate_only * 1e3,
              megapixels / t_libdeflate_only, libdeflate_bytes);

  const struct {
    const char* name;
    PngDeflater deflater;
  } writers[] = {{"PNG end to end, deflate coder", PngDeflater::DeflateCoder},
                 {"PNG end to end, libdeflate level 1", PngDeflater::Libdeflate}};
  for (const auto& wr : writers) {
    std::vector<std::uint8_t> file;
    // This untimed encode keeps the file; the timed ones below pass no `keep` and so skip the
    // copy.
    std::size_t bytes = encode_size(canvas, wr.deflater, &file);
    if (wr.deflater == writers[0].deflater) {
      // If the file cannot be opened, the benchmark carries on without it.
      if (FILE* f = std::fopen("build/png_bench.png", "wb")) {
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
      }
    }
    double t = seconds_of([&] { encode_size(canvas, wr.deflater); }, runs);
    // The ratio sets the whole PNG file, chunk framing included, against the bare zlib stream
    // measured above.
    std::printf("%-34s %9.1f %8.1f %12zu  (%.3f x libdeflate size)\n", wr.name, t * 1e3, megapixels / t, bytes,
                static_cast<double>(bytes) / static_cast<double>(libdeflate_bytes));
  }
}
