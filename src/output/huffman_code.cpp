#include "output/huffman_code.h"

#include <algorithm>

namespace {

// Occurring symbols by rising frequency, ties by symbol.
std::vector<std::uint32_t> symbols_by_frequency(const std::uint32_t* freq, std::size_t count) {
  std::vector<std::uint32_t> symbols;
  for (std::size_t s = 0; s < count; ++s) {
    if (freq[s] > 0) symbols.push_back(static_cast<std::uint32_t>(s));
  }
  std::stable_sort(symbols.begin(), symbols.end(), [&](std::uint32_t a, std::uint32_t b) { return freq[a] < freq[b]; });
  return symbols;
}

// `symbols` (at least two) as symbols_by_frequency orders them.
void tree_then_trim(const std::uint32_t* freq, const std::vector<std::uint32_t>& symbols, unsigned max_bits,
                    std::uint8_t* lengths) {
  const std::size_t m = symbols.size();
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

// `leaves` (at least two) as symbols_by_frequency orders them.
void package_merge(const std::uint32_t* counts, const std::vector<std::uint32_t>& leaves, unsigned max_length,
                   std::uint8_t* lengths) {
  const std::size_t m = leaves.size();
  // List 0 holds the leaves; each further list merges the leaves with pairs
  // ("packages") of the list before it, in ascending weight. The 2m - 2
  // lightest items of the last list decide the lengths: a symbol's length is
  // how many chosen items contain it.
  std::vector<std::vector<std::uint8_t>> is_leaf(max_length);
  std::vector<std::uint64_t> previous(m), current;
  for (std::size_t i = 0; i < m; ++i) previous[i] = counts[leaves[i]];
  is_leaf[0].assign(m, 1);
  for (unsigned level = 1; level < max_length; ++level) {
    current.clear();
    is_leaf[level].clear();
    const std::size_t packages = previous.size() / 2;
    std::size_t li = 0, pi = 0;
    while (li < m || pi < packages) {
      const bool take_leaf =
          pi == packages || (li < m && counts[leaves[li]] <= previous[2 * pi] + previous[2 * pi + 1]);
      if (take_leaf) {
        current.push_back(counts[leaves[li++]]);
        is_leaf[level].push_back(1);
      } else {
        current.push_back(previous[2 * pi] + previous[2 * pi + 1]);
        ++pi;
        is_leaf[level].push_back(0);
      }
    }
    std::swap(previous, current);
  }
  // Walk back: the chosen packages of a list are its first ones, made of the
  // first 2 × (their number) items of the list before.
  std::size_t chosen = 2 * m - 2;
  for (unsigned level = max_length; level-- > 0;) {
    std::size_t leaves_chosen = 0;
    for (std::size_t i = 0; i < chosen; ++i) leaves_chosen += is_leaf[level][i];
    for (std::size_t i = 0; i < leaves_chosen; ++i) ++lengths[leaves[i]];
    chosen = 2 * (chosen - leaves_chosen);
  }
}

}  // namespace

void huffman_lengths(const std::uint32_t* freq, std::size_t count, unsigned max_bits, LengthLimiter limiter,
                     std::uint8_t* lengths) {
  std::fill(lengths, lengths + count, std::uint8_t{0});
  const std::vector<std::uint32_t> symbols = symbols_by_frequency(freq, count);
  if (symbols.empty()) return;
  if (symbols.size() == 1) {
    lengths[symbols[0]] = 1;
    return;
  }
  if (limiter == LengthLimiter::TreeThenTrim) {
    tree_then_trim(freq, symbols, max_bits, lengths);
  } else {
    package_merge(freq, symbols, max_bits, lengths);
  }
}

std::array<std::uint32_t, CANONICAL_MAX_BITS + 1> first_canonical_codes(const std::uint32_t* per_length) {
  std::array<std::uint32_t, CANONICAL_MAX_BITS + 1> first{};
  std::uint32_t code = 0;
  for (unsigned len = 1; len <= CANONICAL_MAX_BITS; ++len) {
    code = (code + (len == 1 ? 0 : per_length[len - 1])) << 1;
    first[len] = code;
  }
  return first;
}

std::uint32_t reverse_bits(std::uint32_t code, unsigned length) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < length; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

void canonical_codes(const std::uint8_t* lengths, std::size_t count, std::uint16_t* codes) {
  std::uint32_t per_length[CANONICAL_MAX_BITS + 1] = {};
  for (std::size_t s = 0; s < count; ++s) per_length[lengths[s]]++;
  std::array<std::uint32_t, CANONICAL_MAX_BITS + 1> next = first_canonical_codes(per_length);
  for (std::size_t s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    codes[s] = len == 0 ? 0 : static_cast<std::uint16_t>(reverse_bits(next[len]++, len));
  }
}

std::vector<LengthToken> run_length_code(const std::uint8_t* lengths, std::size_t count) {
  std::vector<LengthToken> out;
  for (std::size_t i = 0; i < count;) {
    const std::uint8_t v = lengths[i];
    std::size_t run = 1;
    while (i + run < count && lengths[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      while (run >= 11) {
        const std::size_t r = std::min<std::size_t>(run, 138);
        out.push_back({REPEAT_ZERO_LONG, static_cast<std::uint8_t>(r - 11)});
        run -= r;
      }
      if (run >= 3) {
        out.push_back({REPEAT_ZERO_SHORT, static_cast<std::uint8_t>(run - 3)});
        run = 0;
      }
    } else {
      out.push_back({v, 0});
      --run;
      while (run >= 3) {
        const std::size_t r = std::min<std::size_t>(run, 6);
        out.push_back({REPEAT_PREVIOUS, static_cast<std::uint8_t>(r - 3)});
        run -= r;
      }
    }
    for (; run > 0; --run) out.push_back({v, 0});
  }
  return out;
}
