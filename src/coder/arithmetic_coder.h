// The binary arithmetic coder and the level-0 raw path.
//
// Compressing, every byte of the segment stream is coded as eight bits, most significant first,
// each with the predictor's 12-bit probability that it is a 1; decompressing makes the same
// predictions and recovers the bits from the archive. The coder is a carry-less 32-bit range
// coder: the interval [rangeLow, rangeHigh] shrinks with every bit and a byte is shifted out as
// soon as both ends agree in their top byte. At level 0 bytes pass to and from the archive
// unchanged and the predictor is never consulted. While compressing, decompressByte() serves the
// alternate input (a chunk's transformed temporary file) so the framing can be verified with the
// very code that extraction uses.
//
// Easy to get wrong: the order inside codeBit. The interval is narrowed, the predictor's update()
// learns the bit, and only then are settled bytes shifted out. Every step is part of the archive
// format.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>

#include "common/byte_io.h"
#include "common/resource_meter.h"
#include "predictor/bit_predictor.h"

namespace tulvo {

enum CodingMode : std::int32_t { kCompress = 0, kDecompress = 1 };

// Tests reach the interval through this (defined only in the test suites).
struct ArithmeticCoderTestPeer;

// Predictor is constructible from (ResourceMeter&, level) and supplies `std::int32_t
// probability() const` (0..4095, the chance of a 1 in 1/4096) and `void update(std::int32_t bit)`
// (called after every coded bit with that bit).
template <class Predictor>
class BasicArithmeticCoder {
 public:
  // The archive stands at the start of the coded body. The coder's predictor is built for the
  // level (0..9) with its tables counted in meter. Decompressing at levels 1 to 9 fills the code
  // window with the first four body bytes; bytes missing at the end read as 255. Decompressing,
  // bodyLength (when not negative) is where the body ends: what follows it (a trailer) is read as
  // if the archive ended there.
  BasicArithmeticCoder(ResourceMeter& meter, std::int32_t level, CodingMode mode, std::FILE* archive,
                       std::int64_t bodyLength = -1)
      : predictor_(meter, level),
        level_(level),
        mode_(mode),
        archive_(archive),
        bodyLeft_(bodyLength < 0 ? INT64_MAX : bodyLength) {
    if (mode_ == kDecompress && level_ > 0) {
      for (int k = 0; k < 4; ++k) codeWindow_ = (codeWindow_ << 8) + nextArchiveByte();
    }
  }

  BasicArithmeticCoder(const BasicArithmeticCoder&) = delete;
  BasicArithmeticCoder& operator=(const BasicArithmeticCoder&) = delete;

  // Codes one bit (levels 1 to 9 only). Compressing codes `bit` (0 or 1); decompressing ignores
  // it and decodes one. Returns the bit coded.
  int codeBit(int bit) {
    // p is 1..4095: a probability of 0 would leave the 1 bit no room, and 2047 is lifted to
    // 2048 with it (so both give the same split).
    std::uint32_t p = static_cast<std::uint32_t>(predictor_.probability());
    p += p < 2048u ? 1u : 0u;
    const std::uint32_t range = rangeHigh_ - rangeLow_;
    // rangeLow <= split < rangeHigh; neither product exceeds 32 bits since p < 4096.
    const std::uint32_t split = rangeLow_ + (range >> 12) * p + (((range & 0xFFFu) * p) >> 12);
    if (mode_ == kDecompress) {
      bit = codeWindow_ <= split ? 1 : 0;
    } else {
      bit = bit != 0 ? 1 : 0;
    }
    // A 1 owns the lower part [rangeLow, split], about p/4096 of the interval. Selected without
    // a branch: the bit is as unpredictable as the data.
    const std::uint32_t one = 0u - static_cast<std::uint32_t>(bit);  // all ones for a 1
    rangeHigh_ = (split & one) | (rangeHigh_ & ~one);
    rangeLow_ = (rangeLow_ & one) | ((split + 1u) & ~one);
    predictor_.update(bit);
    while (((rangeLow_ ^ rangeHigh_) & 0xFF000000u) == 0) {
      if (mode_ == kCompress) writeByte(archive_, static_cast<int>(rangeHigh_ >> 24));
      rangeLow_ <<= 8;
      rangeHigh_ = (rangeHigh_ << 8) | 255u;
      if (mode_ == kDecompress) codeWindow_ = (codeWindow_ << 8) + nextArchiveByte();
    }
    return bit;
  }

