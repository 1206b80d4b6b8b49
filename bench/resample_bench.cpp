// Throughput of the resampler's kernel forms on photo-sized rasters.
// Build from the repository root after scripts/build.sh (one command;
// tests/docs/bench_build_lines.py builds it):
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/resample_bench.cpp build/libvelvane_core.a -o build/resample_bench
// Run: build/resample_bench

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <cstring>

#include "pipeline/stages/resample.h"
#include "pipeline/stages/resample_kernels.h"

namespace {

RgbaRaster noise(std::uint32_t width, std::uint32_t height) {
  RgbaRaster r = make_raster(width, height);
  std::mt19937 random(7);
  for (auto& b : r.pixels) b = static_cast<std::uint8_t>(random());
  return r;
}

const char* name(CpuLevel k) {
  switch (k) {
    case CpuLevel::Scalar: return "scalar";
    case CpuLevel::Sse2: return "sse2";
    case CpuLevel::Avx2: return "avx2";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  // An optional argument names the only kernel form to run: scalar, sse2 or avx2.
  const char* only = argc > 1 ? argv[1] : nullptr;
  struct Case {
    std::uint32_t sw, sh, tw, th;
  };
  const Case cases[] = {{1000, 1500, 576, 1728}, {2000, 3000, 1000, 1500}, {600, 800, 1200, 1600}};
  for (const Case& c : cases) {
    RgbaRaster source = noise(c.sw, c.sh);
    for (CpuLevel k : {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2}) {
      if (!cpu_level_available(k)) continue;
      if (only && std::strcmp(only, name(k)) != 0) continue;
      double best = 1e30;
      unsigned checksum = 0;
      for (int run = 0; run < 5; ++run) {
        auto start = std::chrono::steady_clock::now();
        RgbaRaster out = resample_lanczos3_using(source, c.tw, c.th, k);
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
        checksum = 0;
        for (auto b : out.pixels) checksum = checksum * 31 + b;
      }
      std::printf("%ux%u -> %ux%u  %-6s  %8.2f ms  %7.1f Mpixel/s out  (checksum %08x)\n", c.sw, c.sh, c.tw, c.th,
                  name(k), best, c.tw * double(c.th) / best / 1000.0, checksum);
    }
  }
}
