// The one computation the arithmetic encoder and decoder share: where a bit's probability splits
// the coding interval.
//
// Easy to get wrong: both sides must make exactly this split, bit for bit; it is part of the
// archive format.
#pragma once

#include <cstdint>

namespace tulvo {

// Where the probability p (0..4095, the chance of a 1 in 1/4096) splits the interval [low, high]:
// a 1 owns [low, split], about p/4096 of it, a 0 [split + 1, high]. p is lifted to 1..4095: a
// probability of 0 would leave the 1 bit no room, and 2047 is lifted to 2048 with it (so both
// give the same split). low <= split < high whenever low < high;
// neither product exceeds 32 bits since p < 4096.
inline std::uint32_t arithmeticSplit(std::uint32_t low, std::uint32_t high, std::int32_t probability) {
  std::uint32_t p = static_cast<std::uint32_t>(probability);
  p += p < 2048u ? 1u : 0u;
  const std::uint32_t range = high - low;
  return low + (range >> 12) * p + (((range & 0xFFFu) * p) >> 12);
}

}  // namespace tulvo
