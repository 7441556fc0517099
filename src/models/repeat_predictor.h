// RepeatPredictor: finds the most recent earlier place in the history where the current context
// occurred and predicts that the byte which followed it there comes again.
//
// At each byte boundary a rolling hash of the last few bytes indexes a table of the byte
// positions where that hash was last seen. While a candidate holds, every bit gets a vote for the
// bit the earlier byte had, growing with the match length, plus one adaptive probability indexed
// by the byte position modulo 256 and the partial byte. contribute() appends exactly three inputs
// on every bit, whatever the match state, and returns the match length as it stood at the last
// byte boundary (the predictor selects weights with it and hands it to the gapped-context model).
//
// Reads only state_. Easy to get wrong: positions are unreduced 32-bit byte counts, so every
// history read goes through historyAt() (masked) and every pointer step wraps in unsigned
// arithmetic; a failed last bit of a byte is only caught at the next boundary, after the length
// was already incremented, so the reported length of that boundary still counts the failed byte.
#pragma once

#include <cstdint>

#include "common/prefetch.h"
#include "common/tracked_array.h"
#include "modelling/bit_record.h"
#include "modelling/fixed_point.h"
#include "modelling/modelling_session.h"

namespace tulvo {

// Aligned to a cache line, so that the object has its lines to itself: the pipeline's stages
// run on different cores, and a neighbour that another stage writes would share a line with it.
class alignas(64) RepeatPredictor {
 public:
  // Counting stops here: the length after the per-bit clamp never exceeds it.
  static constexpr std::int32_t kMaxLength = 65534;
  static constexpr std::int32_t kInputsPerBit = 3;

  // Position table of 2^(16+level) entries (zero: empty), probability table of 65536 entries at 1/2.
  explicit RepeatPredictor(ModellingSession& session);

  // Once per coded bit, after the JPEG model and before the image model. Appends three inputs.
  std::int32_t contribute(BitRecord& record) {
    const ModelState& s = state_;
    if (s.bitPosition == 0) byteBoundary();
    if (length_ >= kMaxLength + 1) length_ = kMaxLength;

    // Verify the byte completed last (the earlier byte must equal it) and that the predicted byte
    // agrees with the bits of this byte coded so far.
    std::int32_t sign = 0;
    if (length_ > 0) {
      const std::uint32_t pointer = static_cast<std::uint32_t>(pointer_);
      const std::int32_t predicted = s.historyAt(pointer);
      if (s.historyAt(pointer - 1u) == s.byteBack(1) && ((predicted + 256) >> (8 - s.bitPosition)) == s.partialByte) {
        sign = ((predicted >> (7 - s.bitPosition)) & 1) != 0 ? 1 : -1;
      } else {
        length_ = 0;
      }
    }
    record.addInput(static_cast<std::int16_t>(sign * fixedLog2(length_ & 65535) * 4));
    record.addInput(static_cast<std::int16_t>(sign * (length_ < 32 ? length_ : 32) * 64));

    // The adaptive probability: the entry that predicted the last bit learns it at rate 1/128
    // with rounding (it settles at 65473 under ones and at 64 under zeros, so it never wraps).
    std::uint16_t* table = probabilities_.data();
    const std::int32_t entry = table[current_];
    table[current_] = static_cast<std::uint16_t>(entry + ((s.codedBit * 65536 - entry + 64) >> 7));
    current_ = rowBase_ + static_cast<std::uint32_t>(s.partialByte);
    // The next bit's entry is 2 pb or 2 pb + 1 of this row (one pair, so one line), or entry 1 of
    // the next byte's row after the last bit: fetched a bit ahead, since a row comes round only
    // every 256 bytes and is seldom still cached by then.
    const std::uint32_t next = s.bitPosition == 7 ? ((rowBase_ + 256u) & 65280u) + 1u : rowBase_ + 2u * static_cast<std::uint32_t>(s.partialByte);
    prefetchLine(table + next);
    record.addInput(static_cast<std::int16_t>(logit(table[current_] >> 4)));
    return reportedLength_;
  }

  // Read-only view of the match state, for tests and diagnostics.
  std::int32_t matchLength() const { return length_; }
  std::int32_t matchPointer() const { return pointer_; }
  std::int32_t reportedLength() const { return reportedLength_; }
  std::uint32_t rollingHash() const { return hash_; }
  std::uint32_t currentEntry() const { return current_; }
  std::uint16_t probability(std::uint32_t i) const { return probabilities_.data()[i]; }
  std::int32_t positionAt(std::uint32_t h) const { return positions_.data()[h]; }
  std::int32_t positionTableSize() const { return positions_.size(); }

 private:
  const ModelState& state_;
  // Rolling hash, extend or look up a candidate, remember this position, reported length.
  void byteBoundary();

  // bytePosition at the last boundary where the rolling hash had that index; 0 means empty (the
  // first boundary happens at bytePosition 1, so no stored position is 0).
  TrackedArray<std::int32_t> positions_;
  std::uint32_t hashMask_;  // positions_.size() - 1
  std::uint32_t hash_ = 0;  // always <= hashMask_
  // Unreduced history index of the predicted byte; meaningful while length_ > 0.
  std::int32_t pointer_ = 0;
  // 0 when there is no match; 0..kMaxLength after the per-bit clamp.
  std::int32_t length_ = 0;
  std::int32_t reportedLength_ = 0;  // length_ at the end of the last byte boundary
  // Probability of a 1 in units of 1/65536, indexed by rowBase_ + partialByte.
  TrackedArray<std::uint16_t> probabilities_;
  std::uint32_t current_ = 0;  // entry that predicted the last bit; < 65536
  std::uint32_t rowBase_ = 0;  // (bytePosition mod 256) * 256
};

}  // namespace tulvo
