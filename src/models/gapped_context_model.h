// GappedContextModel: contexts the order-n contexts miss — the recent bytes with their low bits
// masked off, pairs of bytes taken across gaps of one to seven bytes, the repeat predictor's
// length and the predictor's count of known contexts, and the recent history of character
// classes (letter, punctuation, white space, other).
//
// Reads the modelling state (lastFourBytes, bitPosition, byteBack). Once per byte it sets 40 contexts in
// its own bank; on every bit the bank learns the coded bit and appends 6 inputs per context (240
// once the first byte boundary has been seen).
//
// Easy to get wrong: only odd bytes are classified — an even byte is class 0 whatever it is, so
// the space, the line feed and 'b' are class 0 while 'a', '!' and the carriage return are 1, 2
// and 3. The class history is updated between slots 35 and 36, so slots 36..39 see the new
// class. All context values, the slot order and the class table are part of the archive format.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "modelling/hashed_context_bank.h"
#include "modelling/modelling_session.h"

namespace tulvo {

class BitRecord;

// Class of every byte value, built at compile time from the fixed, locale-free sets below.
constexpr std::array<std::uint8_t, 256> makeCharacterClassTable() {
  std::array<std::uint8_t, 256> t{};
  for (std::int32_t b = 1; b < 256; b += 2) {
    const bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    const bool punctuation = (b >= 33 && b <= 47) || (b >= 58 && b <= 64) || (b >= 91 && b <= 96) ||
                             (b >= 123 && b <= 126);
    const bool space = (b >= 9 && b <= 13) || b == 32;
    t[static_cast<std::size_t>(b)] = letter ? 1 : punctuation ? 2 : space ? 3 : 4;
  }
  return t;
}
inline constexpr std::array<std::uint8_t, 256> kCharacterClassTable = makeCharacterClassTable();

class GappedContextModel {
 public:
  static constexpr std::int32_t kContextsPerByte = 40;
  static constexpr std::int32_t kBankContexts = kContextsPerByte;  // the bank's limit: every slot is used
  static constexpr std::int32_t kInputsPerBit = HashedContextBank::kInputsPerContext * kContextsPerByte;

  // Bank of 128 KiB << state_.tableLevel.
  explicit GappedContextModel(ModellingSession& session);

  // Once per bit on which the model runs. lengthLog is fixedLog2 of the repeat predictor's
  // reported length (0..255); known is the count the predictor's general bank returned.
  void contribute(BitRecord& record, std::int32_t lengthLog, std::int32_t known) {
    if (state_.bitPosition == 0) {
      if (!std::exchange(byteBegun_, false)) makeByteContexts(lengthLog);
      setByteContexts(known);
    }
    bank_.contribute(record);
  }

  // Makes this byte's context values before the byte's first contribute(), which gets the same
  // lengthLog, and fetches the bit-0 buckets of every slot but the known-count one (its value
  // waits for the general bank), so that they arrive while other models work. Optional; either
  // way the contexts are the same.
  void beginByte(std::int32_t lengthLog);

  // The class of a byte: 0 even, 1 odd letter, 2 odd punctuation, 3 odd white space, 4 other odd.
  static std::int32_t characterClass(std::uint8_t b) { return kCharacterClassTable[b]; }

  // Inspection for tests: the class history (three bits per byte, newest lowest) and the values
  // given to the bank at the last byte boundary (before indexedContextHash), by slot.
  std::uint32_t classHistory() const { return classHistory_; }
  std::uint32_t contextValue(std::int32_t slot) const { return contextValues_[slot]; }

 private:
  static constexpr std::int32_t kKnownSlot = 8;  // the slot of the known-context count

  const ModelState& state_;
  bool byteBegun_ = false;  // beginByte() has made this byte's values
  // Every value but the known count's, and the class history's step.
  void makeByteContexts(std::int32_t lengthLog);
  // The known count's value, then every slot's context in the bank.
  void setByteContexts(std::int32_t known);

  HashedContextBank bank_;
  std::uint32_t classHistory_ = 0;  // newest class in bits 0..2; older classes shift out at the top
  std::uint32_t contextValues_[kContextsPerByte] = {};
};

}  // namespace tulvo
