// InstructionContextModel: predicts x86 machine code inside executable segments.
//
// Instruction boundaries are invisible in the byte stream, so once per byte it assumes in turn
// that the opcode of the current instruction lies 1, 2, ..., 12 bytes back and forms one context
// per assumption: the opcode, the 0F/66/67 prefixes in the two bytes before it, the mod and r/m
// fields of the byte after it and, for the longer assumptions, the last byte. Reads modelState
// (bitPosition, byteBack); on every bit its bank appends 6 inputs per context, 72 in all.
//
// Easy to get wrong: the predictor calls it only inside executable segments, so the bank learns
// nothing outside them, and its inputs appear and vanish with the segment. The field layout of
// the context value (prefix bits 0..3, opcode 4..11, operand 12..19, last byte 20..27) is part
// of the archive format.
#pragma once

#include <cstdint>

#include "modelling/byte_context_start.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/modelling_session.h"

namespace tulvo {

class BitRecord;

class InstructionContextModel {
 public:
  static constexpr std::int32_t kContexts = 12;
  static constexpr std::int32_t kInputsPerBit = HashedContextBank::kInputsPerContext * kContexts;

  // Bank of 64 KiB << state_.tableLevel.
  explicit InstructionContextModel(ModellingSession& session);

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

  // The context value of assumption i (0..11): the opcode is i + 1 bytes back. Computed from the
  // current history; exposed for tests.
  std::uint32_t contextValue(std::int32_t assumption) const;
  // Prefix codes of a byte standing just before the opcode (1..3) or two before it (4, 8, 12).
  static std::uint32_t prefixBefore(std::uint32_t byte);
  static std::uint32_t prefixTwoBefore(std::uint32_t byte);

 private:
  const ModelState& state_;
  ByteContextStart byteStart_;  // whether beginByte() has set this byte's contexts
  void setByteContexts();

  HashedContextBank bank_;
};

}  // namespace tulvo
