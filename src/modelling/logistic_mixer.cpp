#include "modelling/logistic_mixer.h"

#include "common/huge_pages.h"
#include "common/repeating_fill.h"
#include "modelling/fixed_point.h"

namespace tulvo {

LogisticMixer::LogisticMixer(ModellingSession& session, std::int32_t n, std::int32_t m, std::int32_t s, std::int32_t w0)
    : state_(session.state),
      kernels_(activeMixerKernels()),
      inputCapacity_((n + 7) & ~7),
      setStride_((n + 31) & ~31),
      weightSetCount_(m),
      selectorCount_(s),
      inputs_(session.meter, inputCapacity_ + kScratchInputs),
      weights_(session.meter, setStride_ * m),
      selectedSets_(session.meter, s),
      outputs_(session.meter, s) {
  std::int16_t* weights = weights_.data();
  const std::int64_t weightCount = static_cast<std::int64_t>(setStride_) * m;
  adviseHugePages(weights, static_cast<std::size_t>(weightCount) * sizeof(std::int16_t));
  fillRepeating(weights, weightCount, static_cast<std::int16_t>(w0));
  for (std::int32_t i = 0; i < s; ++i) outputs_.data()[i] = 2048;
  if (s > 1) finalStage_ = std::make_unique<LogisticMixer>(session, s, 1, 1, 32767);
}

// Members are released in reverse order: the final stage, then outputs, selections, weights and
// inputs.
LogisticMixer::~LogisticMixer() = default;

std::int32_t LogisticMixer::mix() {
  std::int16_t* inputs = inputs_.data();
  while ((inputCount_ & 7) != 0) inputs[inputCount_++] = 0;
  if (!finalStage_) {
    const std::int32_t p = logistic(kernels_.dotProduct(inputs, weightSet(0), inputCount_) >> 8);
    outputs_.data()[0] = p;
    return p;
  }
  LogisticMixer& last = *finalStage_;
  last.learn();
  // All selected sets in one pass over the inputs, kMaxWeightSets at a time.
  for (std::int32_t first = 0; first < selectedCount_; first += kMaxWeightSets) {
    const std::int32_t sets = selectedCount_ - first < kMaxWeightSets ? selectedCount_ - first : kMaxWeightSets;
    const std::int16_t* weights[kMaxWeightSets];
    std::int32_t sums[kMaxWeightSets];
    for (std::int32_t j = 0; j < sets; ++j) weights[j] = weightSet(selectedSets_.data()[first + j]);
    kernels_.dotProducts(inputs, weights, sets, inputCount_, sums);
    for (std::int32_t j = 0; j < sets; ++j) {
      const std::int32_t p = logistic(sums[j] >> 5);
      outputs_.data()[first + j] = p;
      last.addInput(logit(p));
    }
  }
  last.selectWeightSet(0, 1);
  return last.mix();
}

}  // namespace tulvo
