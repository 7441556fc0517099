// SeparatorDistanceModel: predicts from the last byte together with how far back the last NUL
// byte, the last space and the last line end lie (each distance capped at 255).
//
// Reads the modelling state (bitPosition, bytePosition, byteBack). Once per byte it records the position
// of a separator just completed and sets 3 contexts in its own bank; on every bit the bank learns
// the coded bit and appends 6 inputs per context (18 once the first byte boundary has been seen).
//
// Easy to get wrong: positions are unreduced byte counts that pass the 2^31 wrap of
// bytePosition, so each distance is an unsigned difference, and it stays at 255 once it has
// reached 256 until the separator is seen again (a distance never wraps back to a small value).
// The byte 255 counts as a line end like 13 and 10; slot 2 adds 234567 to c * 256 and then ORs
// in the distance. Context values and slot order are part of the archive format.
#pragma once

#include <cstdint>

#include "modelling/byte_context_start.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/modelling_session.h"

namespace tulvo {

class BitRecord;

class SeparatorDistanceModel {
 public:
  static constexpr std::int32_t kContexts = 3;
  static constexpr std::int32_t kInputsPerBit = HashedContextBank::kInputsPerContext * kContexts;
  static constexpr std::int32_t kNul = 0;
  static constexpr std::int32_t kSpace = 1;
  static constexpr std::int32_t kLineEnd = 2;

  // Bank of 64 KiB << state_.tableLevel.
  explicit SeparatorDistanceModel(ModellingSession& session);

  // Sets this byte's contexts before the byte's first contribute(), so that their bit-0 buckets
  // are being fetched while other models work; that contribute() then leaves them as they are.
  // Optional; either way the contexts are the same.
  void beginByte() {
    setByteContexts();
    byteStart_.markSet();
  }

  // Once per bit on which the model runs.
  void contribute(BitRecord& record) {
    if (byteStart_.due(state_.bitPosition)) setByteContexts();
    bank_.contribute(record);
  }

  // Inspection for tests: the distances (0..255) and context values of the last byte boundary.
  std::uint32_t distance(std::int32_t separator) const { return distances_[separator]; }
  std::uint32_t contextValue(std::int32_t slot) const { return contextValues_[slot]; }

 private:
  const ModelState& state_;
  ByteContextStart byteStart_;  // whether beginByte() has set this byte's contexts
  void setByteContexts();

  HashedContextBank bank_;
  // bytePosition at the boundary right after the last NUL, space and line end; 0 before the
  // first one, so distances then count from the start of the run.
  std::uint32_t positions_[kContexts] = {0, 0, 0};
  // Set once a distance has reached 255; cleared when its separator is seen again.
  bool saturated_[kContexts] = {false, false, false};
  std::uint32_t distances_[kContexts] = {0, 0, 0};
  std::uint32_t contextValues_[kContexts] = {0, 0, 0};
};

}  // namespace tulvo
