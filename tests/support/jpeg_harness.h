// Test harness for the JPEG model: drives one JpegModel and a small mixer bit by bit in the order
// the predictor uses (store the bit, advance the state, learn, start the record, constant input,
// contribute, select, mix), records what the model did on every bit, and codes a byte sequence
// through the real arithmetic coder over that prediction so it can be decoded again.
//
// Fixtures are fed inside a JPEG segment header (kind 1, big-endian length), as the program's
// framing would put them: the tracker reads the quantisation selectors from the first stream
// bytes, so the header decides which tables an image uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/jpeg_model.h"
#include "common/resource_meter.h"
#include "modelling/bit_record.h"
#include "modelling/logistic_mixer.h"
#include "modelling/modelling_session.h"

namespace tulvo::jpegtest {

// What one call of JpegModel::contribute did.
struct JpegBitRecord {
  std::int32_t bytePosition;
  std::int32_t bitPosition;
  std::int32_t inputs;  // inputs the model appended: 0 or 1
  std::int32_t result;  // contribute's return value
  std::int32_t input;   // the appended input, 0 when none
};

// The predictor shape the arithmetic coder drives: built from (meter, level), probability() and
// update(bit).
class JpegHarnessPredictor {
 public:
  JpegHarnessPredictor(ResourceMeter& meter, std::int32_t level);
  ~JpegHarnessPredictor();
  std::int32_t probability() const { return probability_; }
  void update(std::int32_t bit);

  JpegModel& model() { return *model_; }
  std::vector<JpegBitRecord>* records = nullptr;  // appended to when set

 private:
  ModellingSession session_;
  std::unique_ptr<LogisticMixer> mixer_;
  std::unique_ptr<BitRecord> record_;  // this bit's inputs and selections, which the mixer learns on the next
  std::unique_ptr<JpegModel> model_;
  std::int32_t probability_ = 2048;
};

// Tracker fields after the last byte.
struct TrackerSnapshot {
  std::int32_t stage = 0;
  std::int32_t mcusize = 0;
  std::int32_t mcupos = 0;
  std::int32_t width = 0;
  std::int32_t mcuColumn = 0;
  std::int32_t htsize = 0;
  std::uint32_t cpos = 0;
  std::int32_t quantTables[4][64] = {};
};

// Everything one pass of a byte sequence through the model gives.
struct JpegRun {
  std::vector<JpegBitRecord> records;  // one per call, i.e. per bit after the first
  TrackerSnapshot tracker;
  std::string output;                  // what the model printed
  std::vector<std::uint8_t> archive;   // the bytes coded with the model's predictions
};

// Codes the bytes with a fresh session and model at the level, capturing
// stdout. With decode set, decodes the archive again from a fresh state and reports whether the
// bytes came back exactly (and the same text was printed) in *decodedOk.
JpegRun runJpegModel(const std::vector<std::uint8_t>& bytes, std::int32_t level, bool* decodedOk = nullptr);

// The bytes after a five-byte JPEG segment header (kind 1, length).
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& jpeg);
// A committed fixture of tests/fixtures/jpeg.
std::vector<std::uint8_t> readFixture(const std::string& name);
std::string fixturePath(const std::string& name);

// Offset of the FF of the first marker m (FF m) at a segment boundary of a JPEG header, -1 if absent.
std::int32_t markerOffset(const std::vector<std::uint8_t>& jpeg, std::uint8_t marker);

}  // namespace tulvo::jpegtest
