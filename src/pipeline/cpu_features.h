#pragma once
// What the processor can do, as the C library found it at start-up. Reading
// its answer costs nothing; asking the processor again would cost a CPUID
// instruction per feature, and in a virtual machine each of those is a trap
// to the host of several microseconds.

#if defined(__x86_64__)
// The header is written for C, whose boolean type C++ spells bool.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool

// AVX2 instructions, with the system saving their registers.
inline bool cpu_has_avx2() { return CPU_FEATURE_ACTIVE(AVX2); }
inline bool cpu_has_bmi2() { return CPU_FEATURE_ACTIVE(BMI2); }
#endif
