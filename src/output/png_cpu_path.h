#pragma once
// Which instruction set the PNG writer's inner loops use. Every path writes
// the same bytes; the plain one is the reference the others are tested
// against.

enum class PngCpuPath {
  Scalar,  // plain C++ filters
  Sse2,    // 16-byte vector filters (every x86-64)
  Avx2,    // 32-byte vector filters, and the row coder built for BMI2 shifts
};

bool png_cpu_path_supported(PngCpuPath path);

// The fastest path this processor runs.
PngCpuPath fastest_png_cpu_path();
