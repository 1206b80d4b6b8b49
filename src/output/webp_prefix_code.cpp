#include "output/webp_prefix_code.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace {

// The code-length alphabet: 0..15 are lengths, 16 repeats the previous
// non-zero length 3..6 times (2 extra bits), 17 repeats a zero 3..10 times (3
// extra bits), 18 repeats a zero 11..138 times (7 extra bits).
constexpr std::size_t CODE_LENGTH_ALPHABET = 19;
constexpr unsigned REPEAT_PREVIOUS = 16;
constexpr unsigned REPEAT_ZERO_SHORT = 17;
constexpr unsigned REPEAT_ZERO_LONG = 18;
// Their own code's lengths are sent as 3-bit numbers, so at most 7.
constexpr unsigned CODE_LENGTH_CODE_MAX = 7;
// The order in which the header lists the 19 lengths of the code-length code;
// trailing zeros in this order are left out (but at least 4 are sent).
constexpr std::array<std::uint8_t, CODE_LENGTH_ALPHABET> CODE_LENGTH_ORDER = {17, 18, 0, 1,  2,  3,  4,  5,  16, 6,
                                                                              7,  8,  9, 10, 11, 12, 13, 14, 15};

// The simple form names its symbols with at most 8 bits.
constexpr std::size_t SIMPLE_SYMBOL_LIMIT = 256;

std::uint32_t reverse_bits(std::uint32_t code, unsigned length) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < length; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Canonical codes: shorter codes first, equal lengths in symbol order (the
// order the decoder rebuilds them in).
std::vector<std::uint32_t> canonical_entries(const std::vector<std::uint8_t>& lengths) {
  std::array<std::uint32_t, WEBP_MAX_CODE_LENGTH + 1> per_length{};
  for (std::uint8_t l : lengths) ++per_length[l];
  per_length[0] = 0;
  std::array<std::uint32_t, WEBP_MAX_CODE_LENGTH + 1> next{};
  std::uint32_t code = 0;
  for (unsigned l = 1; l <= WEBP_MAX_CODE_LENGTH; ++l) {
    code = (code + per_length[l - 1]) << 1;
    next[l] = code;
  }
  std::vector<std::uint32_t> entries(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const unsigned l = lengths[s];
    if (l == 0) continue;
    entries[s] = reverse_bits(next[l]++, l) | (static_cast<std::uint32_t>(l) << 16);
  }
  return entries;
}

struct LengthToken {
  std::uint8_t symbol;
  std::uint8_t extra_bits;
  std::uint8_t extra;
};

// Run-length codes the lengths: runs of zeros with 17 and 18, runs of an equal
// non-zero length as the length itself followed by 16s.
std::vector<LengthToken> length_tokens(const std::vector<std::uint8_t>& lengths) {
  std::vector<LengthToken> tokens;
  const std::size_t n = lengths.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t value = lengths[i];
    std::size_t run = 1;
    while (i + run < n && lengths[i + run] == value) ++run;
    i += run;
    if (value == 0) {
      while (run >= 11) {
        const std::size_t r = std::min<std::size_t>(run, 138);
        tokens.push_back({REPEAT_ZERO_LONG, 7, static_cast<std::uint8_t>(r - 11)});
        run -= r;
      }
      if (run >= 3) {
        tokens.push_back({REPEAT_ZERO_SHORT, 3, static_cast<std::uint8_t>(run - 3)});
        run = 0;
      }
    } else {
      tokens.push_back({value, 0, 0});
      --run;
      while (run >= 3) {
        const std::size_t r = std::min<std::size_t>(run, 6);
        tokens.push_back({REPEAT_PREVIOUS, 2, static_cast<std::uint8_t>(r - 3)});
        run -= r;
      }
    }
    for (; run > 0; --run) tokens.push_back({value, 0, 0});
  }
  return tokens;
}

}  // namespace

void limited_code_lengths(const std::uint32_t* counts, std::size_t n, unsigned max_length, std::uint8_t* lengths) {
  std::fill(lengths, lengths + n, std::uint8_t{0});
  std::vector<std::uint32_t> leaves;  // used symbols, rarest first
  for (std::size_t s = 0; s < n; ++s) {
    if (counts[s] != 0) leaves.push_back(static_cast<std::uint32_t>(s));
  }
  const std::size_t m = leaves.size();
  if (m == 0) return;
  if (m == 1) {
    lengths[leaves[0]] = 1;
    return;
  }
  std::stable_sort(leaves.begin(), leaves.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return counts[a] < counts[b]; });

  // Package-merge: list 0 holds the leaves; each further list merges the leaves
  // with pairs ("packages") of the list before it, in ascending weight. The
  // 2m - 2 lightest items of the last list decide the lengths: a symbol's
  // length is how many chosen items contain it.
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

