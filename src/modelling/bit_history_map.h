// BitHistoryMap: learns, for each bit-history state value, the probability that the next bit is 1.
//
// 256 entries of 16-bit probabilities (units of 1/65536), one per state value. predict() first
// moves the entry it returned last time toward the coded bit at rate 1/256 with rounding,
// then reads the entry of the new state. Easy to get wrong: a fresh map's first call trains entry
// 0, because lastState starts at 0.
#pragma once

#include <cstdint>

#include "common/tracked_array.h"
#include "modelling/modelling_session.h"

namespace tulvo {

// Fills the 256 initial probabilities of a map: (a * 65536 + 65536) / (a + b + 2) with a the ones
// and b the zeros of the state, where a one-sided history counts its bits 64 times.
void fillInitialHistoryProbabilities(std::uint16_t* probabilities);

// The learning step and lookup of one map. The hashed context banks keep the maps of all their
// contexts in one array and run the same step in their map pass (bank_map_kernels.h: the scalar
// definition there and its vector variants), which takes the entry to learn from its last lookup
// instead of reading the map again; the bank suite ties the two forms together. Entries stay in
// 0..65535: a run of ones drives an entry to at most 65409, a run of zeros to at least 128, and
// entries beyond those limits only move toward the opposite bit.
inline std::int32_t predictFromHistory(std::uint16_t* probabilities, std::int32_t& lastState, std::int32_t s, std::int32_t codedBit) {
  std::int32_t e = probabilities[lastState];
  e += ((codedBit << 16) - e + 128) >> 8;
  probabilities[lastState] = static_cast<std::uint16_t>(e);
  lastState = s;
  return probabilities[s] >> 4;
}

class BitHistoryMap {
 public:
  // Fills the 256 initial probabilities, lastState 0; learns the session's coded bits.
  explicit BitHistoryMap(ModellingSession& session);

  // First trains the entry used last time with the coded bit, then returns the 12-bit
  // probability of state s and remembers s. Exactly once per coded bit per instance.
  std::int32_t predict(std::int32_t s) { return predictFromHistory(probabilities_.data(), lastState_, s, state_.codedBit); }
  // The same, learning the given coded bit, for an owner that runs apart from the modelling state.
  std::int32_t predictAfter(std::int32_t s, std::int32_t codedBit) {
    return predictFromHistory(probabilities_.data(), lastState_, s, codedBit);
  }

  // The 16-bit entry of state s, for inspection.
  std::uint16_t probability(std::int32_t s) const { return probabilities_.data()[s]; }

 private:
  const ModelState& state_;
  std::int32_t lastState_ = 0;                 // 0..255
  TrackedArray<std::uint16_t> probabilities_;  // 256 entries, units of 1/65536
};

}  // namespace tulvo
