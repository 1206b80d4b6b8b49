#include "output/webp_prefix_code.h"

#include <algorithm>
#include <array>

namespace {

// The code-length code's own lengths are sent as 3-bit numbers, so at most 7.
constexpr unsigned CODE_LENGTH_CODE_MAX = 7;
// The order in which the header lists the 19 lengths of the code-length code;
// trailing zeros in this order are left out (but at least 4 are sent).
constexpr std::array<std::uint8_t, CODE_LENGTH_ALPHABET> CODE_LENGTH_ORDER = {17, 18, 0, 1,  2,  3,  4,  5,  16, 6,
                                                                              7,  8,  9, 10, 11, 12, 13, 14, 15};

// The simple form names its symbols with at most 8 bits.
constexpr std::size_t SIMPLE_SYMBOL_LIMIT = 256;

// The canonical codes of `lengths` as entries.
std::vector<std::uint32_t> canonical_entries(const std::vector<std::uint8_t>& lengths) {
  std::vector<std::uint16_t> codes(lengths.size());
  canonical_codes(lengths.data(), lengths.size(), codes.data());
  std::vector<std::uint32_t> entries(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) entries[s] = codes[s] | (static_cast<std::uint32_t>(lengths[s]) << 16);
  }
  return entries;
}

}  // namespace

PrefixCode build_prefix_code(const std::uint32_t* counts, std::size_t alphabet_size) {
  PrefixCode code;
  code.lengths.resize(alphabet_size);
  huffman_lengths(counts, alphabet_size, WEBP_MAX_CODE_LENGTH, LengthLimiter::PackageMerge, code.lengths.data());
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

void write_prefix_code(LsbBitWriter& w, const PrefixCode& code) {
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
  const std::vector<LengthToken> tokens = run_length_code(code.lengths.data(), code.lengths.size());
  std::array<std::uint32_t, CODE_LENGTH_ALPHABET> token_counts{};
  for (const LengthToken& t : tokens) ++token_counts[t.symbol];
  std::vector<std::uint8_t> token_lengths(CODE_LENGTH_ALPHABET);
  huffman_lengths(token_counts.data(), CODE_LENGTH_ALPHABET, CODE_LENGTH_CODE_MAX, LengthLimiter::PackageMerge,
                  token_lengths.data());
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
    if (const unsigned extra_bits = length_token_extra_bits(t.symbol)) put_bits(w, t.extra, extra_bits);
  }
}
