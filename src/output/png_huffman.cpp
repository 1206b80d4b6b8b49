#include "output/png_huffman.h"

#include <algorithm>
#include <vector>

void huffman_lengths(const std::uint32_t* freq, std::size_t count, unsigned max_bits, std::uint8_t* lengths) {
  std::fill(lengths, lengths + count, std::uint8_t{0});
  // Occurring symbols by rising frequency, ties by symbol.
  std::vector<std::uint32_t> symbols;
  for (std::size_t s = 0; s < count; ++s) {
    if (freq[s] > 0) symbols.push_back(static_cast<std::uint32_t>(s));
  }
  std::size_t m = symbols.size();
  if (m == 0) return;
  if (m == 1) {
    lengths[symbols[0]] = 1;
    return;
  }
  std::stable_sort(symbols.begin(), symbols.end(), [&](std::uint32_t a, std::uint32_t b) { return freq[a] < freq[b]; });

  // The tree by two queues: leaves 0..m-1 in frequency order, inner nodes
  // m..2m-2 in the order they are made, which is also rising weight.
  std::vector<std::uint64_t> weight(2 * m - 1);
  std::vector<std::uint32_t> parent(2 * m - 1, 0);
  for (std::size_t i = 0; i < m; ++i) weight[i] = freq[symbols[i]];
  std::size_t leaf = 0, inner = m;
  auto take = [&](std::size_t made) {
    if (leaf < m && (inner >= made || weight[leaf] <= weight[inner])) return leaf++;
    return inner++;
  };
  for (std::size_t node = m; node < 2 * m - 1; ++node) {
    std::size_t a = take(node), b = take(node);
    weight[node] = weight[a] + weight[b];
    parent[a] = parent[b] = static_cast<std::uint32_t>(node);
  }
  // Depths: every parent comes after its children.
  std::vector<std::uint32_t> depth(2 * m - 1, 0);
  for (std::size_t node = 2 * m - 2; node-- > 0;) depth[node] = depth[parent[node]] + 1;

  // Number of leaves per length, the deeper ones moved up to max_bits, then
  // the code made complete again: while the lengths oversubscribe the code
  // space, drop one leaf from max_bits and split a shorter leaf into two one
  // level deeper (each step frees one unit of 2^-max_bits).
  std::uint32_t per_length[HUFFMAN_MAX_BITS + 1] = {};
  for (std::size_t i = 0; i < m; ++i) per_length[std::min<std::uint32_t>(depth[i], max_bits)]++;
  std::uint64_t total = 0;
  for (unsigned len = 1; len <= max_bits; ++len) total += std::uint64_t{per_length[len]} << (max_bits - len);
  while (total > (std::uint64_t{1} << max_bits)) {
    per_length[max_bits]--;
    for (unsigned len = max_bits - 1; len > 0; --len) {
      if (per_length[len] != 0) {
        per_length[len]--;
        per_length[len + 1] += 2;
        break;
      }
    }
    total--;
  }
  // The rarest symbols get the longest codes.
  std::size_t next = 0;
  for (unsigned len = max_bits; len > 0; --len) {
    for (std::uint32_t k = 0; k < per_length[len]; ++k) lengths[symbols[next++]] = static_cast<std::uint8_t>(len);
  }
}

void canonical_codes(const std::uint8_t* lengths, std::size_t count, std::uint16_t* codes) {
  std::uint32_t per_length[HUFFMAN_MAX_BITS + 1] = {};
  for (std::size_t s = 0; s < count; ++s) per_length[lengths[s]]++;
  per_length[0] = 0;
  std::uint32_t next[HUFFMAN_MAX_BITS + 1] = {};
  std::uint32_t code = 0;
  for (unsigned len = 1; len <= HUFFMAN_MAX_BITS; ++len) {
    code = (code + per_length[len - 1]) << 1;
    next[len] = code;
  }
  for (std::size_t s = 0; s < count; ++s) {
    unsigned len = lengths[s];
    if (len == 0) {
      codes[s] = 0;
      continue;
    }
    std::uint32_t c = next[len]++, reversed = 0;
    for (unsigned k = 0; k < len; ++k) reversed |= ((c >> k) & 1u) << (len - 1 - k);
    codes[s] = static_cast<std::uint16_t>(reversed);
  }
}
