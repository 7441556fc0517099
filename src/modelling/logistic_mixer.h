// LogisticMixer: weighted sums of stretched inputs under context-selected weight sets, squashed,
// and combined by a second-stage mixer. All arithmetic integer and bit-exact.
//
// Per bit an owner calls learn(), then addInput() for every input and selectWeightSet() 1..s
// times, then mix(). The kernels dotProduct/trainWeights live in mixer_kernels.h.
#pragma once

#include <cstdint>
#include <memory>

#include "frontend/tracked_array.h"

namespace tulvo {

class LogisticMixer {
 public:
  // n inputs (rounded up to a multiple of 8), m weight sets, s selectors, initial weight w0.
  // With s > 1 a final stage LogisticMixer(s, 1, 1, 32767) is created.
  LogisticMixer(std::int32_t n, std::int32_t m, std::int32_t s, std::int32_t w0);
  ~LogisticMixer();

  void addInput(std::int32_t x);                             // x as a signed 16-bit value
  void selectWeightSet(std::int32_t c, std::int32_t range);  // chooses selectorBase + c
  void learn();                                              // trains the previous bit's sets
  std::int32_t mix();                                        // final 12-bit probability

  std::int32_t inputCount() const { return inputCount_; }
  std::int32_t selectedCount() const { return selectedCount_; }
  std::int32_t inputCapacity() const { return inputCapacity_; }
  const std::int16_t* inputs() const { return inputs_.data(); }
  const LogisticMixer* finalStage() const { return finalStage_.get(); }

 private:
  std::int32_t inputCapacity_;
  std::int32_t weightSetCount_;
  std::int32_t selectorCount_;
  TrackedArray<std::int16_t, 16> inputs_;
  TrackedArray<std::int16_t, 16> weights_;
  TrackedArray<std::int32_t> selectedSets_;
  std::int32_t selectedCount_ = 0;
  std::int32_t selectorBase_ = 0;
  std::int32_t inputCount_ = 0;
  TrackedArray<std::int32_t> outputs_;
  std::unique_ptr<LogisticMixer> finalStage_;
};

}  // namespace tulvo
