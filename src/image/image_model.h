// ImageModel: recognises uncompressed 24-bit pictures in the coded bytes and predicts their bytes
// from the neighbouring samples of the same colour channel.
//
// It watches every byte boundary for two headers: a 54-byte BMP file header (uncompressed, pixel
// data at offset 54, 40-byte info header) and a little-endian TIFF signature whose first
// directory, at offset 8, is read 200 bytes after the signature. Either starts an image region
// of rowLength bytes per row ending at imageEnd. Inside the region every bit gets six direct
// table inputs (predictions from the left, above, above-left, above-right and two rows back) and
// six inputs per hashed pixel context of its bank; contribute() then returns rowLength, which
// puts the predictor in image mode when it is above 0. Outside a region it appends nothing.
//
// Easy to get wrong: header values are hostile input. Every position and size derived from them
// is computed with 32-bit wrap-around in unsigned arithmetic (the archive format depends on the
// wrapped values, and signed overflow would be undefined), and every history read is masked by
// the ring buffer's size, so a nonsense row length only gives poor predictions.
#pragma once

#include <cstdint>

#include "modelling/direct_probability_table.h"
#include "modelling/hashed_context_bank.h"
#include "modelling/bit_record.h"
#include "modelling/fixed_point.h"
#include "modelling/modelling_session.h"

namespace tulvo {

class ImageModel {
 public:
  static constexpr std::int32_t kTableCount = 6;
  static constexpr std::int32_t kContextCount = 8;
  // Inside an image region; nothing outside one.
  static constexpr std::int32_t kInputsPerBit = kTableCount + HashedContextBank::kInputsPerContext * kContextCount;

  explicit ImageModel(ModellingSession& session);

  // Once per coded bit, after the JPEG model and the repeat predictor. Inside an image region it
  // appends 6 + 6 x (contexts set this byte) inputs and returns rowLength; outside, nothing and 0.
  std::int32_t contribute(BitRecord& record) {
    if (state_.bitPosition == 0) detectHeaders();
    if (state_.bytePosition > imageEnd_) {
      rowLength_ = 0;
      return 0;
    }
    if (state_.bitPosition == 0) setByteContexts();
    const std::int32_t bit = state_.codedBit;
    const std::int32_t partialByte = state_.partialByte;
    for (DirectProbabilityTable& table : tables_) {
      table.learn(bit);
      record.addInput(table.select(partialByte));
    }
    bank_.contribute(record);
    return rowLength_;
  }

  // Read-only view of the region state, for tests and diagnostics.
  std::int32_t rowLength() const { return rowLength_; }
  std::int32_t imageEnd() const { return imageEnd_; }
  std::int32_t tiffHeaderAt() const { return tiffHeaderAt_; }
  const DirectProbabilityTable& table(std::int32_t i) const { return tables_[i]; }
  const HashedContextBank& bank() const { return bank_; }

 private:
  // Byte k back from the byte being coded, for an unreduced 32-bit distance (any value is safe:
  // the history read is masked).
  std::int32_t pixelBack(std::uint32_t k) const;
  // Little-endian 32-bit value of the four bytes lowestBack, lowestBack - 1, ..., lowestBack - 3
  // back: the byte lowestBack back is the lowest.
  std::uint32_t littleEndianBack(std::uint32_t lowestBack) const;
  // Little-endian 32-bit value at stream position q.
  std::uint32_t littleEndianAt(std::uint32_t q) const;
  void detectHeaders();
  void detectBmpHeader();
  void detectTiffHeader();
  void readTiffDirectory();
  void setByteContexts();

  // Bytes per image row, the distance back to the same byte of the row above; 0 outside an
  // image. May be any value a hostile header gives (even negative): it is only used masked.
  const ModelState& state_;
  ModelNotes& notes_;
  std::int32_t rowLength_ = 0;
  // bytePosition of the last byte of the current region; the region is empty once
  // bytePosition > imageEnd_. Starts at 0, so the first byte of the run counts as inside.
  std::int32_t imageEnd_ = 0;
  // bytePosition just after a pending little-endian TIFF signature, 0 when none is pending.
  std::int32_t tiffHeaderAt_ = 0;
  // Tables 1..5 have 65536 entries, table 6 has 131072: 917504 bytes in all. Created before the
  // bank, in this order (the memory meter's figures follow the order of creation).
  DirectProbabilityTable tables_[kTableCount];
  HashedContextBank bank_;  // 256 KiB x 2^level, the eight pixel contexts
};

}  // namespace tulvo