PrefixCode build_prefix_code(const std::uint32_t* counts, std::size_t alphabet_size) {
  PrefixCode code;
  code.lengths.resize(alphabet_size);
  limited_code_lengths(counts, alphabet_size, WEBP_MAX_CODE_LENGTH, code.lengths.data());
  std::size_t used = 0, last = 0;
  for (std::size_t s = 0; s < alphabet_size; ++s) {
    if (code.lengths[s] != 0) ++used, last = s;
  }
  if (used == 1 && last < SIMPLE_SYMBOL_LIMIT) {
    // The decoder reads no bits for the only symbol of a code.
    code.entries.assign(alphabet_size, 0);
    return code;
  }
  if (used == 1) {
    // A lone symbol the simple form cannot name: pair it with symbol 0 so the
    // normal form states a complete two-symbol code.
    code.lengths[0] = 1;
  }
  code.entries = canonical_entries(code.lengths);
  return code;
}

void write_prefix_code(BitWriter& w, const PrefixCode& code) {
  std::array<std::uint32_t, 3> used_symbols{};
  std::size_t used = 0;
  for (std::size_t s = 0; s < code.lengths.size() && used < 3; ++s) {
    if (code.lengths[s] != 0) used_symbols[used++] = static_cast<std::uint32_t>(s);
  }
  if (used <= 2 && (used == 0 || used_symbols[used - 1] < SIMPLE_SYMBOL_LIMIT)) {
    // Simple form: 1, (symbol count - 1) in 1 bit, then whether the first
    // symbol takes 8 bits or 1, the first symbol, and the second in 8 bits.
    // An unused alphabet is stated as the lone symbol 0.
    const std::uint32_t first = used == 0 ? 0 : used_symbols[0];
    put_bits(w, 1, 1);
    put_bits(w, used == 2 ? 1 : 0, 1);
    if (first < 2) {
      put_bits(w, 0, 1);
      put_bits(w, first, 1);
    } else {
      put_bits(w, 1, 1);
      put_bits(w, first, 8);
    }
    if (used == 2) put_bits(w, used_symbols[1], 8);
    return;
  }

  // Normal form: 0, (number of code-length lengths sent - 4) in 4 bits, those
  // lengths in CODE_LENGTH_ORDER as 3-bit numbers, 0 (the tokens cover the
  // whole alphabet), then the tokens in the code-length code.
  const std::vector<LengthToken> tokens = length_tokens(code.lengths);
  std::array<std::uint32_t, CODE_LENGTH_ALPHABET> token_counts{};
  for (const LengthToken& t : tokens) ++token_counts[t.symbol];
  std::vector<std::uint8_t> token_lengths(CODE_LENGTH_ALPHABET);
  limited_code_lengths(token_counts.data(), CODE_LENGTH_ALPHABET, CODE_LENGTH_CODE_MAX, token_lengths.data());
  if (std::count(token_lengths.begin(), token_lengths.end(), 0) == CODE_LENGTH_ALPHABET - 1) {
    // One token kind only: give it a 1-bit code beside an unused partner, a
    // complete code that reads the same in every decoder.
    token_lengths[token_lengths[0] != 0 ? 1 : 0] = 1;
  }
  const std::vector<std::uint32_t> token_entries = canonical_entries(token_lengths);

  std::size_t sent = CODE_LENGTH_ALPHABET;
  while (sent > 4 && token_lengths[CODE_LENGTH_ORDER[sent - 1]] == 0) --sent;
  put_bits(w, 0, 1);
  put_bits(w, static_cast<std::uint32_t>(sent - 4), 4);
  for (std::size_t i = 0; i < sent; ++i) put_bits(w, token_lengths[CODE_LENGTH_ORDER[i]], 3);
  put_bits(w, 0, 1);
  for (const LengthToken& t : tokens) {
    const std::uint32_t e = token_entries[t.symbol];
    put_bits(w, entry_code(e), entry_bits(e));
    if (t.extra_bits != 0) put_bits(w, t.extra, t.extra_bits);
  }
}
