// BankMapGroup: the map pass's arrays shared by several hashed context banks whose inputs follow
// each other in the mixer, so that one map pass per bit covers the contexts of all of them.
//
// Each bank takes a range of contexts when it is made (reserve, in the order the banks will
// contribute) and writes its contexts' state codes and run inputs there in its serial pass; the
// map pass then runs once, when the last bank of the group has made its serial pass, over all
// contexts of the group and into the inputs that the banks appended one after the other. The maps
// are those the banks would have kept on their own (256 entries per context, the same initial
// entries, the same arithmetic), only in one array, so the inputs are the same; what is saved is
// a pass per bank and the padding of each bank's last block of eight.
//
// Per bit, every bank of the group contributes once, in the order of reserve(), and either no
// bank has a context or every bank but the last has all the contexts it reserved (the inputs of
// the group are then contiguous; checked in debug builds). Nothing may append mixer inputs
// between the banks of a group.
#pragma once

#include <cstdint>

#include "common/debug_check.h"
#include "common/tracked_array.h"
#include "modelling/bank_map_kernels.h"
#include "modelling/bit_record.h"
#include "modelling/modelling_session.h"

namespace tulvo {

class BankMapGroup {
 public:
  // Room for capacity contexts in all.
  BankMapGroup(ModellingSession& session, std::int32_t capacity);
  BankMapGroup(const BankMapGroup&) = delete;
  BankMapGroup& operator=(const BankMapGroup&) = delete;

  // The next contexts contexts of the group; returns the first one's index.
  std::int32_t reserve(std::int32_t contexts);

  // Where the bank whose contexts start at first writes its serial pass in record: the group's
  // room there, reserved for all its contexts when the first bank asks.
  BitRecord::StateRange statesFor(BitRecord& record, std::int32_t first) {
    if (first == 0) states_ = record.reserveStates(capacity_);
    return {states_.first + first, states_.newStates + first, states_.runRecords + first};
  }

  // The bank whose contexts start at first has made its serial pass over n contexts and appended
  // their inputs at out. After the last bank of the group, the map pass over the group is left to
  // the record.
  void contributed(BitRecord& record, std::int32_t first, std::int32_t n, std::int16_t* out, std::int32_t bitPosition,
                   std::int32_t partialByte) {
    if (first == 0) out_ = out;
    TULVO_CHECK(out == out_ + 6 * first || (n == 0 && out == out_));
    // The contexts of this bit are those whose inputs the banks have appended since the first.
    if (first == lastFirst_) {
      const std::int32_t contexts = static_cast<std::int32_t>(out + 6 * n - out_) / 6;
      if (contexts > 0) record.deferMapPass(maps_, mapPass_, states_.first, contexts, out_, bitPosition, partialByte);
    }
  }

 private:
  std::int32_t capacity_;
  std::int32_t reserved_ = 0;
  std::int32_t lastFirst_ = 0;  // first context of the last bank that reserved
  TrackedArray<std::uint16_t, 64> probabilities_;  // the maps: only the record's second stage touches them
  TrackedArray<std::int32_t, 64> lastIndices_;
  TrackedArray<std::int32_t, 64> lastEntries_;
  // What the record's map pass reads, on a cache line apart from what the serial passes write
  // every bit: a pipeline runs the two on different cores.
  alignas(64) BankMapArrays maps_;
  BankMapKernel mapPass_;
  alignas(64) std::int16_t* out_ = nullptr;  // this bit's inputs of the group's first context
  BitRecord::StateRange states_{};     // this bit's room for the group's contexts
};

}  // namespace tulvo
