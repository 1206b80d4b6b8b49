#pragma once
// For the small helpers of the vector loops: inlined whatever the compiler's
// size heuristics say, so that their vectors stay in registers.
#define VELVANE_FORCE_INLINE inline __attribute__((always_inline))
