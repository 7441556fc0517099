// The binary arithmetic encoder of levels 1 to 9.
//
// Every byte of the segment stream is coded as eight bits, most significant first, each with the
// predictor's 12-bit probability that it is a 1. The coder is a carry-less 32-bit range coder: the
// interval [rangeLow, rangeHigh] shrinks with every bit and a byte is shifted out to the archive
// as soon as both ends agree in their top byte. ArithmeticDecoder (arithmetic_decoder.h) makes the
// same splits and recovers the bits; the two must stay in step bit for bit.
//
// Easy to get wrong: the order inside encodeBit. The interval is narrowed, the predictor's
// update() learns the bit, and only then are settled bytes shifted out. Every step, and the split
// itself, is part of the archive format.
#pragma once

#include <cstdint>
#include <cstdio>

#include "coder/arithmetic_split.h"
#include "common/byte_io.h"
#include "predictor/bit_predictor.h"

namespace tulvo {

// Tests reach the interval and the decoder's code window through this (defined only in the test
// suites).
struct ArithmeticCoderTestPeer;

// Predictor supplies `std::int32_t probability() const` (0..4095, the chance of a 1 in 1/4096)
// and `void update(std::int32_t bit)` (called after every coded bit with that bit).
template <class Predictor>
class BasicArithmeticEncoder {
 public:
  // Codes into archive (not owned), which stands at the start of the coded body, with the
  // predictor (not owned), which must outlive the encoder.
  BasicArithmeticEncoder(Predictor& predictor, std::FILE* archive) : predictor_(predictor), archive_(archive) {}

  BasicArithmeticEncoder(const BasicArithmeticEncoder&) = delete;
  BasicArithmeticEncoder& operator=(const BasicArithmeticEncoder&) = delete;

  // Codes one bit (0 or any other value for 1).
  void encodeBit(int bit) {
    const std::uint32_t split = arithmeticSplit(rangeLow_, rangeHigh_, predictor_.probability());
    bit = bit != 0 ? 1 : 0;
    // A 1 owns the lower part [rangeLow, split], about p/4096 of the interval. Selected without
    // a branch: the bit is as unpredictable as the data.
    const std::uint32_t one = 0u - static_cast<std::uint32_t>(bit);  // all ones for a 1
    rangeHigh_ = (split & one) | (rangeHigh_ & ~one);
    rangeLow_ = (rangeLow_ & one) | ((split + 1u) & ~one);
    predictor_.update(bit);
    while (((rangeLow_ ^ rangeHigh_) & 0xFF000000u) == 0) {
      writeByte(archive_, static_cast<int>(rangeHigh_ >> 24));
      rangeLow_ <<= 8;
      rangeHigh_ = (rangeHigh_ << 8) | 255u;
    }
  }

  // Codes the low 8 bits of value, most significant first.
  void encodeByte(int value) {
    for (int k = 7; k >= 0; --k) encodeBit((value >> k) & 1);
  }

  // Ends the coded body with one byte, the top of rangeLow. The decoder reads 255 past the end,
  // so its window then lies inside the final interval.
  void flush() { writeByte(archive_, static_cast<int>(rangeLow_ >> 24)); }

  Predictor& predictor() { return predictor_; }
  const Predictor& predictor() const { return predictor_; }

  std::uint32_t rangeLow() const { return rangeLow_; }
  std::uint32_t rangeHigh() const { return rangeHigh_; }

 private:
  friend struct ArithmeticCoderTestPeer;

  Predictor& predictor_;
  std::FILE* archive_;  // not owned
  // rangeLow <= rangeHigh, and their top bytes differ after every coded bit.
  std::uint32_t rangeLow_ = 0;
  std::uint32_t rangeHigh_ = 0xFFFFFFFFu;
};

using ArithmeticEncoder = BasicArithmeticEncoder<BitPredictor>;

}  // namespace tulvo
