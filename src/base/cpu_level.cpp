#include "base/cpu_level.h"

#if defined(__x86_64__)
// What the processor can do, as the C library found it at start-up: reading
// its answer costs nothing, while asking the processor again would cost a
// CPUID instruction per feature, a trap to the host in a virtual machine.
// The header is written for C, whose boolean type C++ spells bool.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#endif

bool cpu_level_available(CpuLevel level, CpuExtra extra) {
  switch (level) {
    case CpuLevel::Scalar: return true;
#if defined(__x86_64__)
    case CpuLevel::Sse2: return true;
    // AVX2 instructions, with the system saving their registers.
    case CpuLevel::Avx2: return CPU_FEATURE_ACTIVE(AVX2) && (extra != CpuExtra::Bmi2 || CPU_FEATURE_ACTIVE(BMI2));
#endif
    default: return false;
  }
}

CpuLevel fastest_cpu_level(CpuExtra extra) {
  if (cpu_level_available(CpuLevel::Avx2, extra)) return CpuLevel::Avx2;
  if (cpu_level_available(CpuLevel::Sse2, extra)) return CpuLevel::Sse2;
  return CpuLevel::Scalar;
}
