/*
 * Feeds an image model one bit at a time, codes and decodes bytes with the resulting predictions,
 * and builds small BMP and TIFF files in memory. The encoder and the decoder each start a fresh
 * ImageModelHarness, split their interval by probability(), and only then hand the bit to codeBit,
 * which prepares the probability for the next bit. Both sides therefore see the same predictions
 * as long as the level and the bit sequence match. The file builders are separate from the harness
 * and append their fields through put16 and put32.
 */
#include "support/image_harness.h"

#include <cstdio>
#include <stdexcept>


namespace tulvo::testing {

namespace {

// The constant input, the model's inputs (at most 6 + 6 x 8) and padding.
constexpr std::int32_t kMixerInputs = 64;
// Selections as on the predictor's image path, reduced to the bit phase and the partial byte.
constexpr std::int32_t kPhaseSets = 24;
constexpr std::int32_t kPartialSets = 256;
// Bank contexts a bit's record holds: the model's bank, in whole blocks.
constexpr std::int32_t kRecordStates = bankMapBlocks(ImageModel::kContextCount);

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, so the bytes come out little-endian whatever the host: 0x11223344 is stored as
// 44 33 22 11.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFFu);
  put16(out, v >> 16);
}

// Carry-less 32-bit binary arithmetic coder with 12-bit probabilities; the value 1 owns the
// lower part of the interval.
struct RangeCoder {
  std::uint32_t low = 0;
  std::uint32_t high = 0xFFFFFFFFu;
  std::uint32_t window = 0;

  // Last value of the part that belongs to bit 1; bit 0 owns split + 1 up to hi. Multiplying the
  // upper 20 and lower 12 bits of the range separately keeps the product within 32 bits. For 0 to
  // 0xFFFFFFFF and probability 2048 the result is 0x7FFFFFFF. Probabilities below 2048 are raised
  // by one, so 0 still counts as 1 in 4096; with at most 4095 the split stays below hi, and
  // neither bit gets an empty part.
  static std::uint32_t split(std::uint32_t lo, std::uint32_t hi, std::int32_t probability) {
    const std::uint32_t p = static_cast<std::uint32_t>(probability + (probability < 2048 ? 1 : 0));
    const std::uint32_t range = hi - lo;
    return lo + (range >> 12) * p + (((range & 0xFFFu) * p) >> 12);
  }
};

}  // namespace

ImageModelHarness::ImageModelHarness(std::int32_t level) : session_(std::make_unique<ModellingSession>(meter_, level)) {
  mixer_ = std::make_unique<LogisticMixer>(*session_, kMixerInputs, kPhaseSets + kPartialSets, 2, 128);
  record_ = std::make_unique<BitRecord>(meter_, kMixerInputs, 2, kRecordStates);
}

ImageModelHarness::~ImageModelHarness() = default;

// The model is created only after advanceBit, so it first sees a state that already holds one bit.
// On that first call the mixer learns from a record that has no inputs yet.
std::int32_t ImageModelHarness::codeBit(std::int32_t bit) {
  session_->state.advanceBit(bit);
  if (!model_) model_ = std::make_unique<ImageModel>(*session_);
  // The mixer learns on the last bit's record before the record starts this bit's.
  mixer_->learn(record_->inputs);
  BitRecord& record = *record_;
  record.begin(session_->state.codedBit);
  record.addInput(256);
  const std::int32_t before = record.inputCount();
  lastResult_ = model_->contribute(record);
  lastInputs_ = record.inputCount() - before;
  if (record.inputCount() > kMixerInputs) throw std::logic_error("image model appended more inputs than it may");
  // The bank's inputs are written only by its map pass.
  record.runMapPasses();
  const std::int16_t* const inputs = record.inputs.inputs();
  // Starting at before leaves the constant 256 out of the digest. The cast to 16 bits stops sign
  // extension, so an input of -1 enters as 0x0000FFFF.
  for (std::int32_t i = before; i < before + lastInputs_; ++i) inputDigest_.addWord(static_cast<std::uint16_t>(inputs[i]));
  inputDigest_.addWord(static_cast<std::uint32_t>(lastResult_));
  // Stepped before use: the first bit selects set 1, the 23rd set 23 and the 24th set 0, one round
  // per three bytes.
  phase_ = phase_ + 1 == kPhaseSets ? 0 : phase_ + 1;
  record.selectWeightSet(phase_, kPhaseSets);
  record.selectWeightSet(session_->state.partialByte, kPartialSets);
  probability_ = mixer_->mix(record.inputs);
  return probability_;
}