  // Codes the low 8 bits of value (compressing only): raw at level 0, else bit by bit.
  void compressByte(int value) {
    if (level_ == 0) {
      writeByte(archive_, value);
      return;
    }
    for (int k = 7; k >= 0; --k) codeBit((value >> k) & 1);
  }

  // The next byte 0..255, or -1 when a raw read meets the end of its stream. Compressing, it
  // reads the alternate input at every level and touches neither archive nor predictor.
  std::int32_t decompressByte() {
    if (mode_ == kCompress) return alternateInput_ != nullptr ? readByte(alternateInput_) : -1;
    if (level_ == 0) {
      const int c = bodyLeft_ > 0 ? readByte(archive_) : -1;
      if (c < 0) {
        ++bytesReadPastEnd_;
      } else {
        --bodyLeft_;
      }
      return c;
    }
    std::int32_t v = 0;
    for (int k = 0; k < 8; ++k) v = 2 * v + codeBit(0);
    return v;
  }

  // Ends the coded body: one byte, the top of rangeLow, when compressing at levels 1 to 9. The
  // decoder reads 255 past the end, so its window then lies inside the final interval.
  void flush() {
    if (mode_ == kCompress && level_ > 0) writeByte(archive_, static_cast<int>(rangeLow_ >> 24));
  }

  // The chunk's temporary file that decompressByte() reads while compressing. Not owned.
  void setAlternateInput(std::FILE* input) { alternateInput_ = input; }

  Predictor& predictor() { return predictor_; }
  const Predictor& predictor() const { return predictor_; }
  std::int32_t level() const { return level_; }

  // How many archive reads met the end of the body (each of them gave 255, or -1 at level 0).
  std::int64_t bytesReadPastEnd() const { return bytesReadPastEnd_; }

  // True once decoding has needed more of the body than the archive holds. A complete body at
  // levels 1 to 9 is the bytes shifted out plus the flush byte, and the decoder, four bytes
  // ahead, reads at most 3 past its end; at level 0 any read past the end is a missing byte.
  bool truncated() const { return bytesReadPastEnd_ > (level_ == 0 ? 0 : kCompleteBodyOverread); }

  std::uint32_t rangeLow() const { return rangeLow_; }
  std::uint32_t rangeHigh() const { return rangeHigh_; }

 private:
  friend struct ArithmeticCoderTestPeer;

  // Reads past the end of a complete body that decoding it to its last bit may need.
  static constexpr std::int64_t kCompleteBodyOverread = 3;

  // The next body byte for the code window; past the end of the archive it is 255 (the format's
  // rule, which makes the single flush byte sufficient) and the overread is counted.
  std::uint32_t nextArchiveByte() {
    const int c = bodyLeft_ > 0 ? readByte(archive_) : -1;
    if (c < 0) {
      ++bytesReadPastEnd_;
      return 255u;
    }
    --bodyLeft_;
    return static_cast<std::uint32_t>(c);
  }

  Predictor predictor_;  // first member: constructed before anything else of the coder
  std::int32_t level_;   // 0: the raw path
  CodingMode mode_;
  std::FILE* archive_;  // not owned
  // rangeLow <= rangeHigh, and their top bytes differ after every coded bit.
  std::uint32_t rangeLow_ = 0;
  std::uint32_t rangeHigh_ = 0xFFFFFFFFu;
  // Decompressing: the four body bytes under the decoder; rangeLow <= codeWindow <= rangeHigh.
  std::uint32_t codeWindow_ = 0;
  std::FILE* alternateInput_ = nullptr;  // not owned
  std::int64_t bodyLeft_;               // decompressing: body bytes not read yet
  std::int64_t bytesReadPastEnd_ = 0;
};

using ArithmeticCoder = BasicArithmeticCoder<BitPredictor>;

}  // namespace tulvo
