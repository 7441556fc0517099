// LexicalContextModel: predicts text from words, the run of recent letters and text columns.
//
// Reads the modelling state (bytePosition, bitPosition, byteBack, the history). Once per byte it folds the
// completed byte into the word and letter hashes and the line-start positions, then sets 19
// hashed contexts in its own bank; on every bit the bank learns the coded bit and appends 6
// inputs per context (114 once the first byte boundary has been seen).
//
// Easy to get wrong: the word hashes use the case-folded byte but h (slot 0 and every slot built
// on it) uses the byte as coded; the multipliers 8416 = 2^5 * 263 and 15952 = 2^4 * 997 make the
// hashes forget old letters on purpose (the word hash keeps 7 letters). All context values,
// multipliers and the slot order are part of the archive format.
#pragma once

#include <cstdint>

#include "modelling/byte_context_start.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/modelling_session.h"

namespace tulvo {

class BitRecord;

class LexicalContextModel {
 public:
  static constexpr std::int32_t kContextsPerByte = 19;
  static constexpr std::int32_t kBankContexts = kContextsPerByte;  // the bank's limit: every slot is used
  static constexpr std::int32_t kInputsPerBit = HashedContextBank::kInputsPerContext * kContextsPerByte;

  // Bank of 1 MiB << state_.tableLevel.
  explicit LexicalContextModel(ModellingSession& session);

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

  // Inspection for tests: the word history, the letter hash, and the values given to the bank at
  // the last byte boundary (before indexedContextHash), by slot.
  std::uint32_t wordHash(std::int32_t i) const { return wordHashes_[i]; }
  std::uint32_t letterHash() const { return letterHash_; }
  std::uint32_t contextValue(std::int32_t slot) const { return contextValues_[slot]; }
  std::int32_t lineStart() const { return lineStart_; }
  std::int32_t previousLineStart() const { return previousLineStart_; }

 private:
  const ModelState& state_;
  ByteContextStart byteStart_;  // whether beginByte() has set this byte's contexts
  void setByteContexts();

  HashedContextBank bank_;
  // wordHashes_[0] is the hash of the word being read, 0 between words; [1]..[5] are the five
  // words before it, each multiplied by its own constant as it aged.
  std::uint32_t wordHashes_[6] = {0, 0, 0, 0, 0, 0};
  std::uint32_t letterHash_ = 0;      // every letter seen, nothing else; never reset
  std::int32_t lineStart_ = -2;          // byte position of the last line feed
  std::int32_t previousLineStart_ = -3;  // the line feed before it
  std::uint32_t contextValues_[kContextsPerByte] = {};
};

}  // namespace tulvo