void ImageModelHarness::feed(const std::vector<std::uint8_t>& bytes, std::vector<ImageBitRecord>* records) {
  for (const std::uint8_t byte : bytes) {
    for (int k = 7; k >= 0; --k) {
      codeBit((byte >> k) & 1);
      if (records != nullptr) {
        // The positions are read after codeBit, so they already count the bit just stored, and the
        // inputs and result belong to the prediction of the bit after it.
        records->push_back({session_->state.bytePosition, session_->state.bitPosition, lastInputs_, lastResult_});
      }
    }
  }
}

std::vector<std::uint8_t> encodeWithImageModel(const std::vector<std::uint8_t>& bytes, std::int32_t level) {
  ImageModelHarness harness(level);
  RangeCoder coder;
  std::vector<std::uint8_t> body;
  for (const std::uint8_t byte : bytes) {
    for (int k = 7; k >= 0; --k) {
      const std::int32_t bit = (byte >> k) & 1;
      // The split must use the probability from before codeBit, because the decoder has to compute
      // it without knowing this bit.
      const std::uint32_t split = RangeCoder::split(coder.low, coder.high, harness.probability());
      if (bit != 0) coder.high = split;
      else coder.low = split + 1;
      harness.codeBit(bit);
      // Once both bounds share their top byte it can no longer change, so it is written out. From
      // 0x12345678 and 0x12ABCDEF, 0x12 goes out and the bounds become 0x34567800 and 0xABCDEFFF.
      while (((coder.low ^ coder.high) & 0xFF000000u) == 0) {
        body.push_back(static_cast<std::uint8_t>(coder.high >> 24));
        coder.low <<= 8;
        coder.high = (coder.high << 8) + 255u;
      }
    }
  }
  // One byte is enough to finish: the decoder reads 255 past the end, so its window becomes this
  // byte followed by FF FF FF. That is at least low, and below high because the top bytes differ
  // here.
  body.push_back(static_cast<std::uint8_t>(coder.low >> 24));
  return body;
}

