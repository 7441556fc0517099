// BankMapGroup: the map pass's arrays shared by several hashed context banks, so that one map pass
// per bit covers the contexts of all of them, wherever their inputs lie among the mixer's.
//
// Each bank takes a range of contexts when it is made (reserve, in the order the banks will
// contribute) and writes its contexts' state codes and run inputs there in its serial pass. When
// the bit's last bank has contributed, the owner calls finish(): the map pass then covers, in
// one run, the contexts of every bank that contributed, with each bank's inputs copied to where
// it appended them. The maps are those the banks would have kept on their own (256 entries per
// context, the same initial entries, the same arithmetic), only in one array, so the inputs are
// the same; what is saved is a pass per bank and the padding of each bank's last block of eight.
//
// Per bit, every bank of the group contributes at most once, in the order of reserve(), and the
// owner calls finish() after the last one before the record's map passes run. A bank with fewer
// contexts than it reserved (or none) ends a run: the contexts after it start another pass, so
// that no pass covers a context that did not contribute.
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
  // room there, reserved for all its contexts when the bit's first bank asks.
  [[gnu::always_inline]] BitRecord::StateRange statesFor(BitRecord& record, std::int32_t first) {
    if (!begun_) {
      states_ = record.reserveStates(capacity_ + kBankMapBlock);
      begun_ = true;
    }
    return {states_.first + first, states_.newStates + first, states_.runRecords + first};
  }

  // The bank whose contexts start at first has made its serial pass over n contexts and appended
  // their inputs at out.
  [[gnu::always_inline]] void contributed(BitRecord& record, std::int32_t first, std::int32_t n, std::int16_t* out, std::int32_t bitPosition,
                                          std::int32_t partialByte) {
    TULVO_CHECK(begun_);
    if (n == 0) return;
    if (outputCount_ == BitRecord::kMostPassOutputs || (outputCount_ > 0 && first != runEnd_)) deferRun(record);
    bitPosition_ = bitPosition;
    partialByte_ = partialByte;
    if (outputCount_ == 0) {
      runFirst_ = first;
    } else {
      // A bank whose inputs follow the last one's joins its output.
      BitRecord::PassOutput& last = outputs_[outputCount_ - 1];
      if (last.out + 6 * last.n == out) {
        last.n += n;
        runEnd_ = first + n;
        return;
      }
    }
    outputs_[outputCount_++] = {first - runFirst_, n, out};
    runEnd_ = first + n;
  }

  // After the bit's last bank: leaves the map passes over the contributed contexts to the record.
  void finish(BitRecord& record) {
    if (outputCount_ > 0) deferRun(record);
    begun_ = false;
  }

 private:
  [[gnu::noinline]] void deferRun(BitRecord& record) {
    record.deferSharedMapPass(maps_, mapPass_, states_.first + runFirst_, runFirst_, runEnd_ - runFirst_, outputs_, outputCount_,
                              bitPosition_, partialByte_);
    outputCount_ = 0;
  }

  std::int32_t capacity_;
  std::int32_t reserved_ = 0;
  TrackedArray<std::uint16_t, 64> probabilities_;  // the maps: only the record's second stage touches them
  TrackedArray<std::int32_t, 64> lastIndices_;
  TrackedArray<std::int32_t, 64> lastEntries_;
  // What the record's map pass reads, on a cache line apart from what the serial passes write
  // every bit: a pipeline runs the two on different cores.
  alignas(64) BankMapArrays maps_;
  BankMapKernel mapPass_;
  // This bit's contributions so far: the run of contexts runFirst_ .. runEnd_ - 1 whose inputs
  // go to outputs_, and the group's room in the record.
  alignas(64) bool begun_ = false;
  std::int32_t runFirst_ = 0;
  std::int32_t runEnd_ = 0;
  std::int32_t outputCount_ = 0;
  std::int32_t bitPosition_ = 0;
  std::int32_t partialByte_ = 1;
  BitRecord::StateRange states_{};
  BitRecord::PassOutput outputs_[BitRecord::kMostPassOutputs];
};

}  // namespace tulvo
