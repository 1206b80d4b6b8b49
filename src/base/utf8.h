#pragma once
// UTF-8 as this program reads it: strict, with no overlong forms, no
// surrogates (U+D800..DFFF), nothing above U+10FFFF, no stray or missing
// continuation bytes.

#include <cstddef>
#include <string_view>

// The length of the valid UTF-8 sequence at text[i] (its code point in
// `out`), or 0 with `invalid` set to the length of the longest prefix of one
// there (at least 1).
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& out, std::size_t& invalid);

bool is_valid_utf8(std::string_view bytes);
