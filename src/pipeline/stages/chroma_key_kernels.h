#pragma once
// The loops of the chroma key: a general one for any key colour, and a fast
// one for the usual key colours with components 0..255, SSE2 where available.
// Both set alpha to 0 exactly where |R - kr| + |G - kg| + |B - kb| <= threshold
// and touch nothing else.

#include <cstddef>
#include <cstdint>

#include "base/key_colour.h"

// Any components and threshold. The distance is computed in 64-bit
// arithmetic that wraps around modulo 2^64 and is then read as signed, so
// components far outside 0..255 (where the exact distance would leave the
// signed 64-bit range) give some well-defined result instead of overflow.
void key_alpha_any(std::uint8_t* pixels, std::size_t pixel_count, const KeyColour& key, std::int64_t threshold);

// Components 0..255 and threshold 0..764, where every distance fits in 32
// bits. key_alpha_narrow_plain is the plain loop it must equal.
void key_alpha_narrow(std::uint8_t* pixels, std::size_t pixel_count, const KeyColour& key, std::int32_t threshold);
void key_alpha_narrow_plain(std::uint8_t* pixels, std::size_t pixel_count, const KeyColour& key,
                             std::int32_t threshold);
