// SuccessorHistoryModel (the indirect model): remembers, for every byte value and every pair of
// byte values, the bytes that followed their recent occurrences, and uses what followed the last
// byte (or the last two bytes) before as context: what came after this context last time is a
// good guess of what comes now.
//
// Reads the modelling state (lastFourBytes, bitPosition). Once per byte it stores the byte just completed
// as a follower of the byte and of the pair before it, then sets 6 contexts in its own bank; on
// every bit the bank learns the coded bit and appends 6 inputs per context (36 once the first
// byte boundary has been seen).
//
// Easy to get wrong: the followers are stored before they are looked up, so when the last two
// bytes are equal the lookup reads the word just updated. Context values and slot order are part
// of the archive format.
#pragma once

#include <cstdint>

#include "common/tracked_array.h"
#include "modelling/byte_context_start.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/modelling_session.h"

namespace tulvo {

class BitRecord;

class SuccessorHistoryModel {
 public:
  static constexpr std::int32_t kContexts = 6;
  static constexpr std::int32_t kInputsPerBit = HashedContextBank::kInputsPerContext * kContexts;

  // Bank of 64 KiB << state_.tableLevel; follower tables of 1 KiB and 128 KiB.
  explicit SuccessorHistoryModel(ModellingSession& session);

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

  // Inspection for tests.
  std::uint32_t byteFollowers(std::uint32_t x) const { return byteFollowers_[x]; }
  std::uint16_t pairFollowers(std::uint32_t x) const { return pairFollowers_[x]; }
  std::uint32_t contextValue(std::int32_t slot) const { return contextValues_[slot]; }

 private:
  const ModelState& state_;
  ByteContextStart byteStart_;  // whether beginByte() has set this byte's contexts
  void setByteContexts();

  HashedContextBank bank_;
  // Word x: the last four bytes that followed the byte x, the most recent in bits 0..7.
  TrackedArray<std::uint32_t> byteFollowers_;
  // Word a * 256 + b: the last two bytes that followed the byte a followed by b, newest low.
  TrackedArray<std::uint16_t> pairFollowers_;
  std::uint32_t contextValues_[kContexts] = {};
};

}  // namespace tulvo
