// Test harness for the image model: drives one ImageModel and a mixer bit by bit in the order the
// predictor uses (advance the state, learn, start the record, contribute, map passes, select,
// mix), and a small binary
// arithmetic coder over that prediction so a byte sequence can be coded and decoded again.
// Also builds the BMP and TIFF files the image tests feed through the model.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/image_model.h"
#include "common/resource_meter.h"
#include "modelling/bit_record.h"
#include "modelling/logistic_mixer.h"
#include "modelling/modelling_session.h"
#include "support/digest.h"

namespace tulvo::testing {

// What one call of ImageModel::contribute did.
struct ImageBitRecord {
  std::int32_t bytePosition;
  std::int32_t bitPosition;
  std::int32_t inputs;  // mixer inputs the model appended
  std::int32_t result;  // contribute's return value
};

// One model run from a fresh modelling state at the given level.
class ImageModelHarness {
 public:
  explicit ImageModelHarness(std::int32_t level);
  ~ImageModelHarness();

  // Codes one bit: stores it, advances the state and runs the model for the next bit.
  // Returns the mixer's probability (12 bits) that the next bit is 1.
  std::int32_t codeBit(std::int32_t bit);
  // Codes the bytes, most significant bit first. With records given, appends one per bit.
  void feed(const std::vector<std::uint8_t>& bytes, std::vector<ImageBitRecord>* records = nullptr);

  // Probability for the next bit (2048 before the first bit).
  ModellingSession& session() { return *session_; }
  ResourceMeter& meter() { return meter_; }
  std::int32_t probability() const { return probability_; }
  // Null until the first bit (the model is created on the first call, like in the predictor).
  const ImageModel* model() const { return model_.get(); }
  std::int32_t lastInputs() const { return lastInputs_; }
  std::int32_t lastResult() const { return lastResult_; }
  // Digest of every input value the model appended so far (as 32-bit words of the 16-bit
  // values) and of each call's result, in order.
  std::uint64_t inputDigest() const { return inputDigest_.value(); }

 private:
  ResourceMeter meter_;
  std::unique_ptr<ModellingSession> session_;
  std::unique_ptr<LogisticMixer> mixer_;
  std::unique_ptr<BitRecord> record_;  // this bit's inputs and selections, which the mixer learns on the next
  std::unique_ptr<ImageModel> model_;
  std::int32_t probability_ = 2048;
  std::int32_t lastInputs_ = 0;
  std::int32_t lastResult_ = 0;
  std::int32_t phase_ = 0;
  Digest inputDigest_;
};

// Codes the bytes with the harness's predictions at the level; returns the coded body.
std::vector<std::uint8_t> encodeWithImageModel(const std::vector<std::uint8_t>& bytes, std::int32_t level);
// Decodes count bytes of a body made by encodeWithImageModel at the same level.
std::vector<std::uint8_t> decodeWithImageModel(const std::vector<std::uint8_t>& body, std::size_t count,
                                               std::int32_t level);

// A 24-bit BMP file: 54-byte header, rows padded to 4 bytes, bottom-up for a positive height.
// pixel(x, y, channel) gives each sample; rows beyond |height| are not written.
std::vector<std::uint8_t> makeBmp(std::int32_t width, std::int32_t height,
                                  std::uint8_t (*pixel)(std::int32_t x, std::int32_t y, std::int32_t channel));
// Only the 54-byte header, with the width and height fields as given.
std::vector<std::uint8_t> makeBmpHeader(std::uint32_t width, std::uint32_t height);

// Directory entry of a little-endian TIFF file.
struct TiffEntry {
  std::uint16_t tag;
  std::uint16_t type;  // 3 short, 4 long
  std::uint32_t count;
  std::uint32_t value;
};
// A little-endian TIFF file: signature, first directory at offset 8 (entry count = entries.size()
// unless countOverride >= 0), next-directory offset 0, then zero padding up to pixelOffset and
// the pixel bytes.
std::vector<std::uint8_t> makeTiff(const std::vector<TiffEntry>& entries, std::uint32_t pixelOffset,
                                   const std::vector<std::uint8_t>& pixels, std::int32_t countOverride = -1);
// The usual entries of an uncompressed strip image of the given size and samples per pixel.
std::vector<TiffEntry> tiffEntries(std::uint32_t width, std::uint32_t height, std::uint32_t samples,
                                   std::uint32_t pixelOffset);

}  // namespace tulvo::testing
