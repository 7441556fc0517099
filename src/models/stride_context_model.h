// StrideContextModel (the record model): models data made of fixed-length records. It watches
// for byte values that recur at a constant spacing, takes the most often confirmed spacing as
// the record length, and forms contexts from the bytes one and two records back, the column
// within the record and the distances back to the previous occurrences of the last byte and of
// the last two bytes.
//
// Reads the modelling state (lastFourBytes, bitPosition, bytePosition, byteBack, the history). Once per
// byte it tests the spacing of the byte just completed, may adopt a new record length, sets
// three contexts in each of its four banks and enters the byte into its occurrence tables; on
// every bit the banks learn the coded bit and append 6 inputs per context (72 in all once the
// first byte boundary has been seen).
//
// Easy to get wrong: positions are unreduced byte counts that pass the 2^31 wrap of
// bytePosition, so spacings and distances are differences in unsigned 32-bit arithmetic (a
// spacing is then read as a signed value, as a candidate must be above 1) and the column is the
// unsigned remainder. Unset positions are 0 and take part in the spacing test like real ones.
// Context values, slot order and the adoption rule are part of the archive format.
#pragma once

#include <cstdint>
#include <memory>

#include "common/tracked_array.h"
#include "modelling/byte_context_start.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/modelling_session.h"

namespace tulvo {

class BitRecord;

class StrideContextModel {
 public:
  static constexpr std::int32_t kBanks = 4;
  static constexpr std::int32_t kContextsPerBank = 3;
  static constexpr std::int32_t kInputsPerBit = HashedContextBank::kInputsPerContext * kContextsPerBank * kBanks;
  // A candidate must be confirmed more than this many times before it is adopted.
  static constexpr std::int32_t kAdoptAfter = 15;
  // Spacings up to this need seven equally spaced occurrences, longer ones five.
  static constexpr std::int32_t kShortSpacing = 15;

  // Banks of 32 KiB, 16 KiB, 64 KiB and 64 KiB << state_.tableLevel.
  explicit StrideContextModel(ModellingSession& session);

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
    bank1_.contribute(record);
    bank2_.contribute(record);
    bank3_.contribute(record);
    bank4_.contribute(record);
    if (ownMaps_ != nullptr) ownMaps_->finish(record);
  }

  // About 16 * log2(d) for any unsigned 32-bit distance.
  static std::uint32_t distanceMeasure(std::uint32_t d);

  // Inspection for tests.
  std::int32_t recordLength() const { return recordLength_; }
  std::int32_t candidate(std::int32_t k) const { return candidates_[k]; }
  std::int32_t confirmations(std::int32_t k) const { return counts_[k]; }
  std::uint32_t contextValue(std::int32_t bank, std::int32_t slot) const { return contextValues_[bank][slot]; }
  // Sets a confirmation count directly: counts near 2^31 take gigabytes of records to reach.
  void setConfirmations(std::int32_t k, std::int32_t count) { counts_[k] = count; }

 private:
  const ModelState& state_;
  ByteContextStart byteStart_;  // whether beginByte() has set this byte's contexts
  void setByteContexts();
  // Counts a confirmed spacing toward its candidate, or makes it a candidate.
  void confirmSpacing(std::int32_t r);

  // The banks' maps: the session's where it has them, else the model's own, with one map pass
  // per bit over the contexts of the four banks.
  BankMapGroup* mapsFor(ModellingSession& session) { return session.bankMaps != nullptr ? session.bankMaps : ownMaps_.get(); }
  std::unique_ptr<BankMapGroup> ownMaps_;
  HashedContextBank bank1_;
  HashedContextBank bank2_;
  HashedContextBank bank3_;
  HashedContextBank bank4_;
  // Entry 256 * k + x: bytePosition right after the (k+1)-th most recent occurrence of byte x,
  // k = 0..3 (newest first); 0 where there was none.
  TrackedArray<std::int32_t> occurrences_;
  // Entry x (two consecutive bytes): bytePosition right after its last occurrence; 0 if none.
  TrackedArray<std::int32_t> pairPositions_;
  std::int32_t recordLength_ = 2;  // always a spacing above 1 (at most 2^31 - 1), never 0
  std::int32_t candidates_[2] = {3, 4};
  // Confirmations since the last adoption; a count that keeps matching the adopted length is
  // never reset, so it wraps modulo 2^32 (two's complement) rather than overflowing.
  std::int32_t counts_[2] = {0, 0};
  std::uint32_t contextValues_[kBanks][kContextsPerBank] = {};
};

}  // namespace tulvo
