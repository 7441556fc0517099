// Test harness for the general context models: drives one or more models bit by bit in the
// order the predictor uses (store the bit, advance the modelling state, let the mixer learn the
// last record, start the bit's record, append the constant input, run the models, run the banks'
// map passes, select weight sets, mix), and records what the models appended on every bit.
//
// A model is given to the harness as a step: a callable that receives the bit's record and runs
// the model's contribute(). The harness creates nothing itself, so a test decides when the model is
// constructed (the predictor creates each model on the first bit on which it runs). The state may
// be started at any byte position, for example just before the 2^31 wrap of bytePosition.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/resource_meter.h"
#include "modelling/bit_record.h"
#include "modelling/logistic_mixer.h"
#include "modelling/modelling_session.h"
#include "support/test_data.h"

namespace tulvo::testing {

// What the models did on one bit.
struct ModelBitRecord {
  std::int32_t bytePosition;  // after the state advanced for this bit
  std::int32_t bitPosition;
  std::int32_t inputs;         // mixer inputs the step appended
  std::uint64_t inputDigest;   // Digest of the appended input values (as 16-bit words), in order
  std::int32_t probability;    // the mixer's output for the next bit
};

class ModelHarness {
 public:
  using Step = std::function<void(BitRecord&)>;

  // A fresh session at the level; when startPosition is not 0 the byte count starts there (the
  // history stays zero-filled). mixerInputs bounds what a step may append. Models under test are
  // built on session().
  explicit ModelHarness(std::int32_t level, std::int32_t startPosition = 0, std::int32_t mixerInputs = 800);
  ~ModelHarness();

  // Codes one bit: stores it, advances the state and runs the step for the next bit. Returns the
  // mixer's probability (12 bits) that the next bit is 1. Throws if the step overfills the mixer
  // (the record stops at its capacity first, under debug checks).
  std::int32_t codeBit(std::int32_t bit, const Step& step);
  // Codes the bytes, most significant bit first. With records given, appends one per bit.
  void feed(const std::vector<std::uint8_t>& bytes, const Step& step, std::vector<ModelBitRecord>* records = nullptr);
  // Ideal code length in bits of the bytes under the harness's predictions (the sum of
  // -log2 of each bit's probability), coding them as feed() does.
  double codeLength(const std::vector<std::uint8_t>& bytes, const Step& step);

  ModellingSession& session() { return *session_; }
  ModelState& state() { return session_->state; }
  ResourceMeter& meter() { return meter_; }
  std::int32_t probability() const { return probability_; }
  std::int32_t lastInputs() const { return lastInputs_; }
  // The values the step appended on the last bit.
  std::vector<std::int16_t> lastInputValues() const;

 private:
  ResourceMeter meter_;
  std::unique_ptr<ModellingSession> session_;
  std::unique_ptr<LogisticMixer> mixer_;
  std::unique_ptr<BitRecord> record_;  // this bit's inputs and selections, which the mixer learns on the next
  std::int32_t mixerInputs_;
  std::int32_t probability_ = 2048;
  std::int32_t lastInputs_ = 0;
  std::int32_t firstInput_ = 0;
};

// Test data generators: deterministic (TestRandom with fixed seeds), so every run feeds the same
// bytes.
std::vector<std::uint8_t> sampleText(std::size_t size);
std::vector<std::uint8_t> sampleSource(std::size_t size);
// Fixed-length records of recordLength bytes: a counter, a few slowly varying numeric fields and
// constant padding, so columns repeat at the record spacing.
std::vector<std::uint8_t> sampleRecords(std::size_t size, std::int32_t recordLength);

}  // namespace tulvo::testing
