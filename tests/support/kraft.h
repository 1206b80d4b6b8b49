#pragma once
// The Kraft sum of a prefix code's lengths, for the tests of every code
// builder and of every stream whose codes a test reads back.

#include <cstdint>

// Sum of 2^(max_bits - length) over the coded symbols (length 0: unused):
// 2^max_bits for a complete code, more for one no decoder can read.
template <class Lengths>
std::uint64_t kraft_units(const Lengths& lengths, unsigned max_bits) {
  std::uint64_t sum = 0;
  for (auto len : lengths) {
    if (len > 0) sum += std::uint64_t{1} << (max_bits - static_cast<unsigned>(len));
  }
  return sum;
}
