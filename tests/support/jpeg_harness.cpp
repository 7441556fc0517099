/*
 * Runs the JPEG model behind the arithmetic encoder and decoder, using a temporary file as the
 * archive, and collects what the model did for each bit. JpegHarnessPredictor is the predictor
 * both coders are built on; its update stores a bit and leaves the probability for the next one.
 * runJpegModel encodes, copies the tracker's state and can decode again to check the round trip.
 * The remaining functions load fixtures, frame them and find markers in them.
 */
#include "support/jpeg_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "coder/arithmetic_decoder.h"
#include "coder/arithmetic_encoder.h"
#include "support/stream_bytes.h"
#include "support/test_data.h"

namespace tulvo::jpegtest {

namespace {

// The constant input and the model's one input, padded.
constexpr std::int32_t kMixerInputs = 8;
// The model has no bank, so its records hold no bank contexts.
constexpr std::int32_t kRecordStates = 0;

}  // namespace

JpegHarnessPredictor::JpegHarnessPredictor(ResourceMeter& meter, std::int32_t level)
    : session_(meter, level),
      mixer_(std::make_unique<LogisticMixer>(session_, kMixerInputs, 1, 2, 128)),
      record_(std::make_unique<BitRecord>(meter, kMixerInputs, 2, kRecordStates)) {}

JpegHarnessPredictor::~JpegHarnessPredictor() = default;

// The order matters: the state advances first, the mixer learns from the old record before begin
// starts the new one, and mix comes last, when the inputs and the weight set are in place.
void JpegHarnessPredictor::update(std::int32_t bit) {
  session_.state.advanceBit(bit);
  if (!model_) model_ = std::make_unique<JpegModel>(session_);
  // The mixer learns on the last bit's record before the record starts this bit's.
  mixer_->learn(record_->inputs);
  BitRecord& record = *record_;
  record.begin(session_.state.codedBit);
  record.addInput(256);
  const std::int32_t before = record.inputCount();
  const std::int32_t result = model_->contribute(record);
  const std::int32_t inputs = record.inputCount() - before;
  if (inputs < 0 || inputs > 1) throw std::logic_error("the JPEG model appends at most one input");
  record.runMapPasses();
  // The check above allows one input at most, so its value can only sit at index before; without
  // an input, 0 is recorded.
  if (records != nullptr) {
    records->push_back(JpegBitRecord{session_.state.bytePosition, session_.state.bitPosition, inputs, result,
                                     inputs == 1 ? record.inputs.inputs()[before] : 0});
  }
  record.selectWeightSet(0, 1);
  probability_ = mixer_->mix(record.inputs);
}

JpegRun runJpegModel(const std::vector<std::uint8_t>& bytes, std::int32_t level, bool* decodedOk) {
  JpegRun run;
  std::FILE* archive = std::tmpfile();
  if (archive == nullptr) throw std::runtime_error("no temporary file");
  ResourceMeter meter;
  ::testing::internal::CaptureStdout();
  {
    JpegHarnessPredictor predictor(meter, level);
    predictor.records = &run.records;
    BasicArithmeticEncoder<JpegHarnessPredictor> encoder(predictor, archive);
    for (std::uint8_t b : bytes) encoder.encodeByte(b);
    encoder.flush();
    // The tracker belongs to the predictor's model, which is destroyed at the end of this block,
    // so the fields are copied into run now.
    const JpegStreamTracker& t = predictor.model().tracker();
    run.tracker.stage = t.stage;
    run.tracker.mcusize = t.mcusize;
    run.tracker.mcupos = t.mcupos;
    run.tracker.width = t.width;
    run.tracker.mcuColumn = t.mcuColumn;
    run.tracker.htsize = t.htsize;
    run.tracker.cpos = t.cpos;
    std::memcpy(run.tracker.quantTables, t.quantTables, sizeof t.quantTables);
  }
  run.output = ::testing::internal::GetCapturedStdout();
  run.archive = stream_bytes::contents(archive);

  if (decodedOk != nullptr) {
    // Decoding has to start at the archive's first byte, with a new predictor at the same level so
    // that it repeats the encoder's predictions.
    std::rewind(archive);
    std::vector<std::uint8_t> decoded;
    ::testing::internal::CaptureStdout();
    {
      JpegHarnessPredictor predictor(meter, level);
      BasicArithmeticDecoder<JpegHarnessPredictor> decoder(predictor, archive);
      // The number of bytes comes from the input and is not read from the archive. Success also
      // requires the decoding pass to print the same standard output as the encoding pass.
      for (std::size_t i = 0; i < bytes.size(); ++i) decoded.push_back(static_cast<std::uint8_t>(decoder.decodeByte()));
    }
    const std::string output = ::testing::internal::GetCapturedStdout();
    *decodedOk = decoded == bytes && output == run.output;
  }
  std::fclose(archive);
  return run;
}

// Puts a byte 1 and the big-endian length in front: 300 bytes of JPEG begin with 1, 0, 0, 1, 44.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& jpeg) {
  const auto n = static_cast<std::uint32_t>(jpeg.size());
  std::vector<std::uint8_t> out = {1, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  return out;
}

std::string fixturePath(const std::string& name) { return std::string(TULVO_SOURCE_DIR) + "/tests/fixtures/jpeg/" + name; }

std::vector<std::uint8_t> readFixture(const std::string& name) {
  std::vector<std::uint8_t> bytes = testing::readBytes(fixturePath(name));
  // An empty file counts as missing too.
  if (bytes.empty()) throw std::runtime_error("missing fixture " + name);
  return bytes;
}

// Returns the offset of the marker's 0xFF byte, or -1. The walk starts after the two-byte start
// marker and skips whole segments; the stored length includes its own two bytes but not the
// marker, so length 16 at offset 2 leads to offset 20. It ends at 0xDA, since coded data follows
// that segment, though 0xDA itself can be found.
std::int32_t markerOffset(const std::vector<std::uint8_t>& jpeg, std::uint8_t marker) {
  std::size_t p = 2;
  while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
    if (jpeg[p + 1] == marker) return static_cast<std::int32_t>(p);
    if (jpeg[p + 1] == 0xDA) break;
    p += 2 + static_cast<std::size_t>(jpeg[p + 2] * 256 + jpeg[p + 3]);
  }
  return -1;
}

}  // namespace tulvo::jpegtest
