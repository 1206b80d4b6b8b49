// The Huffman module shared by the PNG, WebP and JPEG writers: both length
// limiters, the canonical codes, and the run-length coding of code lengths.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "output/huffman_code.h"
#include "support/kraft.h"

namespace {

const char* limiter_name(LengthLimiter limiter) {
  return limiter == LengthLimiter::TreeThenTrim ? "tree then trim" : "package-merge";
}

struct LengthCase {
  const char* name;
  std::vector<std::uint32_t> freq;
  unsigned max_bits;
};

std::vector<std::uint32_t> fibonacci(std::size_t count) {
  std::vector<std::uint32_t> f{1, 1};
  while (f.size() < count) f.push_back(f[f.size() - 1] + f[f.size() - 2]);
  f.resize(count);
  return f;
}

std::vector<LengthCase> length_cases() {
  std::vector<std::uint32_t> skewed(286, 1);
  skewed[0] = 1000000;
  skewed[255] = 300000;
  skewed[1] = 200000;
  std::vector<std::uint32_t> sparse(30, 0);
  sparse[3] = 9;
  sparse[17] = 1;
  // Fibonacci frequencies give the deepest unlimited tree: 30 symbols, 29 levels.
  return {
      {"fibonacci (unlimited depth 29) into 15 bits", fibonacci(30), 15},
      {"fibonacci into 7 bits", fibonacci(19), 7},
      {"fibonacci of 30 into 7 bits", fibonacci(30), 7},
      {"fibonacci of 30 into 5 bits", fibonacci(30), 5},
      {"one frequent symbol among 286 rare ones into 14 bits", skewed, 14},
      {"all equal", std::vector<std::uint32_t>(286, 5), 14},
      {"two of thirty", sparse, 15},
  };
}

class LengthLimiters : public ::testing::TestWithParam<LengthLimiter> {};

// The one Kraft check of each builder: the lengths form a complete code
// within the limit, used symbols and only they get a code, rarer symbols never
// shorter ones; and the canonical codes of those lengths are prefix-free.
TEST_P(LengthLimiters, LengthsFormCompleteCodesWithinTheLimit) {
  const LengthLimiter limiter = GetParam();
  for (const LengthCase& c : length_cases()) {
    const std::string name = std::string(limiter_name(limiter)) + ", " + c.name;
    std::vector<std::uint8_t> lengths(c.freq.size());
    huffman_lengths(c.freq.data(), c.freq.size(), c.max_bits, limiter, lengths.data());
    EXPECT_EQ(kraft_units(lengths, c.max_bits), std::uint64_t{1} << c.max_bits) << name;
    for (std::size_t a = 0; a < c.freq.size(); ++a) {
      EXPECT_EQ(lengths[a] == 0, c.freq[a] == 0) << name << " symbol " << a;
      EXPECT_LE(lengths[a], c.max_bits) << name;
      for (std::size_t b = 0; b < c.freq.size(); ++b) {
        if (c.freq[a] > c.freq[b] && c.freq[b] > 0) {
          EXPECT_LE(lengths[a], lengths[b]) << name << " " << a << " " << b;
        }
      }
    }
    // The canonical codes, read back in sending order, are prefix-free.
    std::vector<std::uint16_t> codes(c.freq.size());
    canonical_codes(lengths.data(), lengths.size(), codes.data());
    for (std::size_t a = 0; a < codes.size(); ++a) {
      for (std::size_t b = 0; b < codes.size(); ++b) {
        if (a == b || lengths[a] == 0 || lengths[b] == 0 || lengths[a] > lengths[b]) continue;
        std::uint32_t mask = (1u << lengths[a]) - 1;
        EXPECT_NE(codes[a], codes[b] & mask) << name << ": code of " << a << " starts the code of " << b;
      }
    }
  }
}

TEST_P(LengthLimiters, LoneOrNoSymbol) {
  std::uint32_t one[3] = {0, 7, 0};
  std::uint8_t lengths[3] = {9, 9, 9};
  huffman_lengths(one, 3, 15, GetParam(), lengths);
  EXPECT_EQ((std::vector<std::uint8_t>(lengths, lengths + 3)), (std::vector<std::uint8_t>{0, 1, 0}));
  std::uint32_t none[3] = {0, 0, 0};
  huffman_lengths(none, 3, 15, GetParam(), lengths);
  EXPECT_EQ((std::vector<std::uint8_t>(lengths, lengths + 3)), (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST_P(LengthLimiters, HuffmanLengthsWhenTheLimitDoesNotBind) {
  // Counts 1, 1, 2, 4, 8 have the Huffman lengths 4, 4, 3, 2, 1; unused symbols get none.
  const std::vector<std::uint32_t> counts = {8, 0, 1, 4, 1, 2, 0};
  std::vector<std::uint8_t> lengths(counts.size());
  huffman_lengths(counts.data(), counts.size(), 15, GetParam(), lengths.data());
  EXPECT_EQ(lengths, (std::vector<std::uint8_t>{1, 0, 4, 2, 4, 3, 0}));
}

INSTANTIATE_TEST_SUITE_P(Both, LengthLimiters,
                         ::testing::Values(LengthLimiter::TreeThenTrim, LengthLimiter::PackageMerge),
                         [](const ::testing::TestParamInfo<LengthLimiter>& param) {
                           return param.param == LengthLimiter::TreeThenTrim ? "TreeThenTrim" : "PackageMerge";
                         });

TEST(PackageMerge, NoCostlierThanTheTrimmedTree) {
  // Package-merge is optimal within the limit: its coded size never exceeds
  // the trimmed tree's.
  for (const LengthCase& c : length_cases()) {
    std::vector<std::uint8_t> trimmed(c.freq.size()), merged(c.freq.size());
    huffman_lengths(c.freq.data(), c.freq.size(), c.max_bits, LengthLimiter::TreeThenTrim, trimmed.data());
    huffman_lengths(c.freq.data(), c.freq.size(), c.max_bits, LengthLimiter::PackageMerge, merged.data());
    std::uint64_t trimmed_bits = 0, merged_bits = 0;
    for (std::size_t s = 0; s < c.freq.size(); ++s) {
      trimmed_bits += std::uint64_t{c.freq[s]} * trimmed[s];
      merged_bits += std::uint64_t{c.freq[s]} * merged[s];
    }
    EXPECT_LE(merged_bits, trimmed_bits) << c.name;
  }
}

TEST(CanonicalCodes, DeflateExample) {
  // Lengths (3, 3, 3, 3, 3, 2, 4, 4) give 010 011 100 101 110 00 1110 1111;
  // stored bit-reversed for writing least significant bit first.
  const std::uint8_t lengths[8] = {3, 3, 3, 3, 3, 2, 4, 4};
  const std::uint32_t codes_msb_first[8] = {0b010, 0b011, 0b100, 0b101, 0b110, 0b00, 0b1110, 0b1111};
  std::uint16_t codes[8];
  canonical_codes(lengths, 8, codes);
  for (int s = 0; s < 8; ++s) {
    EXPECT_EQ(codes[s], reverse_bits(codes_msb_first[s], lengths[s])) << "symbol " << s;
  }
  // The first code of each length, from how many codes each length has (as
  // JPEG's tables state them).
  std::uint32_t per_length[CANONICAL_MAX_BITS + 1] = {0, 0, 1, 5, 2};
  const auto first = first_canonical_codes(per_length);
  EXPECT_EQ(first[2], 0b00u);
  EXPECT_EQ(first[3], 0b010u);
  EXPECT_EQ(first[4], 0b1110u);
}

// The lengths a decoder rebuilds from the tokens.
std::vector<std::uint8_t> expand(const std::vector<LengthToken>& tokens) {
  std::vector<std::uint8_t> out;
  for (const LengthToken& t : tokens) {
    const unsigned extra_bits = length_token_extra_bits(t.symbol);
    EXPECT_LT(t.extra, 1u << extra_bits) << "extra value does not fit its bits";
    if (t.symbol < REPEAT_PREVIOUS) {
      out.push_back(t.symbol);
    } else if (t.symbol == REPEAT_PREVIOUS) {
      EXPECT_FALSE(out.empty() || out.back() == 0) << "16 repeats a non-zero length";
      if (out.empty()) continue;
      out.insert(out.end(), 3u + t.extra, out.back());
    } else {
      out.insert(out.end(), (t.symbol == REPEAT_ZERO_SHORT ? 3u : 11u) + t.extra, std::uint8_t{0});
    }
  }
  return out;
}

TEST(RunLengthCode, TokensRebuildTheLengths) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> lengths;
    std::size_t tokens;
  };
  std::vector<std::uint8_t> mixed;
  for (std::size_t run : {1u, 2u, 3u, 4u, 6u, 7u, 9u, 10u, 11u, 12u, 138u, 139u, 150u, 300u}) {
    mixed.insert(mixed.end(), run, std::uint8_t{0});
    mixed.insert(mixed.end(), run, static_cast<std::uint8_t>(1 + run % 15));
  }
  const Case cases[] = {
      {"ten zeros", std::vector<std::uint8_t>(10, 0), 1},
      {"138 zeros", std::vector<std::uint8_t>(138, 0), 1},
      {"139 zeros", std::vector<std::uint8_t>(139, 0), 2},
      {"two zeros", std::vector<std::uint8_t>(2, 0), 2},
      {"seven 8s", std::vector<std::uint8_t>(7, 8), 2},
      {"runs of every kind", mixed, 0},
  };
  for (const Case& c : cases) {
    const std::vector<LengthToken> tokens = run_length_code(c.lengths.data(), c.lengths.size());
    EXPECT_EQ(expand(tokens), c.lengths) << c.name;
    if (c.tokens != 0) {
      EXPECT_EQ(tokens.size(), c.tokens) << c.name;
    }
  }
}

}  // namespace
