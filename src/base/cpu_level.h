#pragma once
// The instruction sets the vector loops are built for, and what this
// processor runs. Every level gives the same bytes as Scalar, the plain
// reference loops; the fastest one available is chosen at run time, so the
// default build runs on any x86-64.

enum class CpuLevel {
  Scalar,  // plain C++ loops
  Sse2,    // 16-byte vectors (every x86-64)
  Avx2,    // 32-byte vectors
};

// What a set of loops needs beyond its level's own instructions.
enum class CpuExtra {
  None,
  Bmi2,  // the Avx2 level also uses BMI2's shifts (the PNG deflate coder, the WebP data writer)
};

bool cpu_level_available(CpuLevel level, CpuExtra extra = CpuExtra::None);

// The widest level this processor runs.
CpuLevel fastest_cpu_level(CpuExtra extra = CpuExtra::None);