// The body holds no length, so the caller must supply the original byte count.
std::vector<std::uint8_t> decodeWithImageModel(const std::vector<std::uint8_t>& body, std::size_t count,
                                               std::int32_t level) {
  ImageModelHarness harness(level);
  RangeCoder coder;
  std::size_t next = 0;
  const auto nextByte = [&]() -> std::uint32_t { return next < body.size() ? body[next++] : 255u; };
  for (int i = 0; i < 4; ++i) coder.window = (coder.window << 8) + nextByte();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    std::int32_t value = 0;
    for (int k = 0; k < 8; ++k) {
      const std::uint32_t split = RangeCoder::split(coder.low, coder.high, harness.probability());
      const std::int32_t bit = coder.window <= split ? 1 : 0;
      if (bit != 0) coder.high = split;
      else coder.low = split + 1;
      harness.codeBit(bit);
      while (((coder.low ^ coder.high) & 0xFF000000u) == 0) {
        coder.low <<= 8;
        coder.high = (coder.high << 8) + 255u;
        // The window shifts together with the bounds, which keeps it between low and high.
        coder.window = (coder.window << 8) + nextByte();
      }
      value = value * 2 + bit;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

std::vector<std::uint8_t> makeBmpHeader(std::uint32_t width, std::uint32_t height) {
  const std::int32_t h = static_cast<std::int32_t>(height);
  const std::uint32_t rowBytes = (3u * width + 3u) & ~3u;
  // The height is negated in 64 bits so that even the smallest 32-bit value has a magnitude. Rows
  // round up to a multiple of four: width 5 needs 15 bytes and takes 16.
  const std::uint32_t pixelBytes = rowBytes * static_cast<std::uint32_t>(h < 0 ? -static_cast<std::int64_t>(h) : h);
  std::vector<std::uint8_t> out = {'B', 'M'};
  put32(out, 54u + pixelBytes);  // file size
  put32(out, 0);                 // reserved
  put32(out, 54);                // pixel data offset
  put32(out, 40);                // info header size
  put32(out, width);
  put32(out, height);
  put16(out, 1);   // planes
  put16(out, 24);  // bits per pixel
  put32(out, 0);   // compression: none
  put32(out, pixelBytes);
  put32(out, 2835);  // 72 dpi
  put32(out, 2835);
  put32(out, 0);
  put32(out, 0);
  return out;
}

// y counts rows in file order, so for a positive height row 0 is the bottom of the picture.
// Channel 0 is stored first, which in a BMP is blue.
std::vector<std::uint8_t> makeBmp(std::int32_t width, std::int32_t height,
                                  std::uint8_t (*pixel)(std::int32_t x, std::int32_t y, std::int32_t channel)) {
  std::vector<std::uint8_t> out = makeBmpHeader(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  const std::int32_t rows = height < 0 ? -height : height;
  const std::int32_t rowBytes = (3 * width + 3) & ~3;
  for (std::int32_t y = 0; y < rows; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      for (std::int32_t c = 0; c < 3; ++c) out.push_back(pixel(x, y, c));
    }
    for (std::int32_t pad = 3 * width; pad < rowBytes; ++pad) out.push_back(0);
  }
  return out;
}

std::vector<std::uint8_t> makeTiff(const std::vector<TiffEntry>& entries, std::uint32_t pixelOffset,
                                   const std::vector<std::uint8_t>& pixels, std::int32_t countOverride) {
  std::vector<std::uint8_t> out = {0x49, 0x49, 0x2A, 0x00};
  put32(out, 8);
  // The override changes only this field; the entries written below stay the same, so the count
  // can disagree with them.
  put16(out, countOverride >= 0 ? static_cast<std::uint32_t>(countOverride) : static_cast<std::uint32_t>(entries.size()));
  for (const TiffEntry& e : entries) {
    put16(out, e.tag);
    put16(out, e.type);
    put32(out, e.count);
    put32(out, e.value);
  }
  put32(out, 0);  // no next directory
  // Nine entries end at 8 + 2 + 9 * 12 + 4 = 122, the smallest pixelOffset they allow.
  if (out.size() > pixelOffset) throw std::logic_error("TIFF directory does not fit before the pixels");
  out.resize(pixelOffset, 0);
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

// The whole image is one strip, so rows per strip equals the height and the byte count covers all
// samples, for example 10 * 4 * 3 = 120.
std::vector<TiffEntry> tiffEntries(std::uint32_t width, std::uint32_t height, std::uint32_t samples,
                                   std::uint32_t pixelOffset) {
  return {
      {256, 3, 1, width},                          // image width
      {257, 3, 1, height},                         // image length
      {258, 3, 1, 8},                              // bits per sample (an offset for 3 samples in real files)
      {259, 3, 1, 1},                              // compression: none
      {262, 3, 1, samples == 3 ? 2u : 1u},         // photometric: RGB or black is zero
      {273, 4, 1, pixelOffset},                    // strip offsets
      {277, 3, 1, samples},                        // samples per pixel
      {278, 3, 1, height},                         // rows per strip
      {279, 4, 1, width * height * samples},       // strip byte counts
  };
}

}  // namespace tulvo::testing
