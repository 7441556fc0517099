// HashedContextBank: bit-history states of hashed contexts in 64-byte buckets; six mixer inputs
// per context per bit, plus a run record of the byte that last followed each context.
//
// Per byte: setContext() up to contextLimit times at bitPosition 0, then contribute() at every
// bit position 0..7 (setCount returns to 0 after bit position 7).
#pragma once

#include <cstdint>

#include "frontend/tracked_array.h"

namespace tulvo {

class LogisticMixer;

class HashedContextBank {
 public:
  // memoryBytes M (a power of two, at least 64), contextLimit L.
  HashedContextBank(std::uint32_t memoryBytes, std::int32_t contextLimit);
  ~HashedContextBank();

  void setContext(std::uint32_t v);
  // Appends 6 * setCount inputs; returns how many contexts have a non-zero state for this bit.
  std::int32_t contribute(LogisticMixer& mixer);
  std::int32_t setCount() const;
};

}  // namespace tulvo
