#pragma once
// The attributes the vector loops are written with.

// For the small helpers of the vector loops: inlined whatever the compiler's
// size heuristics say, so that their vectors stay in registers.
#define VELVANE_FORCE_INLINE inline __attribute__((always_inline))
// The same for a lambda, after its parameter list (a lambda takes no `inline`).
#define VELVANE_FORCE_INLINE_LAMBDA __attribute__((always_inline))

// A function built for the Avx2 level (pipeline/cpu_level.h), or for its BMI2
// shifts; called only where cpu_level_available says the processor has them.
#define VELVANE_TARGET_AVX2 __attribute__((target("avx2")))
#define VELVANE_TARGET_BMI2 __attribute__((target("bmi,bmi2")))
#define VELVANE_TARGET_AVX2_BMI2 __attribute__((target("avx2,bmi,bmi2")))
