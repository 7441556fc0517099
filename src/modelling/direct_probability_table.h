// DirectProbabilityTable: 16-bit probabilities addressed directly by a context base plus the bits
// of the byte coded so far, with no hashing and no collisions to resolve.
//
// Per bit the entry that predicted the previous bit learns it at rate 1/128, then the entry at
// contextBase + partialByte becomes current and its probability goes to the mixer, stretched.
// The owner sets the context base at byte boundaries from any signed value: only the low bits
// that fit the table count (the value is shifted left by 8 and masked), so a negative value wraps
// to a high context instead of reaching outside the table.
//
// Easy to get wrong: the learning step must use an arithmetic shift of a possibly negative
// difference, and the rounding constant 64 is part of the archive format.
#pragma once

#include <cstdint>

#include "common/tracked_array.h"
#include "modelling/fixed_point.h"

namespace tulvo {

class DirectProbabilityTable {
 public:
  // size: a power of two, at least 256. Every entry starts at 32768 (probability 1/2).
  DirectProbabilityTable(ResourceMeter& meter, std::int32_t size);

  // Selects the block of 256 entries for the next byte: (v << 8) AND (size - 256), computed in
  // unsigned arithmetic so that any v, negative or large, gives an offset inside the table.
  void setContextBase(std::int32_t v) {
    contextBase_ = static_cast<std::int32_t>((static_cast<std::uint32_t>(v) << 8) & baseMask_);
  }

  // The current entry learns bit (0 or 1): e += ((bit * 65536 - e + 64) >> 7). The result stays
  // within 0..65535 for every e, so the store back to 16 bits loses nothing.
  void learn(std::int32_t bit) {
    std::uint16_t& e = entries_.data()[current_];
    const std::int32_t value = e;
    e = static_cast<std::uint16_t>(value + ((bit * 65536 - value + 64) >> 7));
  }

  // Makes the entry at contextBase + partialByte current (partialByte is 1..255) and returns
  // its probability in the stretched domain, -2047..2047.
  std::int32_t select(std::int32_t partialByte) {
    current_ = static_cast<std::uint32_t>(contextBase_ + partialByte);
    return logit(entries_.data()[current_] >> 4);
  }

  std::int32_t size() const { return entries_.size(); }
  std::int32_t contextBase() const { return contextBase_; }
  std::uint32_t currentIndex() const { return current_; }
  std::uint16_t entry(std::uint32_t i) const { return entries_.data()[i]; }

 private:
  TrackedArray<std::uint16_t> entries_;  // probability of a 1 in units of 1/65536
  std::uint32_t baseMask_;               // size - 256
  std::int32_t contextBase_ = 0;         // a multiple of 256, at most size - 256
  std::uint32_t current_ = 0;            // < size: contextBase_ + partialByte <= size - 1
};

}  // namespace tulvo
