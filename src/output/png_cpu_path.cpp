/*
 * Asks the processor which instruction sets it can run and picks the fastest, trying Avx2, then
 * Sse2, then Scalar.
 */
#include "output/png_cpu_path.h"

#include "pipeline/cpu_features.h"

bool png_cpu_path_supported(PngCpuPath path) {
  switch (path) {
    case PngCpuPath::Scalar: return true;
#if defined(__x86_64__)
    case PngCpuPath::Sse2: return true;
    case PngCpuPath::Avx2: return cpu_has_avx2() && cpu_has_bmi2();
#endif
    // Off x86-64 the vector cases are compiled out and land here, leaving Scalar as the choice.
    default: return false;
  }
}

PngCpuPath fastest_png_cpu_path() {
  if (png_cpu_path_supported(PngCpuPath::Avx2)) return PngCpuPath::Avx2;
  if (png_cpu_path_supported(PngCpuPath::Sse2)) return PngCpuPath::Sse2;
  return PngCpuPath::Scalar;
}
