// ModelState: what all models of a session predict from. The history of completed bytes (a ring
// buffer of 2^(19+level) bytes), the bits of the byte being coded, the last four bytes and the
// last coded bit.
//
// The predictor's update stores each coded bit with advanceBit() before any model runs; models
// only read the state. Easy to get wrong: all index arithmetic on the history wraps in unsigned
// 32 bits.
#pragma once

#include <cstdint>

#include "common/tracked_array.h"

namespace tulvo {

class ModelState {
 public:
  // How large the session's tables are. kForLevel is what the program always uses: each level's
  // tables are part of its coded format. kCompact sizes every level-scaled table as for level 0
  // and the final refiners for 4096 contexts, whatever the level: a session that codes and
  // decodes consistently but whose archives no other session reads. Fuzz targets use it to run
  // the largest model set at a few megabytes per session.
  enum class TableSize { kForLevel, kCompact };

  // Sizes the history for the table level (below): 2^(19+tableLevel) bytes, zero-filled.
  ModelState(ResourceMeter& meter, std::int32_t sessionLevel, TableSize tableSize = TableSize::kForLevel);
  ModelState(const ModelState&) = delete;
  ModelState& operator=(const ModelState&) = delete;

  const std::int32_t level;            // 0..9, fixed for the session; chooses the model set
  const bool compactTables;            // TableSize::kCompact
  const std::int32_t tableLevel;       // the level every table is sized for: level, or 0 if compact
  std::int32_t bytePosition = 0;       // bytes completed; wraps modulo 2^32 through advanceBit
  std::int32_t partialByte = 1;        // bits of the current byte below a leading 1: 1..255
  std::int32_t bitPosition = 0;        // bits of the current byte coded so far, 0..7
  std::uint32_t lastFourBytes = 0;     // most recent completed byte in bits 0..7
  std::int32_t codedBit = 0;           // the bit most recently coded

  // Byte k back from the byte being coded (k >= 1); reads 0 where nothing was written yet.
  std::uint8_t byteBack(std::int32_t k) const {
    return history_.data()[(static_cast<std::uint32_t>(bytePosition) - static_cast<std::uint32_t>(k)) & historyMask_];
  }
  // history[i AND (N - 1)] for any unreduced 32-bit index.
  std::uint8_t historyAt(std::uint32_t i) const { return history_.data()[i & historyMask_]; }
  std::uint32_t historySize() const { return historyMask_ + 1u; }

  // The per-bit update, run first thing in the predictor's update: stores the coded bit (0 or 1)
  // and moves the partial byte, and at a byte's end the history, on by it.
  void advanceBit(std::int32_t bit) {
    codedBit = bit;
    partialByte = partialByte * 2 + bit;
    if (partialByte > 255) {
      history_.data()[static_cast<std::uint32_t>(bytePosition) & historyMask_] = static_cast<std::uint8_t>(partialByte & 255);
      bytePosition = static_cast<std::int32_t>(static_cast<std::uint32_t>(bytePosition) + 1u);
      lastFourBytes = (lastFourBytes << 8) + static_cast<std::uint32_t>(partialByte - 256);
      partialByte = 1;
    }
    bitPosition = (bitPosition + 1) & 7;
  }

  // Writes a history byte directly, for tests that start a session at a chosen point.
  void setHistoryAt(std::uint32_t i, std::uint8_t value) { history_.data()[i & historyMask_] = value; }

 private:
  TrackedArray<std::uint8_t> history_;  // ring buffer; size N a power of two
  std::uint32_t historyMask_;           // N - 1
};

}  // namespace tulvo
