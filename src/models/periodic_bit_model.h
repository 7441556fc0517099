// PeriodicBitModel: predicts each bit from the bits at the same position in the bytes 215, 431
// and 647 back (rows of a fixed-width layout about 216 bytes apart) and the last few coded bits.
//
// Reads the modelling state (codedBit, bitPosition, bytePosition, the history). Works entirely at the bit
// level: three direct-indexed ranges of one state table, each read through its own
// BitHistoryMap, give exactly three mixer inputs on every bit. No hashing, the same 66048 state
// bytes and three maps at every level.
//
// Easy to get wrong: the entries learn one call late (each call first updates the three entries
// the previous call selected), and the row bits are those of the byte about to be coded, whose
// position counted from bit 0 upwards is 7 - bitPosition. Bit k of a history was added k calls
// ago. The index formulas are part of the archive format.
#pragma once

#include <cstdint>

#include "common/prefetch.h"
#include "common/tracked_array.h"
#include "modelling/bit_history_map.h"
#include "modelling/history_state_table.h"
#include "modelling/bit_record.h"
#include "modelling/fixed_point.h"
#include "modelling/modelling_session.h"

namespace tulvo {

// Aligned to a cache line, so that the object has its lines to itself: the pipeline's stages
// run on different cores, and a neighbour that another stage writes would share a line with it
// (measured: 43% of the general path's first-stage samples sat on this object's first line).
class alignas(64) PeriodicBitModel {
 public:
  static constexpr std::int32_t kStateBytes = 66048;  // 256 + 256 + 65536
  static constexpr std::int32_t kInputsPerBit = 3;
  static constexpr std::uint32_t kRowDistance1 = 215;
  static constexpr std::uint32_t kRowDistance2 = 431;
  static constexpr std::uint32_t kRowDistance3 = 647;

  explicit PeriodicBitModel(ModellingSession& session);

  // Once per bit on which the model runs: learn, shift the histories, select, predict.
  void contribute(BitRecord& record) {
    const ModelState& s = state_;
    std::uint8_t* states = states_.data();
    for (const std::int32_t i : index_) updateStatePlain(states[i], s.codedBit);

    own_ = own_ * 2u + static_cast<std::uint32_t>(s.codedBit);
    const std::uint32_t position = static_cast<std::uint32_t>(s.bytePosition);
    const std::int32_t b = 7 - s.bitPosition;
    row1_ = row1_ * 2u + ((s.historyAt(position - kRowDistance1) >> b) & 1u);
    row2_ = row2_ * 2u + ((s.historyAt(position - kRowDistance2) >> b) & 1u);
    row3_ = row3_ * 2u + ((s.historyAt(position - kRowDistance3) >> b) & 1u);

    index_[0] = static_cast<std::int32_t>((own_ & 7u) | ((row1_ >> 4) & 0x38u) | ((row2_ >> 3) & 0xC0u));
    index_[1] = static_cast<std::int32_t>(((own_ & 1u) | ((row1_ >> 4) & 0x3Eu) | ((row2_ >> 2) & 0x40u) |
                                           ((row3_ >> 1) & 0x80u)) +
                                          256u);
    index_[2] = static_cast<std::int32_t>(((own_ & 0x3Fu) ^ (row1_ & 0x3FFEu) ^ ((row2_ << 2) & 0x7F00u) ^
                                           ((row3_ << 5) & 0xF800u)) +
                                          512u);
    for (std::int32_t k = 0; k < 3; ++k) record.addInput(logit(maps_[k].predict(states[index_[k]])));
    // The third range is 64 KiB read at random. Of the next call's index into it, bits 6 and up
    // follow from the histories as they stand (each new bit enters below its mask), so its 64
    // entries are fetched a bit ahead.
    const std::uint32_t nextBlock = ((row1_ * 2u) & 0x3FC0u) ^ ((row2_ << 3) & 0x7F00u) ^ ((row3_ << 6) & 0xF800u);
    prefetchLine(states + 512u + nextBlock);
    prefetchLine(states + 512u + nextBlock + 63u);
  }

  // Inspection for tests.
  std::int32_t selectedIndex(std::int32_t k) const { return index_[k]; }
  std::uint8_t state(std::int32_t i) const { return states_.data()[i]; }
  std::uint32_t ownHistory() const { return own_; }
  std::uint32_t rowHistory(std::int32_t row) const { return row == 1 ? row1_ : row == 2 ? row2_ : row3_; }

 private:
  const ModelState& state_;
  // Ranges 0..255 (context 0), 256..511 (context 1), 512..66047 (context 2); each index always
  // stays inside its own range.
  TrackedArray<std::uint8_t> states_;
  std::int32_t index_[3] = {0, 0, 0};  // entries selected by the last call
  std::uint32_t own_ = 0;              // every coded bit, newest in bit 0
  std::uint32_t row1_ = 0;             // aligned bits of the bytes 215, 431 and 647 back
  std::uint32_t row2_ = 0;
  std::uint32_t row3_ = 0;
  BitHistoryMap maps_[3];
};

}  // namespace tulvo
