// The binary arithmetic decoder of levels 1 to 9.
//
// Makes the predictions the encoder (arithmetic_encoder.h) made and recovers every bit from the
// coded body: the code window, the four body bytes under the decoder, lies inside the interval
// [rangeLow, rangeHigh], and the side of the split it falls on is the bit. Bytes missing at the end
// of the body read as 255; how many were read past the end tells a complete body from a
// truncated one.
//
// Easy to get wrong: the order inside decodeBit, which must be the encoder's. The interval is
// narrowed, the predictor's update() learns the bit, and only then are settled bytes shifted out
// (and the window refilled).
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>

#include "coder/arithmetic_split.h"
#include "common/byte_io.h"
#include "predictor/bit_predictor.h"

namespace tulvo {

// Tests reach the interval and the code window through this (defined only in the test suites).
struct ArithmeticCoderTestPeer;

// Predictor supplies `std::int32_t probability() const` (0..4095, the chance of a 1 in 1/4096)
// and `void update(std::int32_t bit)` (called after every decoded bit with that bit).
template <class Predictor>
class BasicArithmeticDecoder {
 public:
  // Decodes from archive (not owned), which stands at the start of the coded body, with the
  // predictor (not owned), which must outlive the decoder. Fills the code window with the first
  // four body bytes. bodyLength (when not negative) is where the body ends: what follows it (a
  // trailer) is read as if the archive ended there.
  BasicArithmeticDecoder(Predictor& predictor, std::FILE* archive, std::int64_t bodyLength = -1)
      : predictor_(predictor), archive_(archive), bodyLeft_(bodyLength < 0 ? INT64_MAX : bodyLength) {
    for (int k = 0; k < 4; ++k) codeWindow_ = (codeWindow_ << 8) + nextArchiveByte();
  }

  BasicArithmeticDecoder(const BasicArithmeticDecoder&) = delete;
  BasicArithmeticDecoder& operator=(const BasicArithmeticDecoder&) = delete;

  // Decodes one bit: 0 or 1.
  int decodeBit() {
    const std::uint32_t split = arithmeticSplit(rangeLow_, rangeHigh_, predictor_.probability());
    const int bit = codeWindow_ <= split ? 1 : 0;
    // A 1 owns the lower part [rangeLow, split]. Selected without a branch: the bit is as
    // unpredictable as the data.
    const std::uint32_t one = 0u - static_cast<std::uint32_t>(bit);  // all ones for a 1
    rangeHigh_ = (split & one) | (rangeHigh_ & ~one);
    rangeLow_ = (rangeLow_ & one) | ((split + 1u) & ~one);
    predictor_.update(bit);
    while (((rangeLow_ ^ rangeHigh_) & 0xFF000000u) == 0) {
      rangeLow_ <<= 8;
      rangeHigh_ = (rangeHigh_ << 8) | 255u;
      codeWindow_ = (codeWindow_ << 8) + nextArchiveByte();
    }
    return bit;
  }

  // Decodes eight bits, most significant first: the next byte 0..255.
  std::int32_t decodeByte() {
    std::int32_t v = 0;
    for (int k = 0; k < 8; ++k) v = 2 * v + decodeBit();
    return v;
  }

  Predictor& predictor() { return predictor_; }
  const Predictor& predictor() const { return predictor_; }

  // How many archive reads met the end of the body (each of them gave 255).
  std::int64_t bytesReadPastEnd() const { return bytesReadPastEnd_; }

  // True once decoding has needed more of the body than the archive holds. A complete body is the
  // bytes shifted out plus the flush byte, and the decoder, four bytes ahead, reads at most 3 past
  // its end.
  bool truncated() const { return bytesReadPastEnd_ > kCompleteBodyOverread; }

  std::uint32_t rangeLow() const { return rangeLow_; }
  std::uint32_t rangeHigh() const { return rangeHigh_; }

 private:
  friend struct ArithmeticCoderTestPeer;

  // Reads past the end of a complete body that decoding it to its last bit may need.
  static constexpr std::int64_t kCompleteBodyOverread = 3;

  // The next body byte for the code window; past the end of the archive it is 255 (the format's
  // rule, which makes the encoder's single flush byte sufficient) and the overread is counted.
  std::uint32_t nextArchiveByte() {
    const int c = bodyLeft_ > 0 ? readByte(archive_) : -1;
    if (c < 0) {
      ++bytesReadPastEnd_;
      return 255u;
    }
    --bodyLeft_;
    return static_cast<std::uint32_t>(c);
  }

  Predictor& predictor_;
  std::FILE* archive_;  // not owned
  // rangeLow <= codeWindow <= rangeHigh, and the top bytes of rangeLow and rangeHigh differ after
  // every decoded bit (both as in the encoder).
  std::uint32_t rangeLow_ = 0;
  std::uint32_t rangeHigh_ = 0xFFFFFFFFu;
  std::uint32_t codeWindow_ = 0;
  std::int64_t bodyLeft_;  // body bytes not read yet
  std::int64_t bytesReadPastEnd_ = 0;
};

using ArithmeticDecoder = BasicArithmeticDecoder<BitPredictor>;

}  // namespace tulvo
