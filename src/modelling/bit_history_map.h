// BitHistoryMap: learns, for each bit-history state value, the probability that the next bit is 1.
#pragma once

#include <cstdint>

#include "frontend/tracked_array.h"

namespace tulvo {

class BitHistoryMap {
 public:
  BitHistoryMap();  // fills the 256 initial probabilities, lastState 0

  // First trains the entry used last time with modelState.codedBit, then returns the 12-bit
  // probability of state s and remembers s. Exactly once per coded bit per instance.
  std::int32_t predict(std::int32_t s);

 private:
  std::int32_t lastState_ = 0;
  TrackedArray<std::uint16_t> probabilities_;  // 256 entries, units of 1/65536
};

}  // namespace tulvo
