/*
 * Builds the mixer's weight storage and computes a bit's probability from its inputs. With several
 * selectors, each selected weight set gives its own probability, which is stretched again and
 * becomes one input of a nested single-set mixer, whose result is returned. The outputs stored on
 * the way are what the next learn() measures its errors against, so mixing and learning must
 * alternate, with the coded bit updated in between.
 */
#include "modelling/logistic_mixer.h"

#include "common/huge_pages.h"
#include "common/prefetch.h"
#include "common/repeating_fill.h"
#include "modelling/fixed_point.h"

namespace tulvo {

LogisticMixer::LogisticMixer(ModellingSession& session, std::int32_t n, std::int32_t m, std::int32_t s, std::int32_t w0)
    : LogisticMixer(session, session.state.codedBit, n, m, s, w0) {}

// Capacity and stride round up separately: n = 20 gives a capacity of 24 and a stride of 32.
LogisticMixer::LogisticMixer(ModellingSession& session, const std::int32_t& codedBit, std::int32_t n, std::int32_t m,
                             std::int32_t s, std::int32_t w0)
    : codedBit_(&codedBit),
      kernels_(activeMixerKernels()),
      inputCapacity_((n + 7) & ~7),
      setStride_((n + 31) & ~31),
      weightSetCount_(m),
      selectorCount_(s),
      own_(session.meter, inputCapacity_, s),
      weights_(session.meter, setStride_ * m),
      outputs_(session.meter, s) {
  std::int16_t* weights = weights_.data();
  const std::int64_t weightCount = static_cast<std::int64_t>(setStride_) * m;
  adviseHugePages(weights, static_cast<std::size_t>(weightCount) * sizeof(std::int16_t));
  fillRepeating(weights, weightCount, static_cast<std::int16_t>(w0));
  // 2048 is one half on the 12-bit probability scale.
  for (std::int32_t i = 0; i < s; ++i) outputs_.data()[i] = 2048;
  // The final stage has a single selector, so it creates no further stage and the recursion ends.
  // It shares codedBit and therefore learns the same bit.
  if (s > 1) finalStage_ = std::make_unique<LogisticMixer>(session, codedBit, s, 1, 1, 32767);
}

// Members are released in reverse order: the final stage, then outputs, weights and the own
// inputs.
LogisticMixer::~LogisticMixer() = default;

void LogisticMixer::prefetchSelected(const MixerInputs& in, std::int32_t count) const {
  // Two bytes per weight, with the count rounded as pad() will round it: 20 inputs give 24
  // weights, 48 bytes, one line.
  const std::int32_t bytes = 2 * ((count + 7) & ~7);
  const std::int32_t* const selected = in.selectedSets();
  for (std::int32_t j = 0; j < in.selectedCount(); ++j) {
    TULVO_CHECK(selected[j] >= 0 && selected[j] < weightSetCount_);
    if ((in.nearMask() >> j) & 1u) continue;
    const char* set = reinterpret_cast<const char*>(weightSet(selected[j]));
    for (std::int32_t b = 0; b < bytes; b += 64) prefetchLine(set + b);
  }
}

std::int32_t LogisticMixer::mix(MixerInputs& in, bool setsFetched) {
  TULVO_CHECK(in.count() <= inputCapacity_ && in.selectedCount() <= selectorCount_);
  const std::int32_t count = in.pad();
  const std::int16_t* inputs = in.inputs();
  const std::int32_t selectedCount = in.selectedCount();
  const std::int32_t* const selected = in.selectedSets();
  if (!setsFetched) prefetchSelected(in, in.count());
  if (!finalStage_) {
    // A mixer without a final stage, as the final stage itself is, finishes here.
    const std::int32_t p = logistic(kernels_.dotProduct(inputs, weightSet(0), count) >> 8);
    outputs_.data()[0] = p;
    return p;
  }
  LogisticMixer& last = *finalStage_;
  // Must precede the addInput() calls below: it trains on the previous bit's inputs and output,
  // then clears them to make room.
  last.learn();
  // All selected sets in one pass over the inputs, kMaxWeightSets at a time.
  for (std::int32_t first = 0; first < selectedCount; first += kMaxWeightSets) {
    const std::int32_t sets = selectedCount - first < kMaxWeightSets ? selectedCount - first : kMaxWeightSets;
    const std::int16_t* weights[kMaxWeightSets];
    std::int32_t sums[kMaxWeightSets];
    for (std::int32_t j = 0; j < sets; ++j) weights[j] = weightSet(selected[first + j]);
    kernels_.dotProducts(inputs, weights, sets, count, sums);
    for (std::int32_t j = 0; j < sets; ++j) {
      const std::int32_t p = logistic(sums[j] >> 5);
      // Stored at the selection's own index, because trainSelected() pairs outputs and selected
      // sets by position.
      outputs_.data()[first + j] = p;
      last.addInput(logit(p));
    }
  }
  // learn() trains only selected sets, so without this the final stage's weights would never
  // change.
  last.selectWeightSet(0, 1);
  return last.mix();
}

}  // namespace tulvo
